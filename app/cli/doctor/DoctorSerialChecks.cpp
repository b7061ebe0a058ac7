// The serial port of recovery and fingerprints (-s): present, allowed, free, and left alone
// by ModemManager. Nothing here opens the port: opening a terminal can change its lines.
#include "DoctorChecks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The processes whose descriptors name path (only those this user may look at).
std::string sHolders(const std::string& path)
{
    std::string holders;
    DIR* proc = ::opendir("/proc");
    // Without /proc the list stays empty, which the caller takes as no holder.
    if (!proc) return holders;
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Process directories in /proc have purely numeric names; other entries such as "meminfo"
        // are skipped. This process is left out so that it is not named as a holder of the port.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDirectory = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDirectory.c_str());
        // The directory may belong to another user, or its process may have ended since /proc was
        // read; either way the scan goes on with the next one.
        if (!fds) continue;
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            char target[4096];
            const std::string link = fdDirectory + "/" + fd->d_name;
            // readlink adds no terminating zero, so the string is built from the returned length.
            // The entries "." and ".." are not links; readlink gives -1 for them and the test on n
            // drops them.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == path) holds = true;
        }
        ::closedir(fds);
        if (!holds) continue;
        // The name is read only for a process that holds the port. If the process has ended by now
        // the name is empty, but its number is still listed.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        // Two holders come out as "screen (412), minicom (977)".
        holders += (holders.empty() ? "" : ", ") + name + " (" + pid + ")";
    }
    ::closedir(proc);
    return holders;
}

// Compares the whole of each process's comm line with name. Linux keeps at most 15 characters
// there, so a longer name would not match; "ModemManager" has 12.
bool sProcessRunning(const std::string& name)
{
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool running = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) running = true;
    }
    ::closedir(proc);
    return running;
}

// Whether udev's record of the character device carries ID_MM_DEVICE_IGNORE=1.
bool sIgnoredByModemManager(const struct stat& st)
{
    char path[64];
    // udev files its record of a character device under the device number, not the name: a port
    // with major 188 and minor 0 is looked up as /run/udev/data/c188:0. That makes the lookup
    // independent of the path the user gave.
    std::snprintf(path, sizeof path, "/run/udev/data/c%u:%u", unsigned(major(st.st_rdev)),
                  unsigned(minor(st.st_rdev)));
    // A record that is absent or can't be read yields no lines, and so counts as not ignored.
    std::ifstream record(path);
    for (std::string line; std::getline(record, line);)
        if (line == "E:ID_MM_DEVICE_IGNORE=1") return true;
    return false;
}

} // namespace

// Adds up to four lines: existence, access, use and ModemManager. A missing path or a wrong file
// type ends the check, as the later steps need a real device; a refused access does not, so the
// user sees the remaining problems in the same run.
void CheckSerialPort(DoctorReport& report, const std::string& port)
{
    const std::string name = "serial port " + port;
    struct stat st;
    // stat follows symbolic links, so a /dev/serial/by-id/ name yields the mode, group and device
    // number of the device behind it. The later steps reuse this st.
    if (::stat(port.c_str(), &st) != 0) {
        AddCheck(report, name, DoctorStatus::Fail, std::string(std::strerror(errno)),
                 "check the name: USB serial adapters are /dev/ttyUSB* or /dev/ttyACM*, and "
                 "/dev/serial/by-id/ names them by maker and serial number");
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        AddCheck(report, name, DoctorStatus::Fail, "is not a character device",
                 "name the serial device itself (for example /dev/ttyUSB0)");
        return;
    }
    AddCheck(report, name, DoctorStatus::Ok, "exists");

    // AT_EACCESS tests with the effective user and group, the ones an open would be judged by; the
    // default would use the real ones. It answers the question without opening the port.
    if (::faccessat(AT_FDCWD, port.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
        AddCheck(report, name + " access", DoctorStatus::Ok, "this user may open it");
    } else {
        // getgrgid gives null for a group number without an entry; the message then shows the
        // number itself.
        const group* owner = ::getgrgid(st.st_gid);
        const std::string group = owner ? owner->gr_name : std::to_string(st.st_gid);
        // A port its group may use is opened by joining the group (dialout on Debian); one
        // that only root may use needs a udev rule that gives it to such a group.
        const bool groupMayUse =
            st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        // The advice follows the mode: 0660 with group dialout leads to usermod, while 0600, or
        // any mode with group root, leads to the udev rule. Both read and write must be granted to
        // the group, so 0640 also gets the udev advice.
        AddCheck(report, name + " access", DoctorStatus::Fail,
                 "this user may not open it (owned by group " + group + ")",
                 groupMayUse ? "add yourself to the " + group + " group (`sudo usermod -aG " +
                                   group + " $USER`), then log in again"
                             : "only root may open it: give it to the dialout group with a udev "
                               "rule (GROUP=\"dialout\", MODE=\"0660\") and join that group, "
                               "or run the program as root");
    }

    const std::string holders = sHolders(port);
    if (holders.empty())
        AddCheck(report, name + " use", DoctorStatus::Ok, "no other process holds it");
    else
        AddCheck(report, name + " use", DoctorStatus::Fail, "held by " + holders,
                 "close the program that holds the port (a terminal program or another "
                 "updater)");

    // The udev record matters only while ModemManager runs, so the process is looked for first.
    if (!sProcessRunning("ModemManager")) {
        AddCheck(report, "ModemManager", DoctorStatus::Ok, "not running");
    } else if (sIgnoredByModemManager(st)) {
        AddCheck(report, "ModemManager", DoctorStatus::Ok, "running, and ignores " + port);
    } else {
        // A warning, not a failure: probing is possible but not certain, and the exit status of
        // the doctor run stays unaffected by it.
        AddCheck(report, "ModemManager", DoctorStatus::Warn,
                 "running, and may probe " + port + " (it sends AT commands to new ports)",
                 "install the udev rules (they set ID_MM_DEVICE_IGNORE for the family's "
                 "devices) or stop it while you update: `sudo systemctl stop ModemManager`");
    }
}
