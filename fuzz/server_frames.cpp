// Link server frames: any bytes a client, the server or the request task may hand over.
// The whole input is tried as a packet frame and as a stream batch frame; after its first
// byte n, the next n bytes are tried as a task message's tag (and as a request header) with
// the rest as its body. What is accepted must be exactly what the layouts allow.
#include "aServer_frames.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

void sCheckPacketFrame(const uint8_t* data, size_t size)
{
    aPacket* packet = aServer_FrameToPacket(data, size);
    const bool valid = size >= 2 && size <= 30 && data[0] != 0 && data[1] == size - 2;
    if ((packet != NULL) != valid) abort();
    if (!packet) return;
    uint8_t frame[aSERVER_PACKET_FRAME_MAX];
    if (aServer_PacketToFrame(packet, frame, sizeof frame) != size) abort();
    if (memcmp(frame, data, size) != 0) abort();
    (void)aServer_ExpectsReply(packet);
    (void)aServer_IsReplyTo(packet, packet);
    aPacket_Destroy(&packet);
}

void sCheckBatchFrame(const uint8_t* data, size_t size)
{
    bool valid = size > 0 && size <= aSERVER_BATCH_MAX;
    for (size_t at = 0; valid && at < size;) {
        valid =
            size - at >= 2 && data[at] != 0 && data[at + 1] <= 28 && size - at - 2 >= data[at + 1];
        if (valid) at += 2 + size_t(data[at + 1]);
    }
    if (aServer_IsBatchFrame(data, size) != valid) abort();
}

void sCheckTaskMessage(const uint8_t* tag, size_t tagSize, const uint8_t* body, size_t bodySize)
{
    aServerTaskMessage message;
    memset(&message, 0xA5, sizeof message);
    if (!aServer_ReadTaskMessage(tag, tagSize, body, bodySize, &message)) return;
    if (tagSize != aSERVER_TAG_SIZE || message.kind != tag[0]) abort();
    if (message.kind == aSERVER_TAG_COMMAND) {
        if (bodySize != aSERVER_CMD_SIZE || message.command != body[0]) abort();
        if (message.count != ((body[1] << 8) | body[2])) abort();
    } else if (message.kind != aSERVER_TAG_REPLY || bodySize < 2 || bodySize > 30 ||
               body[1] != bodySize - 2) {
        abort();
    }
    uint32_t id = 0;
    uint64_t deadline = 0;
    if (aServer_ReadRequestHeader(tag, tagSize, &id, &deadline)) abort(); // 5 bytes, not 12
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sCheckPacketFrame(data, size);
    sCheckBatchFrame(data, size);
    if (size == 0) return 0;
    const size_t tagSize = data[0] < size - 1 ? data[0] : size - 1;
    const uint8_t* tag = data + 1;
    const uint8_t* body = tag + tagSize;
    sCheckTaskMessage(tag, tagSize, body, size - 1 - tagSize);
    uint32_t id = 0;
    uint64_t deadline = 0;
    if (aServer_ReadRequestHeader(tag, tagSize, &id, &deadline) !=
        (tagSize == aSERVER_REQUEST_HEADER_SIZE))
        abort();
    return 0;
}
