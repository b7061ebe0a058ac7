// Helpers for tests that look at what file operations leave on disk.
#ifndef TESTS_FILECHECKS_H
#define TESTS_FILECHECKS_H

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Whether something (anything) is at path, and whether it is a directory.
bool exists(const std::string& path);
bool isDirectory(const std::string& path);

// Names in a directory, without "." and "..", sorted.
std::vector<std::string> listNames(const std::string& path);

// Runs f under an unprivileged user, so file permissions apply: in a child that drops to
// "nobody" when this process is root, else in a child as it is. Returns f's result (0 to
// 125), or -1 when the child cannot be run or does not end within timeoutMs.
int runUnprivileged(const std::function<int()>& f, int timeoutMs = 10000);

// Lets this process write files of at most `bytes` bytes while it lives; writes beyond
// fail with EFBIG, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit m_old;
    void (*m_oldHandler)(int);
};

} // namespace testsupport

#endif
