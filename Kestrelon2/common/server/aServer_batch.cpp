// Stream batching, on the direct link's reader thread: stream samples are taken off the
// link and gathered into one frame, which goes to the broker for every subscriber. A batch
// is sent when a heartbeat or any other packet passes, when it is nearly full, or when its
// first sample has waited long enough (a module need not send heartbeats).
#include "aServerInternal.h"

#include "aTime.h"
#include "aUEI.h"

namespace {

constexpr uint64_t kBatchMaxAgeMs = 20;

void sFlush(aServerBatch* batch)
{
    if (batch->fill == 0) return;
    if (!aServer_SendFrame(batch->producer, batch->buffer, batch->fill, false))
        aServer_Log("stream batch of %u bytes dropped\n", unsigned(batch->fill));
    batch->fill = 0;
}

} // namespace

bool aServer_StreamingPacketFilter(const aPacket* packet, void* reference)
{
    aServerBatch* batch = static_cast<aServerBatch*>(reference);
    if (!batch || !packet) return false;
    if (!aUEI_isStreamPacket(packet)) {
        sFlush(batch); // heartbeats among them
        return false;
    }
    const uint64_t now = aTime_GetMSTicks();
    if (batch->fill == 0) batch->startedAt = now;
    size_t size = 0;
    if (aPacket_GetBytes(packet, batch->buffer + batch->fill, sizeof batch->buffer - batch->fill,
                         &size) == aErrNone)
        batch->fill = uint16_t(batch->fill + size);
    if (batch->fill > aSERVER_BATCH_FLUSH_LEVEL || now - batch->startedAt >= kBatchMaxAgeMs)
        sFlush(batch);
    return true;
}
