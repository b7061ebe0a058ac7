// Frames of the link server's protocol: packet frames and stream batch frames. Every length
// comes from the peer and is checked before a field behind it is read.
#include "aServer_frames.h"

#include "aLink.h"
#include "aUEI.h"

namespace {

constexpr size_t kAddressOffset = 0;
constexpr size_t kLengthOffset = 1;
// Tests the pointer before the check field, so the functions below may be handed NULL and still
// read the packet's fields once this has passed.
bool sIsPacket(const aPacket* packet)
{
    return packet && packet->check == aPACKET_CHECK;
}

// A frame of one whole packet record, by its size alone.
bool sIsPacketFrame(const uint8_t* data, size_t size)
{
    // The size test comes first so that both header bytes exist when they are read. A 5-byte frame
    // must carry 3 in its length byte.
    return data && size >= aSERVER_PACKET_FRAME_MIN && size <= aSERVER_PACKET_FRAME_MAX &&
           data[kAddressOffset] != 0 && data[kLengthOffset] == size - aPACKET_HEADER_SIZE;
}

} // namespace

aPacket* aServer_FrameToPacket(const uint8_t* data, size_t size)
{
    if (!sIsPacketFrame(data, size)) return nullptr;
    return aPacket_CreateWithData(data[kAddressOffset], size - aPACKET_HEADER_SIZE,
                                  data + aPACKET_HEADER_SIZE);
}

size_t aServer_PacketToFrame(const aPacket* packet, uint8_t* buffer, size_t capacity)
{
    if (!aPacket_IsComplete(packet) || !buffer) return 0;
    size_t size = 0;
    // Whether capacity is enough is left to aPacket_GetBytes; any error it reports becomes 0, a
    // size no frame can have.
    if (aPacket_GetBytes(packet, buffer, capacity, &size) != aErrNone) return 0;
    return size;
}

bool aServer_IsBatchFrame(const uint8_t* data, size_t size)
{
    if (!data || size == 0 || size > aSERVER_BATCH_MAX) return false;
    size_t at = 0;
    while (at < size) {
        // Since at is below size here, the subtraction cannot wrap; a lone trailing byte fails.
        if (size - at < aPACKET_HEADER_SIZE) return false;
        const uint8_t length = data[at + kLengthOffset];
        if (data[at + kAddressOffset] == 0 || length > aPACKET_MAX_DATA) return false;
        // At least two bytes are known to remain, so this cannot wrap either. Comparing what is
        // left avoids reading past the end.
        if (size - at - aPACKET_HEADER_SIZE < length) return false;
        // Moves on by at least 2, so the loop ends. In 7 bytes with record lengths 1 and 2, at
        // goes 0, 3, 7; had the second length been 3, only 2 bytes would remain and the batch
        // would fail.
        at += aPACKET_HEADER_SIZE + length;
    }
    return true;
}

bool aServer_IsForceRoute(const aPacket* packet)
{
    return sIsPacket(packet) && packet->address == aLINK_FORCE_ROUTE_ADDRESS &&
           packet->dataSize == 1;
}

bool aServer_IsContinuedChunk(const aPacket* packet)
{
    return sIsPacket(packet) && aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

bool aServer_ExpectsReply(const aPacket* packet)
{
    // The packet test must stand here as well: aServer_IsContinuedChunk is false for NULL, which
    // its negation alone would turn into an expected reply.
    return sIsPacket(packet) && packet->address != aLINK_FORCE_ROUTE_ADDRESS &&
           !aServer_IsContinuedChunk(packet);
}

bool aServer_IsStreamEnable(const aPacket* packet)
{
    // The size is compared first, so the command and option bytes read after it belong to the
    // packet's data.
    return sIsPacket(packet) && packet->dataSize == aSERVER_STREAM_ENABLE_SIZE &&
           packet->data[aPACKET_CMD_OFFSET] == aSERVER_CMD_STREAM &&
           packet->data[aPACKET_OPTION_OFFSET] == aSERVER_STREAM_ENABLE_OPTION;
}

bool aServer_IsStreamDisable(const aPacket* packet)
{
    return sIsPacket(packet) && packet->dataSize == aSERVER_STREAM_ENABLE_SIZE &&
           packet->data[aPACKET_CMD_OFFSET] == aSERVER_CMD_STREAM &&
           packet->data[aPACKET_OPTION_OFFSET] == aSERVER_STREAM_DISABLE_OPTION;
}

bool aServer_IsReplyTo(const aPacket* request, const aPacket* reply)
{
    if (!sIsPacket(request) || !sIsPacket(reply)) return false;
    if (request->dataSize == 0) return reply->dataSize == 0;
    if (reply->dataSize == 0 ||
        reply->data[aPACKET_CMD_OFFSET] != request->data[aPACKET_CMD_OFFSET])
        return false;
    // Without UEI data reaching the index byte, the command byte alone decides the match.
    if (!aUEI_isUEIPayload(request) || request->dataSize <= aPACKET_INDEX_OFFSET) return true;
    // The reply's own length is checked before its index byte is read. The masks leave the
    // remaining bits of both bytes out of the comparison, so a difference there does not reject an
    // answer.
    return reply->dataSize > aPACKET_INDEX_OFFSET &&
           (reply->data[aPACKET_OPTION_OFFSET] & aPACKET_OPTION_MASK) ==
               (request->data[aPACKET_OPTION_OFFSET] & aPACKET_OPTION_MASK) &&
           (reply->data[aPACKET_INDEX_OFFSET] & aPACKET_INDEX_MASK) ==
               (request->data[aPACKET_INDEX_OFFSET] & aPACKET_INDEX_MASK);
}
