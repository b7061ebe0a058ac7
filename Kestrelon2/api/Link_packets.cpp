// Raw command packets and the module-address query.
#include "internal/LinkImpl.h"

#include <string.h>

namespace Veltrane {
namespace Kestrelon {

namespace {

constexpr uint64_t kPacketReplyMs = 1000;
constexpr uint8_t kCommandDataMax = aPACKET_MAX_DATA - 1; // bytes after the command byte

// The module's answer to the sync query: a packet without data (MatchMagic).
bool sMatchMagic(const aPacket* packet, void*)
{
    return packet->dataSize == 0;
}

// Borrows the caller's bytes, so it must not outlive them; here it sits on the stack of the
// function that waits for or drains the packets. exactSize is an int so that -1 can mean unset
// while 0 still asks for an empty packet.
struct CommandMatch {
    const uint8_t* bytes;
    uint8_t length;
    int exactSize = -1; // the packet's data length, when not negative
};

// A packet whose first match->length data bytes are match->bytes (and whose length is
// match->exactSize when that is set); shorter ones never are.
bool sCommandFilter(const aPacket* packet, void* reference)
{
    const CommandMatch* match = static_cast<const CommandMatch*>(reference);
    // This test has to come before memcmp, which would otherwise read past the packet's data. With
    // match bytes {5, 1}, the data {5, 1, 9} go on to the comparison and {5} is refused.
    if (packet->dataSize < match->length) return false;
    if (match->exactSize >= 0 && packet->dataSize != match->exactSize) return false;
    // The zero length is tested first because bytes may be NULL then, and memcmp must not be given
    // NULL.
    return match->length == 0 || memcmp(packet->data, match->bytes, match->length) == 0;
}

} // namespace

// Sends an empty packet to the sync address and takes the result from the address field of the
// answer, so the caller needs no module address beforehand. After the NULL check each failure,
// lack of memory included, is aErrNotReady with *address still 0.
aErr Link::getModuleAddress(uint8_t* address)
{
    if (!address) return aErrParam;
    *address = 0;
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrNotReady;
    const uint8_t none = 0;
    aPacket* query = aPacket_CreateWithData(aLINK_SYNC_ADDRESS, 0, &none);
    if (!query) return aErrNotReady;
    const aErr e = aLink_PutPacket(id, query);
    // The query still belongs to this function after aLink_PutPacket, so it is destroyed before
    // the result is tested and the early return cannot leak it.
    aPacket_Destroy(&query);
    if (e != aErrNone) return aErrNotReady;
    aPacket* reply = aLink_AwaitFirst(id, sMatchMagic, nullptr, kPacketReplyMs);
    if (!reply) return aErrNotReady;
    *address = reply->address;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data)
{
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (length > kCommandDataMax || (length > 0 && !data)) return aErrParam;
    if (!ueiIsModuleAddress(module)) return aErrPacket;
    // Command and data share this array: the command and 27 data bytes fill its 28 bytes exactly,
    // so length has to be checked before the copy.
    uint8_t bytes[aPACKET_MAX_DATA];
    bytes[0] = command;
    if (length > 0) memcpy(bytes + 1, data, length);
    aPacket* packet = aPacket_CreateWithData(module, size_t(length) + 1, bytes);
    if (!packet) return aErrResource;
    const aErr e = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return e;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (!ueiIsModuleAddress(module)) return aErrPacket;
    if (!length || !buffer || *length > aPACKET_MAX_DATA || (*length > 0 && !match))
        return aErrParam;
    // Copies the match length now, because *length is reused for the reply's size below. On a
    // timeout *length still holds the match length.
    CommandMatch m = {match, *length, -1};
    aPacket* reply = aLink_AwaitFirst(id, sCommandFilter, &m, kPacketReplyMs);
    if (!reply) return aErrTimeout;
    *length = reply->dataSize;
    memcpy(buffer, reply->data, reply->dataSize);
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingPackets(const uint8_t* match, uint8_t length, size_t* dropped)
{
    if (dropped) *dropped = 0;
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (length > aPACKET_MAX_DATA || (length > 0 && !match)) return aErrParam;
    CommandMatch m = {match, length, -1};
    // The filter sees no module, so packets from any address that begin with match are removed.
    const size_t n = aLink_DrainPackets(id, sCommandFilter, &m);
    if (dropped) *dropped = n;
    return aErrNone;
}

aErr Link::receivePacketOfLength(uint8_t module, const uint8_t* match, uint8_t matchLength,
                                 uint8_t replyLength, uint8_t* buffer)
{
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (!ueiIsModuleAddress(module)) return aErrPacket;
    if (!buffer || matchLength > aPACKET_MAX_DATA || replyLength > aPACKET_MAX_DATA ||
        (matchLength > 0 && !match))
        return aErrParam;
    // replyLength becomes exactSize, so 0 asks for an empty reply, not for any length. A
    // replyLength below matchLength passes the checks but nothing can match it, and the call ends
    // in aErrTimeout.
    CommandMatch m = {match, matchLength, replyLength};
    aPacket* reply = aLink_AwaitFirst(id, sCommandFilter, &m, kPacketReplyMs);
    if (!reply) return aErrTimeout;
    memcpy(buffer, reply->data, reply->dataSize);
    aPacket_Destroy(&reply);
    return aErrNone;
}

} // namespace Kestrelon
} // namespace Veltrane
