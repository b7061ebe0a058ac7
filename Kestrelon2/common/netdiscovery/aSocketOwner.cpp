// Reads the kernel's socket tables line by line. IPv4 tables print each address as the
// 32-bit word it is stored as, so the parsed value compares with a network-order address
// as it is; IPv6 tables print four such words, and only IPv4-mapped or wildcard entries
// can stand for an IPv4 end.
#include "aSocketOwner.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr unsigned kStateEstablished = 0x01;
constexpr unsigned kStateListen = 0x0A;
constexpr size_t kLineMax = 512;
constexpr size_t kV4Digits = 8;
constexpr size_t kV6Digits = 32;

struct Entry {
    uint32_t localAddress; // IPv4 or IPv4-mapped; kWildcard for :: and 0.0.0.0
    uint16_t localPort;
    uint32_t remoteAddress;
    uint16_t remotePort;
    unsigned state;
    uint32_t uid;
    bool localIsV4; // false: an IPv6 address that is neither mapped nor the wildcard
    bool remoteIsV4;
};

bool sWord(const char* hex, uint32_t* out)
{
    char word[kV4Digits + 1] = {};
    memcpy(word, hex, kV4Digits);
    char* end = nullptr;
    const unsigned long value = strtoul(word, &end, 16);
    if (*end != '\0') return false;
    *out = uint32_t(value);
    return true;
}

// An address column of one table; *v4 tells whether it stands for an IPv4 address.
bool sAddress(const char* hex, size_t digits, uint32_t* address, bool* v4)
{
    if (digits == kV4Digits) {
        *v4 = true;
        return sWord(hex, address);
    }
    if (digits != kV6Digits) return false;
    uint32_t w[4];
    for (int i = 0; i < 4; ++i)
        if (!sWord(hex + i * kV4Digits, &w[i])) return false;
    const bool wildcard = (w[0] | w[1] | w[2] | w[3]) == 0;
    const bool mapped = w[0] == 0 && w[1] == 0 && w[2] == htonl(0x0000FFFFu);
    *v4 = wildcard || mapped;
    *address = w[3];
    return true;
}

bool sParse(const char* line, Entry* e)
{
    char local[kV6Digits + 1] = {};
    char remote[kV6Digits + 1] = {};
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long uid = 0;
    if (sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %lu", local,
               &localPort, remote, &remotePort, &state, &uid) != 6)
        return false;
    e->localPort = uint16_t(localPort);
    e->remotePort = uint16_t(remotePort);
    e->state = state;
    e->uid = uint32_t(uid);
    return sAddress(local, strlen(local), &e->localAddress, &e->localIsV4) &&
           sAddress(remote, strlen(remote), &e->remoteAddress, &e->remoteIsV4);
}

// Calls visit for every entry of the table at path (the heading line is skipped).
template <typename Visit> void sEachEntry(const char* path, Visit visit)
{
    FILE* table = fopen(path, "re");
    if (!table) return;
    char line[kLineMax];
    bool heading = true;
    while (fgets(line, sizeof line, table)) {
        if (heading) {
            heading = false;
            continue;
        }
        Entry e{};
        if (sParse(line, &e)) visit(e);
    }
    fclose(table);
}

// One owner for every match: false on none or on two users.
struct Owner {
    bool found = false;
    bool mixed = false;
    uint32_t uid = 0;
    void add(uint32_t u)
    {
        if (found && u != uid) mixed = true;
        found = true;
        uid = u;
    }
    bool result(uint32_t* out) const
    {
        if (!found || mixed) return false;
        *out = uid;
        return true;
    }
};

bool sIsMulticast(uint32_t address)
{
    return (ntohl(address) >> 28) == 0xE;
}

} // namespace

bool aSocketOwner_TcpConnection(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                uint16_t remotePort, uint32_t* uid)
{
    if (!uid) return false;
    Owner owner;
    auto visit = [&](const Entry& e) {
        if (e.state == kStateEstablished && e.localIsV4 && e.remoteIsV4 &&
            e.localPort == localPort && e.remotePort == remotePort &&
            e.localAddress == localAddress && e.remoteAddress == remoteAddress)
            owner.add(e.uid);
    };
    sEachEntry("/proc/net/tcp", visit);
    sEachEntry("/proc/net/tcp6", visit);
    return owner.result(uid);
}

bool aSocketOwner_TcpListener(uint32_t address, uint16_t port, uint32_t* uid)
{
    if (!uid) return false;
    Owner owner;
    auto visit = [&](const Entry& e) {
        if (e.state == kStateListen && e.localIsV4 && e.localPort == port &&
            (e.localAddress == address || e.localAddress == 0))
            owner.add(e.uid);
    };
    sEachEntry("/proc/net/tcp", visit);
    sEachEntry("/proc/net/tcp6", visit);
    return owner.result(uid);
}

bool aSocketOwner_UdpSender(uint32_t address, uint16_t port, uint32_t* uid)
{
    if (!uid) return false;
    Owner owner;
    auto visit = [&](const Entry& e) {
        if (e.localIsV4 && e.localPort == port &&
            (e.localAddress == address || e.localAddress == 0 || sIsMulticast(e.localAddress)))
            owner.add(e.uid);
    };
    sEachEntry("/proc/net/udp", visit);
    sEachEntry("/proc/net/udp6", visit);
    return owner.result(uid);
}

bool aSocketOwner_IsTrusted(uint32_t uid)
{
    return uid == 0 || uid == uint32_t(geteuid());
}

bool aSocketOwner_IsLoopback(uint32_t address)
{
    return (ntohl(address) >> 24) == 127;
}
