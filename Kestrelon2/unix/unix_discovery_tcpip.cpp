// TCP/IP discovery: a 16-byte request multicast to the modules' group on each interface,
// and the 16-byte replies collected on a listener until the network stays quiet.
#include "unix_platform.h"

#include "aTime.h"

#include <arpa/inet.h>
#include <errno.h>
#include <mutex>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint8_t kRequestCode = 1;

// Modules answer to the one reply port, so two enumerations of one process at the same time
// (several modules worked on at once) would take each other's replies: they take turns.
std::recursive_mutex g_enumerating;

int sUdpSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

// The listener for replies, bound to the interface (any when 0, network order).
int sTCPIPSetupListener(uint32_t interfaceAddress)
{
    const int fd = sUdpSocket();
    if (fd < 0) return -1;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = interfaceAddress ? interfaceAddress : htonl(INADDR_ANY);
    local.sin_port = htons(aDISCOVERY_TCPIP_REPLY_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request out of the interface (network order; 0: the default one). True if sent.
bool sTCPIPMultiCast(uint32_t interfaceAddress)
{
    const int fd = sUdpSocket();
    if (fd < 0) return false;
    in_addr via;
    via.s_addr = interfaceAddress;
    bool sent = false;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0) {
        uint8_t request[aDISCOVERY_TCPIP_MESSAGE_SIZE] = {kRequestCode};
        sockaddr_in group = {};
        group.sin_family = AF_INET;
        group.sin_port = htons(aDISCOVERY_TCPIP_REQUEST_PORT);
        inet_pton(AF_INET, aDISCOVERY_TCPIP_GROUP, &group.sin_addr);
        sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                      sizeof group) == ssize_t(sizeof request);
    }
    close(fd);
    return sent;
}

// Requests on the given interface, or on every non-loopback interface of the host.
int sSendRequests(uint32_t interfaceAddress)
{
    if (interfaceAddress) return sTCPIPMultiCast(interfaceAddress) ? 1 : 0;
    uint32_t interfaces[aDISCOVERY_INTERFACE_MAX];
    const int count = aUnix_ListIPv4Interfaces(interfaces, aDISCOVERY_INTERFACE_MAX);
    if (count < 0) return sTCPIPMultiCast(htonl(INADDR_ANY)) ? 1 : 0;
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        if (interfaces[i] == 0 || interfaces[i] == htonl(aDISCOVERY_LOOPBACK_ADDRESS)) continue;
        if (sTCPIPMultiCast(interfaces[i])) ++sent;
    }
    return sent;
}

// Waits for the next datagram at most waitMs; its length, or -1 when none came.
ssize_t sReceive(int fd, uint8_t* buffer, size_t size, uint64_t waitMs, sockaddr_in* sender)
{
    timeval tv;
    tv.tv_sec = time_t(waitMs / 1000);
    tv.tv_usec = suseconds_t((waitMs % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
    socklen_t senderLength = sizeof *sender;
    return recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(sender), &senderLength);
}

} // namespace

uint8_t aUnix_EnumerateTCPIPModules(aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface)
{
    if (!callback) return 0;
    std::lock_guard<std::recursive_mutex> turn(g_enumerating);
    const uint32_t interfaceAddress =
        (networkInterface == htonl(aDISCOVERY_LOOPBACK_ADDRESS)) ? 0 : networkInterface;
    const int listener = sTCPIPSetupListener(interfaceAddress);
    if (listener < 0) return 0;
    uint8_t found = 0;
    if (sSendRequests(interfaceAddress) > 0) {
        const uint64_t start = aTime_GetMSTicks();
        uint64_t lastHeard = start; // the quiet time runs from the last datagram handled
        bool goOn = true;
        while (goOn) {
            const uint64_t now = aTime_GetMSTicks();
            const uint64_t elapsed = now - start;
            const uint64_t quiet = now - lastHeard;
            if (elapsed >= aDISCOVERY_TCPIP_LIMIT_MS || quiet >= aDISCOVERY_TCPIP_QUIET_MS) break;
            uint64_t wait = aDISCOVERY_TCPIP_LIMIT_MS - elapsed;
            if (wait > aDISCOVERY_TCPIP_QUIET_MS - quiet) wait = aDISCOVERY_TCPIP_QUIET_MS - quiet;
            // Each reply starts from zeros, so a short one cannot carry stale bytes.
            uint8_t reply[aDISCOVERY_TCPIP_MESSAGE_SIZE] = {};
            sockaddr_in sender = {};
            const ssize_t n = sReceive(listener, reply, sizeof reply, wait, &sender);
            // A signal cuts a receive with a time-out short even under SA_RESTART: wait on for
            // the rest of the quiet time instead of ending the enumeration early.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (size_t(n) >= aDISCOVERY_TCPIP_MIN_REPLY) {
                linkSpec* spec = aLinkSpec_Create(TCPIP);
                if (!spec) break;
                aDiscovery_ReadTCPIPReply(reply, size_t(n), sender.sin_addr.s_addr, spec);
                bool success = false;
                goOn = callback(spec, &success, ref);
                if (success) ++found;
                aLinkSpec_Destroy(&spec);
            }
            // Counted from here, so that the time a callback takes is not taken as quiet.
            lastHeard = aTime_GetMSTicks();
        }
    }
    close(listener);
    return found;
}
