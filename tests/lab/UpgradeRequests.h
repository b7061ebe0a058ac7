// The upgrade protocol (command 95) as the lab's upgrade tests speak it over the library's
// Link: request and reply bytes, and one request-and-reply exchange.
#ifndef TESTS_LAB_UPGRADEREQUESTS_H
#define TESTS_LAB_UPGRADEREQUESTS_H

#include "Link.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace upgradetest {

using Bytes = std::vector<uint8_t>;
using Veltrane::Kestrelon::Link;

// The protocol as these tests read it.
constexpr uint8_t kUpgrade = 0x5F;
constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5;
constexpr uint8_t kReboot = 6, kStatus = 7;
constexpr uint8_t kOption = 10;
constexpr uint8_t kSetFlag = 0x80;
constexpr size_t kMaxData = 26;
constexpr uint32_t kLoadBase = 0x20000000;
constexpr uint8_t kWrongState = 1, kBadCount = 2;

inline Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes cat(Bytes a, const Bytes& b)
{
    for (uint8_t x : b) a.push_back(x);
    return a;
}
inline Bytes pattern(size_t n, uint8_t seed)
{
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(seed + i * 7));
    return out;
}
inline uint32_t byteSum(const Bytes& b)
{
    uint32_t sum = 0;
    for (uint8_t x : b) sum += x;
    return sum;
}

// Requests and the replies they should get.
inline Bytes prepare(uint32_t address, uint8_t flags = 0)
{
    return cat({kUpgrade, kPrepare, flags}, be32(address));
}
inline Bytes dataOf(const Bytes& bytes)
{
    return cat({kUpgrade, kData}, bytes);
}
inline Bytes writeCount(uint16_t count)
{
    return {kUpgrade, kWrite, uint8_t(count >> 8), uint8_t(count)};
}
inline Bytes prepared(uint16_t block, uint8_t status = 0)
{
    return {kUpgrade, kStatus, status, uint8_t(block >> 8), uint8_t(block)};
}
inline Bytes summed(uint32_t sum)
{
    return cat({kUpgrade, kStatus, 0}, be32(sum));
}
inline Bytes status(uint8_t code)
{
    return {kUpgrade, kStatus, code};
}
inline Bytes accepted(size_t n)
{
    return {kUpgrade, kData, uint8_t(n)};
}

// Sends a request to the device at address; false when the link refused it.
inline bool send(Link* link, uint8_t address, const Bytes& request)
{
    return link->sendPacket(address, request[0], uint8_t(request.size() - 1), request.data() + 1) ==
           aErrNone;
}

// The first packet whose data starts 5F code (empty when none came within the link's second).
inline Bytes receive(Link* link, uint8_t address, uint8_t code)
{
    const uint8_t match[2] = {kUpgrade, code};
    uint8_t length = 2;
    uint8_t buffer[28];
    if (link->receivePacket(address, match, &length, buffer) != aErrNone) return {};
    return Bytes(buffer, buffer + length);
}

// A request and its reply: INIT, DATA and LOAD are answered with their own code, the rest
// with a status reply.
inline Bytes ask(Link* link, uint8_t address, const Bytes& request)
{
    if (!send(link, address, request)) return {};
    const uint8_t sub = request[1];
    return receive(link, address, sub == kInit || sub == kData || sub == kLoad ? sub : kStatus);
}

// Bytes as DATA requests of at most 26 bytes; false unless each is taken whole.
inline bool sendData(Link* link, uint8_t address, const Bytes& bytes)
{
    for (size_t at = 0; at < bytes.size(); at += kMaxData) {
        const size_t n = std::min(kMaxData, bytes.size() - at);
        const Bytes piece(bytes.begin() + long(at), bytes.begin() + long(at + n));
        if (ask(link, address, dataOf(piece)) != accepted(n)) return false;
    }
    return true;
}

} // namespace upgradetest

#endif
