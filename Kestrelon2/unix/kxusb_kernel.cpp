// The kernel-driver path of the USB transport: plain reads and writes on the driver's node
// for the module. Reads wait a short while for a byte so an idle link does not spin; a wake
// (an eventfd beside the node) ends that wait. A write has one deadline.
#include "kxusb_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

aErr kxusb_kernel_open(kxusb_device* d)
{
    if (d->useLibusb) return aErrMode;
    char path[64];
    snprintf(path, sizeof path, "/dev/kestrelon.%s", d->serialText);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EBUSY) return aErrBusy;
        return (errno == EACCES || errno == EPERM) ? aErrPermission : aErrIO;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        close(fd);
        return aErrIO;
    }
    d->kernelFd = fd;
    d->kernelWakeFd = wake;
    d->state = kKxusbStateReady;
    return aErrNone;
}

void kxusb_kernel_wake(kxusb_device* d)
{
    if (d->useLibusb || d->kernelWakeFd < 0) return;
    const uint64_t one = 1;
    (void)!write(d->kernelWakeFd, &one, sizeof one);
}

aErr kxusb_kernel_write(kxusb_device* d, const uint8_t* data, size_t length)
{
    if (d->useLibusb) return aErrMode;
    if (d->kernelFd < 0) return aErrIO;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(KXUSB_KERNEL_WRITE_TIMEOUT_MS);
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = write(d->kernelFd, data + sent, length - sent);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        // The node takes bytes as the module drains them; wait for room until the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return aErrIO;
        pollfd p = {d->kernelFd, POLLOUT, 0};
        poll(&p, 1, int(left.count()));
    }
    return aErrNone;
}

aErr kxusb_kernel_get(kxusb_device* d, uint8_t* byte)
{
    if (d->useLibusb) return aErrMode;
    if (d->kernelFd < 0) return aErrIO;
    pollfd p[2] = {{d->kernelFd, POLLIN, 0}, {d->kernelWakeFd, POLLIN, 0}};
    const int ready = poll(p, d->kernelWakeFd >= 0 ? 2 : 1, KXUSB_KERNEL_IDLE_WAIT_MS);
    if (ready <= 0) return aErrNotReady;
    if (d->kernelWakeFd >= 0 && (p[1].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!read(d->kernelWakeFd, &count, sizeof count);
        if (!(p[0].revents & POLLIN)) return aErrNotReady;
    }
    const ssize_t n = read(d->kernelFd, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0) return aErrNotReady;
    if (errno == EFAULT || errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr kxusb_kernel_close(kxusb_device* d)
{
    if (d->useLibusb) return aErrMode;
    if (d->kernelFd < 0) return aErrNone;
    if (d->kernelWakeFd >= 0) close(d->kernelWakeFd);
    d->kernelWakeFd = -1;
    const int fd = d->kernelFd;
    d->kernelFd = -1;
    if (close(fd) != 0) return aErrCancel;
    d->state = kKxusbStateClosed;
    return aErrNone;
}
