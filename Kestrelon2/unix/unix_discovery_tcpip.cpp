// TCP/IP discovery: a 16-byte request multicast to the modules' group on each interface,
// and the 16-byte replies collected on a listener until the network stays quiet.
//
// Modules answer to one fixed port of the asking host, and a datagram to a port that several
// sockets are bound to reaches only one of them: two enumerations at once (threads of one
// process, or programs on one host) would take each other's replies. So they take turns,
// holding an abstract local socket name while their listener is bound. Such a name belongs
// to the network namespace, exactly as the reply port does, and is released when its holder
// closes it or ends.
#include "unix_platform.h"

#include "aTime.h"

#include <arpa/inet.h>
#include <errno.h>
#include <mutex>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr uint8_t kRequestCode = 1;
constexpr char kTurnName[] = "kestrelon-tcpip-discovery"; // abstract: no file, per namespace
constexpr uint32_t kTurnPollMs = 2;
// An enumeration lasts at most the limit; after waiting longer than one, go ahead alone.
constexpr uint64_t kTurnWaitMs = aDISCOVERY_TCPIP_LIMIT_MS + 1000;

// Waits for this enumeration's turn; the socket that holds it (close it to pass the turn on),
// or -1 when it could not be had within kTurnWaitMs (the enumeration then runs regardless).
int sTakeTurn()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    memcpy(name.sun_path + 1, kTurnName, sizeof kTurnName - 1);
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + sizeof kTurnName);
    const uint64_t start = aTime_GetMSTicks();
    while (bind(fd, reinterpret_cast<sockaddr*>(&name), length) != 0) {
        if (errno != EADDRINUSE || aTime_GetMSTicks() - start >= kTurnWaitMs) {
            close(fd);
            return -1;
        }
        aTime_MSSleep(kTurnPollMs);
    }
    return fd;
}

// Who answered: a module that answers twice (a late answer to the enumeration before, or a
// request that reached it by two ways) is handed on once.
struct Answer {
    uint32_t sender;
    uint8_t bytes[aDISCOVERY_TCPIP_MESSAGE_SIZE];
};

bool sSeenBefore(std::vector<Answer>& seen, uint32_t sender, const uint8_t* reply)
{
    for (const Answer& a : seen)
        if (a.sender == sender && memcmp(a.bytes, reply, sizeof a.bytes) == 0) return true;
    Answer answer;
    answer.sender = sender;
    memcpy(answer.bytes, reply, sizeof answer.bytes);
    seen.push_back(answer);
    return false;
}

// Threads of this process take turns under this lock (an enumeration that a callback starts
// on the same thread goes on within the turn it has); the outermost holds the socket name
// that orders the processes.
std::recursive_mutex g_enumerating;
int g_depth = 0; // enumerations of the thread holding g_enumerating, guarded by it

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
    std::lock_guard<std::recursive_mutex> hold(g_enumerating);
    const uint32_t interfaceAddress =
        (networkInterface == htonl(aDISCOVERY_LOOPBACK_ADDRESS)) ? 0 : networkInterface;
    const int turn = g_depth++ == 0 ? sTakeTurn() : -1;
    struct Leave {
        ~Leave() { --g_depth; }
    } leave;
    const int listener = sTCPIPSetupListener(interfaceAddress);
    if (listener < 0) {
        if (turn >= 0) close(turn);
        return 0;
    }
    std::vector<Answer> seen;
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
            if (size_t(n) >= aDISCOVERY_TCPIP_MIN_REPLY &&
                !sSeenBefore(seen, sender.sin_addr.s_addr, reply)) {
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
    if (turn >= 0) close(turn);
    return found;
}
