/*
 * Wraps the socket calls so that callers handle plain descriptors and port numbers on 127.0.0.1.
 * The listening and connecting functions build their address with sLoopback and, on success, leave
 * the descriptor for the caller to close; on failure they close it themselves. readExactly and
 * writeAll loop over short transfers until the whole count is done. closedLoopbackPort opens a
 * listener just long enough to learn a port number.
 */
#include "LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

sockaddr_in sLoopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace

int listenLoopback(int backlog, int* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Port 0 lets the kernel pick a free port; getsockname then overwrites address with the one
    // chosen.
    sockaddr_in address = sLoopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = sLoopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool readExactly(int fd, void* buffer, size_t n, int timeoutMs)
{
    auto* at = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        // The bound applies to each wait, not to the whole read: with 100 ms, four bytes arriving
        // singly may take nearly 400 ms.
        if (timeoutMs >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1) return false;
        }
        const ssize_t got = ::read(fd, at, n);
        // Zero is end of file. Bytes read before a failure stay in the buffer, but their count is
        // not reported.
        if (got <= 0) return false;
        at += got;
        n -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, size_t n)
{
    auto* at = static_cast<const uint8_t*>(buffer);
    while (n > 0) {
        const ssize_t put = ::write(fd, at, n);
        if (put <= 0) return false;
        at += put;
        n -= size_t(put);
    }
    return true;
}

int closedLoopbackPort()
{
    int port = 0;
    const int fd = listenLoopback(1, &port);
    // Port 0 tells the caller that no listener could be made.
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

std::string closedServerURL()
{
    return "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/cgi/u";
}

} // namespace testsupport
