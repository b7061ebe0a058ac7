/*
 * Answers questions about paths with stat and readdir, and runs code under tighter conditions than
 * the test process has. runUnprivileged forks, so dropping the user in the child leaves the
 * caller's identity alone, and the result travels back as an exit status. FileSizeLimit instead
 * changes the calling process itself and undoes that in its destructor.
 */
#include "FileChecks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {
constexpr uid_t NOBODY = 65534;
constexpr int POLL_MS = 5;
} // namespace

// stat follows symbolic links, so a dangling link counts as absent.
bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> listNames(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    // readdir gives no set order. A path that cannot be opened yields an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

int runUnprivileged(const std::function<int()>& f, int timeoutMs)
{
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(126);
        _exit(f());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // 126 marks a failed drop of privileges, so statuses above 125 become -1, as does death by
        // a signal.
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) <= 125 ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    getrlimit(RLIMIT_FSIZE, &m_old);
    // By default SIGXFSZ kills the process; ignored, it lets the write fail with EFBIG instead.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = m_old;
    // Only the soft limit is lowered, so the destructor can raise it again without privilege.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
}

} // namespace testsupport
