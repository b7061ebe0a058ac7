/*
 * Opens the endpoints through which the module is reached and returns them as file descriptors
 * that the caller owns and must close. The openers share one path: create the descriptor, set its
 * options, bind or configure it, and on failure close what was opened and return -1. Addresses and
 * ports are passed in host order and converted here.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace vm {

int listenTcp(uint32_t address, uint16_t port, uint16_t* bound)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("virtual_module: socket");
        return -1;
    }
    const int one = 1;
    // Has to come before bind. It lets a restarted module take its port again while old
    // connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the actual binding, which turns a requested port 0 into the
    // port the kernel chose.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        perror("virtual_module: listen");
        close(fd);
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

int listenMulticast(uint32_t group, uint16_t port, uint32_t address)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("virtual_module: socket");
        return -1;
    }
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only the memberships of this socket count, not those of other programs on the host.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(group);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(group);
    membership.imr_interface.s_addr = htonl(address);
    // Joining fails when no interface has the given address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) {
        perror("virtual_module: discovery listener");
        close(fd);
        return -1;
    }
    return fd;
}

int openUdpSender(uint32_t address)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("virtual_module: socket");
        return -1;
    }
    // The port stays 0 from the initialisation, so bind picks a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        perror("virtual_module: discovery sender");
        close(fd);
        return -1;
    }
    return fd;
}

std::string addressText(uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int acceptTcp(int listener)
{
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // Without this, Nagle's algorithm could hold back a small reply until earlier data is
    // acknowledged.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int openPty(std::string* path, int* slave)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The slave can be opened only after grantpt and unlockpt have succeeded, in this order.
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        perror("virtual_module: pty");
        if (master >= 0) close(master);
        return -1;
    }
    // ptsname may return a static buffer that a later call overwrites, so the name is copied at
    // once.
    const char* name = ptsname(master);
    if (!name) {
        close(master);
        return -1;
    }
    *path = name;
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0) {
        perror("virtual_module: open slave");
        close(master);
        return -1;
    }
    // The attributes belong to the terminal, not to this descriptor, so raw mode also holds for
    // clients that open the path later.
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    return master;
}

} // namespace vm
