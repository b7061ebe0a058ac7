// Big-endian byte helpers and payload classifiers.
#include "aUEI.h"

namespace {

// Commands whose packets carry no UEI payload.
const uint8_t sNonUEICommands[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

// The upper bound matters as much as the lower one: callers index data by dataSize once this
// returns true.
bool sHasData(const aPacket* packet)
{
    return packet != NULL && packet->check == aPACKET_CHECK && packet->dataSize > 0 &&
           packet->dataSize <= aPACKET_MAX_DATA;
}

// Requires sHasData to be true; with dataSize 0 the index would wrap.
uint8_t sLastByte(const aPacket* packet)
{
    return packet->data[packet->dataSize - 1];
}

} // namespace

void aUEI_StoreShort(uint8_t* buffer, uint16_t value)
{
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer)
{
    return static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value)
{
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

// Each byte is widened before shifting, since a plain byte promotes to signed int and 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t aUEI_RetrieveInt(const uint8_t* buffer)
{
    return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
           (static_cast<uint32_t>(buffer[2]) << 8) | static_cast<uint32_t>(buffer[3]);
}

void aUEI_ModifyIntBuffer(uint32_t* words, size_t count)
{
    if (words == NULL) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        // The whole word is read before it is overwritten, which makes the in-place conversion
        // work. On a little-endian host a second call would swap the words back.
        words[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&words[i]));
    }
}

// A last byte of 0x85 gives sequence 5 here and true from aUEI_getBytesContinue. The result 0 can
// also mean that there is no data.
uint8_t aUEI_getBytesSequence(const aPacket* packet)
{
    return sHasData(packet) ? static_cast<uint8_t>(sLastByte(packet) & aUEI_SEQUENCE_MASK) : 0;
}

bool aUEI_getBytesContinue(const aPacket* packet)
{
    return sHasData(packet) && (sLastByte(packet) & aUEI_CONTINUE_MASK) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet)
{
    return packet != NULL && packet->check == aPACKET_CHECK &&
           packet->dataSize >= aUEI_FULL_PACKET_MIN && packet->dataSize <= aPACKET_MAX_DATA;
}

bool aUEI_isNotUEIPayload(const aPacket* packet)
{
    if (packet == NULL || packet->check != aPACKET_CHECK) {
        return false;
    }
    if (!sHasData(packet)) {
        // Without a command byte there is no UEI payload either.
        return true;
    }
    const uint8_t command = packet->data[aPACKET_CMD_OFFSET];
    for (uint8_t listed : sNonUEICommands) {
        if (command == listed) {
            return true;
        }
    }
    return false;
}

// Being a plain negation, this returns true for a NULL or invalid packet, so callers must check
// validity themselves.
bool aUEI_isUEIPayload(const aPacket* packet)
{
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet)
{
    // sHasData comes first because the payload test alone would let a NULL packet through to the
    // reads below. An option byte of 0x3F passes and 0x40 does not.
    return sHasData(packet) && packet->dataSize >= aUEI_STREAM_MIN_DATA &&
           aUEI_isUEIPayload(packet) &&
           (packet->data[aPACKET_OPTION_OFFSET] & aUEI_OPTION_TOP_BITS) == 0 &&
           (packet->data[aPACKET_INDEX_OFFSET] & aUEI_STREAM_FLAG) != 0;
}
