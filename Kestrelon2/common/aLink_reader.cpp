// The link's reader thread: one byte per stream read, parsed into packets; heartbeats are
// answered here, the user filter runs here, and framing errors start a resynchronisation.
#include "aLinkManagerInternal.h"

#include <chrono>
#include <mutex>

namespace {

constexpr uint64_t kIOErrorPauseMs = 100;
constexpr uint32_t kInStepIdleWaitMs = 1000; // a reader's wait for input while in step
constexpr uint8_t kHeartbeatCommand = 0x00;
const char kDropMarker[] = "INBOUND FULL: OLDEST PACKETS DROPPED";

bool sIsHeartbeat(const aPacket* p)
{
    return p->dataSize == aLINK_HEARTBEAT_LENGTH && p->data[0] == kHeartbeatCommand;
}

// Handles the assembler's packet once it is complete.
aErr sHandlePacket(aLinkRecord* link)
{
    aPacket* p = link->assembler;
    if (!aPacket_IsComplete(p)) return aErrNone;
    aLink_LogPacketInternal(link, aLINK_LOG_TYPE_RECEIVED, p);

    bool consumed = false;
    {
        aLinkGuard filter(link->filterMutex);
        if (filter && link->userFilter) consumed = link->userFilter(p, link->userFilterReference);
    }
    aErr result = aErrNone;
    if (!consumed) {
        if (sIsHeartbeat(p)) {
            const uint8_t reply[aLINK_HEARTBEAT_LENGTH] = {
                kHeartbeatCommand, uint8_t(p->data[1] + aLINK_HEARTBEAT_REPLY_OFFSET)};
            aPacket* r = aPacket_CreateWithData(p->address, sizeof reply, reply);
            if (r) {
                aLink_QueueInternal(link, link->outbound, r);
                aPacket_Destroy(&r);
            }
        } else {
            result = aPacketFifo_Put(link->inbound, p);
            if (!link->dropLogged && aPacketFifo_GetDropped(link->inbound) > 0) {
                link->dropLogged = true;
                aLink_LogMarkerInternal(link, kDropMarker);
            }
        }
    }
    aPacket_Reset(p);
    return result;
}

} // namespace

void* aLink_ReaderProc(void* argument)
{
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    link->syncState = kSyncStateInStep;
    aLink_SetStatusInternal(link, kLinkStatusRunning);
    aLink_SignalStartedInternal(link, link->readerStarted);
    while (link->running) {
        uint8_t byte = 0;
        // In step nothing needs the reader between packets (a stop or a sync wakes it), so
        // it sleeps long: idle links then leave the processors to the busy ones.
        const uint32_t wait =
            link->status == kLinkStatusRunning ? kInStepIdleWaitMs : aSTREAM_IDLE_WAIT_MS;
        const aErr e = aStream_ReadWithin(link->stream, &byte, 1, wait);
        if (e == aErrNotReady) {
            const uint32_t status = link->status;
            if (status == kLinkStatusSyncing || status == kLinkStatusIOError)
                aLink_StartSyncInternal(link);
            continue;
        }
        if (e != aErrNone) {
            if (link->status != kLinkStatusIOError)
                aLink_SetStatusInternal(link, kLinkStatusIOError);
            // Paced, but a stop ends the pause at once.
            std::unique_lock<std::mutex> guard(link->startMutex);
            link->startSignal.wait_for(guard, std::chrono::milliseconds(kIOErrorPauseMs),
                                       [link] { return !link->running; });
            continue;
        }
        if (link->status == kLinkStatusSyncing) {
            aLink_SyncByteInternal(link, byte);
            continue;
        }
        if (aPacket_AddByte(link->assembler, byte) != aErrNone || (link->assembler->address & 1)) {
            aLink_StartSyncInternal(link); // out of step
            continue;
        }
        if (sHandlePacket(link) != aErrNone) aLink_SetStatusInternal(link, kLinkStatusError);
    }
    return nullptr;
}
