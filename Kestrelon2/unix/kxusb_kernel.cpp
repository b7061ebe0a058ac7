// The kernel-driver path of the USB transport: plain reads and writes on the driver's node
// for the module. Reads wait a short while for a byte so an idle link does not spin.
#include "kxusb_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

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
    d->kernelFd = fd;
    d->state = kKxusbStateReady;
    return aErrNone;
}

aErr kxusb_kernel_write(kxusb_device* d, const uint8_t* data, size_t length)
{
    if (d->useLibusb) return aErrMode;
    if (d->kernelFd <= 0) return aErrIO;
    size_t sent = 0;
    for (int pass = 0; pass < KXUSB_KERNEL_WRITE_PASSES && sent < length; ++pass) {
        const ssize_t n = write(d->kernelFd, data + sent, length - sent);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
        if (n > 0) sent += size_t(n);
        // The node takes bytes as the module drains them; wait briefly when it is full.
        if (sent < length && n <= 0) {
            pollfd p = {d->kernelFd, POLLOUT, 0};
            poll(&p, 1, KXUSB_WRITE_TIMEOUT_MS);
        }
    }
    return sent == length ? aErrNone : aErrIO;
}

aErr kxusb_kernel_get(kxusb_device* d, uint8_t* byte)
{
    if (d->useLibusb) return aErrMode;
    if (d->kernelFd <= 0) return aErrIO;
    pollfd p = {d->kernelFd, POLLIN, 0};
    if (poll(&p, 1, KXUSB_KERNEL_IDLE_WAIT_MS) == 0) return aErrNotReady;
    const ssize_t n = read(d->kernelFd, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0) return aErrNotReady;
    if (errno == EFAULT || errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr kxusb_kernel_close(kxusb_device* d)
{
    if (d->useLibusb) return aErrMode;
    if (d->kernelFd <= 0) return aErrNone;
    if (close(d->kernelFd) != 0) return aErrCancel;
    d->kernelFd = 0;
    d->state = kKxusbStateClosed;
    return aErrNone;
}
