// Stream keys and the decoding of stream sample packets.
#include "Link.h"

#include "aUEI.h"

namespace Veltrane {
namespace Kestrelon {

namespace {

// Sample layout: command, option, index | 0x40, kind, [sub-index], timestamp (two
// big-endian words, high first), value, sequence byte 0.
constexpr size_t kKindOffset = 3;
constexpr size_t kSubindexOffset = 4;
constexpr size_t kTimestampSize = 8;

// Bit position of each key element, by STREAM_KEY number.
constexpr unsigned kElementShift[] = {24, 16, 8, 0, 32};

// Value bytes of a sample kind; 0 for a kind that is not a sample.
size_t sValueSize(Link::STREAM_PACKET kind)
{
    switch (kind) {
    case Link::STREAM_PACKET_BYTE:
    case Link::STREAM_PACKET_SUBINDEX_BYTE:
        return 1;
    case Link::STREAM_PACKET_SHORT:
    case Link::STREAM_PACKET_SUBINDEX_SHORT:
        return 2;
    case Link::STREAM_PACKET_INT:
    case Link::STREAM_PACKET_SUBINDEX_INT:
        return 4;
    default:
        return 0;
    }
}

// _checkStreamSampleLength: the data length a sample of kind has (0 for no sample kind).
size_t sSampleLength(Link::STREAM_PACKET kind)
{
    const size_t value = sValueSize(kind);
    if (value == 0) return 0;
    const size_t head = kKindOffset + 1 + (Link::isSubindexType(kind) ? 1 : 0);
    return head + kTimestampSize + value + 1;
}

uint8_t sLastByte(const aPacket* packet)
{
    return packet->data[packet->dataSize - 1];
}

} // namespace

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex)
{
    return uint64_t(index) | uint64_t(option) << 8 | uint64_t(command) << 16 |
           uint64_t(module) << 24 | uint64_t(subindex) << 32;
}

uint8_t Link::getStreamKeyElement(uint64_t key, int element)
{
    if (element < STREAM_KEY_MODULE || element > STREAM_KEY_SUBINDEX) return 0;
    return uint8_t(key >> kElementShift[element]);
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    if (high) *high = uint32_t(timestamp >> 32);
    if (low) *low = uint32_t(timestamp);
}

bool Link::isStreamPacket(const aPacket* packet)
{
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind)
{
    if (kind) *kind = STREAM_PACKET_NONE;
    if (!isStreamPacket(packet)) return false;
    if (sLastByte(packet) != 0) {
        // A sequence number or continuation bit: part of a byte array.
        if (kind) *kind = STREAM_PACKET_BYTES;
        return true;
    }
    const uint8_t k = packet->data[kKindOffset];
    if (k < STREAM_PACKET_BYTE || k > STREAM_PACKET_SUBINDEX_INT) return false;
    if (kind) *kind = STREAM_PACKET(k);
    return true;
}

bool Link::isSubindexType(STREAM_PACKET kind)
{
    return kind >= STREAM_PACKET_SUBINDEX_BYTE && kind <= STREAM_PACKET_SUBINDEX_INT;
}

bool Link::isStreamSample(const aPacket* packet)
{
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return false;
    const size_t length = sSampleLength(kind);
    return length != 0 && packet->dataSize == length && sLastByte(packet) == 0;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex)
{
    if (!isStreamPacket(packet)) return aErrPacket;
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return aErrUnknown;
    if (kind == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    const bool sub = isSubindexType(kind);
    const uint8_t* at = packet->data + kKindOffset + 1 + (sub ? 1 : 0);
    const uint64_t stamp = uint64_t(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    at += kTimestampSize;
    uint32_t v = 0;
    switch (sValueSize(kind)) {
    case 1:
        v = at[0];
        break;
    case 2:
        v = aUEI_RetrieveShort(at);
        break;
    default:
        v = aUEI_RetrieveInt(at);
        break;
    }
    if (timestamp) *timestamp = stamp;
    if (value) *value = v;
    if (subindex) *subindex = sub ? packet->data[kSubindexOffset] : 0;
    return aErrNone;
}

} // namespace Kestrelon
} // namespace Veltrane
