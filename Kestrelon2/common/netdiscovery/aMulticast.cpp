// UDP multicast sender and receiver sockets for the loopback discovery exchange.
#include "aMulticast.h"

#include "aCheck.h"

#include "aSocketOwner.h"

#include "aTime.h"
#include "discover.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

struct aMulticast {
    uint32_t check;
    bool isSender;
    int fd;
    sockaddr_in group; // the group with the port: where a sender sends
    sockaddr_in local; // what a receiver binds
    sockaddr_in via;   // the interface, port 0
};

namespace {

constexpr unsigned char kTimeToLive = 1;
constexpr unsigned char kLoopOn = 1;

bool sIsValid(const aMulticast* handle)
{
    return handle && handle->check == aMULTICAST_CHECK;
}

// Resolves numeric IPv4 text and port text into *out.
bool sResolve(const char* host, const char* port, sockaddr_in* out)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return false;
    const bool ok = found->ai_addrlen == sizeof *out;
    if (ok) memcpy(out, found->ai_addr, sizeof *out);
    freeaddrinfo(found);
    return ok;
}

bool sText(uint32_t address, char* text)
{
    in_addr a;
    a.s_addr = address;
    return inet_ntop(AF_INET, &a, text, INET_ADDRSTRLEN) != nullptr;
}

// Opens and configures the socket of a resolved handle.
bool sOpen(aMulticast* handle)
{
    handle->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle->fd < 0) return false;
    const int off = 0;
    if (setsockopt(handle->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
    if (setsockopt(handle->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) return false;
    if (bind(handle->fd, reinterpret_cast<const sockaddr*>(&handle->local), sizeof handle->local) !=
        0)
        return false;
    ip_mreq membership = {};
    membership.imr_multiaddr = handle->group.sin_addr;
    membership.imr_interface = handle->via.sin_addr;
    timeval wait = {};
    wait.tv_sec = aMULTICAST_RECEIVE_MS / 1000;
    wait.tv_usec = (aMULTICAST_RECEIVE_MS % 1000) * 1000;
    return setsockopt(handle->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) ==
               0 &&
           setsockopt(handle->fd, IPPROTO_IP, IP_MULTICAST_IF, &handle->via.sin_addr,
                      sizeof handle->via.sin_addr) == 0 &&
           setsockopt(handle->fd, IPPROTO_IP, IP_MULTICAST_TTL, &kTimeToLive, sizeof kTimeToLive) ==
               0 &&
           setsockopt(handle->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
           setsockopt(handle->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &kLoopOn, sizeof kLoopOn) == 0;
}

} // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool isSender)
{
    if (interfaceAddress == 0) interfaceAddress = htonl(aDISCOVERY_LOOPBACK_ADDRESS);
    char group[INET_ADDRSTRLEN];
    char via[INET_ADDRSTRLEN];
    char portText[6];
    if (!sText(groupAddress, group) || !sText(interfaceAddress, via)) return nullptr;
    snprintf(portText, sizeof portText, "%u", unsigned(port));

    aMulticast* handle = new (std::nothrow) aMulticast;
    if (!handle) return nullptr;
    handle->check = aMULTICAST_CHECK;
    handle->isSender = isSender;
    handle->fd = -1;
    const bool resolved =
        sResolve(group, portText, &handle->group) &&
        sResolve(isSender ? via : group, isSender ? "0" : portText, &handle->local) &&
        sResolve(via, "0", &handle->via);
    if (!resolved || !sOpen(handle)) {
        aMulticast_Destroy(&handle);
        return nullptr;
    }
    return handle;
}

int aMulticast_Send(aMulticast* handle, const void* data, size_t length)
{
    if (!sIsValid(handle)) return aMULTICAST_NULL_HANDLE;
    if (!handle->isSender) return aMULTICAST_WRONG_KIND;
    if (!data && length) return -1;
    const ssize_t sent =
        sendto(handle->fd, data, length, 0, reinterpret_cast<const sockaddr*>(&handle->group),
               sizeof handle->group);
    return sent < 0 ? -1 : int(sent);
}

int aMulticast_Receive(aMulticast* handle, void* buffer, size_t size)
{
    return aMulticast_ReceiveFrom(handle, buffer, size, nullptr, nullptr);
}

int aMulticast_ReceiveFrom(aMulticast* handle, void* buffer, size_t size, uint32_t* address,
                           uint16_t* port)
{
    if (!sIsValid(handle)) return aMULTICAST_NULL_HANDLE;
    if (handle->isSender) return aMULTICAST_WRONG_KIND;
    if (!buffer) return -1;
    const bool loopbackOnly = aSocketOwner_IsLoopback(handle->via.sin_addr.s_addr);
    // A signal or a datagram from elsewhere cuts the wait short; wait again while the first
    // wait's time is not over, so at most the wait doubles.
    const uint64_t start = aTime_GetMSTicks();
    for (;;) {
        sockaddr_in from = {};
        socklen_t fromSize = sizeof from;
        const ssize_t n =
            recvfrom(handle->fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        const bool expired = aTime_GetMSTicks() - start >= aMULTICAST_RECEIVE_MS;
        if (n >= 0) {
            const bool fromHere = fromSize == sizeof from && from.sin_family == AF_INET &&
                                  (!loopbackOnly || aSocketOwner_IsLoopback(from.sin_addr.s_addr));
            if (fromHere) {
                if (address) *address = from.sin_addr.s_addr;
                if (port) *port = ntohs(from.sin_port);
                return int(n);
            }
            if (expired) return -1;
            continue;
        }
        if (errno != EINTR || expired) return -1;
    }
}

int aMulticast_Descriptor(const aMulticast* handle)
{
    return sIsValid(handle) ? handle->fd : -1;
}

int aMulticast_Destroy(aMulticast** handle)
{
    if (!handle || !sIsValid(*handle)) return aMULTICAST_NULL_HANDLE;
    aMulticast* record = *handle;
    if (record->fd >= 0) close(record->fd);
    record->check = aCHECK_DEAD;
    delete record;
    *handle = nullptr;
    return 0;
}
