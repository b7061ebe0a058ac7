// Link server frames: any bytes a client or the server may hand over, tried as a packet
// frame and as a stream batch frame. What is accepted must be exactly what the layouts
// allow.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sCheckPacketFrame(data, size);
    sCheckBatchFrame(data, size);
    return 0;
}
