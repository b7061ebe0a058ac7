// The store root (-i, or ~/.veltrane): where downloads, settings and history are kept.
#include "DoctorChecks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Below this much free space a download of a firmware file may not fit.
const unsigned long long kLowRoomBytes = 64ull * 1024 * 1024;

// The nearest existing directory above path (path itself when it exists).
std::string sExistingAncestor(std::string path)
{
    struct stat st;
    while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
        const size_t cut = path.find_last_of('/');
        if (cut == std::string::npos) return ".";
        path = cut == 0 ? "/" : path.substr(0, cut);
    }
    return path.empty() ? "." : path;
}

} // namespace

void CheckStoreRoot(DoctorReport& report, const std::string& root)
{
    const std::string name = "store " + root;
    const std::string fixOther = "choose another store with -i DIRECTORY";
    struct stat st;
    if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        AddCheck(report, name, DoctorStatus::Fail, "is a symbolic link",
                 "replace the link by a directory, or give the real directory with -i");
        return;
    }
    // The directory where files would be written: the root, or the folder it would be made in.
    std::string where = root;
    if (::stat(root.c_str(), &st) != 0) {
        where = sExistingAncestor(root);
        AddCheck(report, name, DoctorStatus::Ok,
                 "does not exist yet; the first command makes it in " + where);
    } else if (!S_ISDIR(st.st_mode)) {
        AddCheck(report, name, DoctorStatus::Fail, "exists but is not a directory",
                 "move the file away, or " + fixOther);
        return;
    } else {
        AddCheck(report, name, DoctorStatus::Ok, "exists");
    }

    struct statvfs fs;
    const bool haveFs = ::statvfs(where.c_str(), &fs) == 0;
    if (haveFs && (fs.f_flag & ST_RDONLY)) {
        AddCheck(report, name + " writable", DoctorStatus::Fail,
                 where + " is on a read-only file system", fixOther);
    } else if (::faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        AddCheck(report, name + " writable", DoctorStatus::Fail,
                 "this user may not write in " + where + ": " + std::strerror(errno),
                 "give yourself write access to " + where + " (`chmod u+w`), or " + fixOther);
    } else {
        AddCheck(report, name + " writable", DoctorStatus::Ok, "this user may write in " + where);
    }
    if (!haveFs) return;
    const unsigned long long room =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    char text[64];
    std::snprintf(text, sizeof text, "%llu MiB free", room / (1024 * 1024));
    if (room < kLowRoomBytes)
        AddCheck(report, name + " room", DoctorStatus::Warn, text,
                 "free some space: a firmware file and its download need a few MiB");
    else
        AddCheck(report, name + " room", DoctorStatus::Ok, text);
}
