#include "RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room added at a time when a file turns out longer than its size said.
const size_t kGrowth = 64 * 1024;

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) close(fd);
    }
};

bool sFail(std::string& bytes, std::string& reason, int error, const std::string& why)
{
    bytes.clear();
    reason = why;
    errno = error;
    return false;
}

} // namespace

bool ReadRegularFile(const std::string& path, FileLinks links, size_t maxBytes, std::string& bytes,
                     std::string& reason)
{
    bytes.clear();
    reason.clear();
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
    Descriptor file{open(path.c_str(), flags)};
    if (file.fd < 0) {
        const int error = errno;
        if (error == ELOOP && links == FileLinks::Refuse)
            return sFail(bytes, reason, ELOOP, "is a symbolic link");
        if (error == ENOENT) return sFail(bytes, reason, ENOENT, "does not exist");
        return sFail(bytes, reason, error, std::strerror(error));
    }
    struct stat info = {};
    if (fstat(file.fd, &info) != 0) {
        const int error = errno;
        return sFail(bytes, reason, error, std::strerror(error));
    }
    if (!S_ISREG(info.st_mode)) return sFail(bytes, reason, EINVAL, "is not a regular file");
    const std::string tooLarge = "is larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(info.st_size) > maxBytes)
        return sFail(bytes, reason, EFBIG, tooLarge);
    // Regular files never block; reading stays bounded even when the file grows meanwhile.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes) return sFail(bytes, reason, EFBIG, tooLarge);
            bytes.resize(got + std::min(kGrowth, maxBytes + 1 - got));
        }
        const ssize_t n = read(file.fd, &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            return sFail(bytes, reason, error, std::strerror(error));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return true;
}

std::string DescribeReplacedFileProblem(const std::string& path)
{
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0) return std::string();
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    return std::string();
}

std::string DescribeOwnFolderProblem(const std::string& path)
{
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "does not exist" : std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
    return std::string();
}
