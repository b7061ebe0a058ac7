/*
 * Gives the process its own network namespace once and brings up the loopback interface there; the
 * outcome stays in function-local statics, so later calls repeat the first answer.
 */
#include "PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

bool sFail(std::string* why, const char* what)
{
    if (why) *why = std::string(what) + ": " + std::strerror(errno);
    return false;
}

bool sLoopbackUp(std::string* why)
{
    // Opened after unshare, so the ioctls act on the new namespace's lo.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return sFail(why, "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // Adds to the flags just read, so the others stay set.
        request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // close may change errno, which sFail turns into the message.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok ? true : sFail(why, "bringing lo up");
}

} // namespace

bool enterPrivateNetwork(std::string* why)
{
    static bool entered = false;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failure is remembered, not retried.
        tried = true;
        if (unshare(CLONE_NEWNET) != 0)
            sFail(&failure, "unshare(CLONE_NEWNET)");
        else
            entered = sLoopbackUp(&failure);
    }
    if (!entered && why) *why = failure;
    return entered;
}

} // namespace testsupport
