#include "DirectoryProblem.h"

#include "TextFormat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string DescribeDirectoryProblem(const std::string& path)
{
    // The nearest of path and its parents that exists is where the trouble is.
    std::string at = path;
    struct stat info = {};
    while (stat(at.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return at + ": " + ErrnoText(errno);
        const size_t cut = at.find_last_of('/');
        if (cut == std::string::npos) {
            at = ".";
        } else {
            at = cut == 0 ? "/" : at.substr(0, cut);
        }
        if (at == "/" || at == ".") {
            if (stat(at.c_str(), &info) != 0) return at + ": " + ErrnoText(errno);
            break;
        }
    }
    if (!S_ISDIR(info.st_mode)) return at + " is not a folder";
    if (access(at.c_str(), W_OK | X_OK) != 0)
        return (at == path ? "No permission to write in " : "No permission to create folders in ") +
               at + ": " + ErrnoText(errno);
    return std::string();
}
