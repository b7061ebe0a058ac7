#include "ThreadState.h"

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool threadIsSleeping(pid_t tid)
{
    // /proc/self/task/TID/stat is "TID (NAME) STATE ..."; the name may hold spaces and
    // parentheses, so the state is read after the last ')'.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

} // namespace testsupport
