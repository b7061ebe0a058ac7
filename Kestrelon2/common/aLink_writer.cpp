// The link's writer thread: sends queued packets one write each, or pooled into writes of
// up to aLINK_POOL_BUFFER_SIZE bytes. Write errors drop the packet. It writes the stream
// only while holding writeLock, which a caller writing its own packet holds too.
#include "aLinkManagerInternal.h"

namespace {

constexpr uint64_t kWriterWaitMs = 1000;
// While a caller's own write holds the stream, the writer waits for it in slices of this
// much, so that a stop is not held up by a write that does not end.
constexpr uint64_t kWriteLockSliceMs = 100;

// Takes writeLock for the writer thread. False when the link stops (or the record is
// broken) first.
bool sLockForWriter(aLinkRecord* link)
{
    for (;;) {
        const aErr e = aMutex_LockWithin(link->writeLock, kWriteLockSliceMs);
        if (e == aErrNone) return true;
        if (e != aErrTimeout || !link->running) return false;
    }
}

void sWriteOne(aLinkRecord* link, const aPacket* p)
{
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t n = 0;
    if (aPacket_GetBytes(p, wire, sizeof wire, &n) == aErrNone)
        aStream_Write(link->stream, wire, n);
}

void sWritePooled(aLinkRecord* link, const aPacket* first)
{
    uint8_t buffer[aLINK_POOL_BUFFER_SIZE];
    size_t total = 0, n = 0;
    if (aPacket_GetBytes(first, buffer, sizeof buffer, &n) != aErrNone) return;
    total = n;
    // Every packet is at most 30 bytes, so the next one always fits below the limit.
    while (total <= aLINK_POOL_FILL_LIMIT) {
        aPacket* next = aPacketFifo_Get(link->outbound);
        if (!next) break;
        if (aPacket_GetBytes(next, buffer + total, sizeof buffer - total, &n) == aErrNone) {
            total += n;
            // Each pooled packet is logged, not just the first.
            aLink_LogPacketInternal(link, aLINK_LOG_TYPE_SENT, next);
        }
        aPacket_Destroy(&next);
    }
    aStream_Write(link->stream, buffer, total);
}

// Writes and removes what is queued, one packet a write; the caller holds writeLock.
void sFlushLocked(aLinkRecord* link)
{
    for (aPacket* p = aPacketFifo_Get(link->outbound); p; p = aPacketFifo_Get(link->outbound)) {
        sWriteOne(link, p);
        aPacket_Destroy(&p);
    }
}

} // namespace

void* aLink_WriterProc(void* argument)
{
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    aLink_SignalStartedInternal(link, link->writerStarted);
    while (link->running) {
        aPacket* p = aPacketFifo_Await(link->outbound, kWriterWaitMs);
        if (p) {
            // Without writeLock (a broken record, or a stop while a caller's write does
            // not end) the packet is dropped like a failed write.
            if (sLockForWriter(link)) {
                // Logged as it goes out, so that the log never lags what the peer has seen.
                aLink_LogPacketInternal(link, aLINK_LOG_TYPE_SENT, p);
                if (link->pooled) {
                    sWritePooled(link, p);
                } else {
                    sWriteOne(link, p);
                }
                aMutex_Unlock(link->writeLock);
            }
            aPacket_Destroy(&p);
        }
        aLink_RetireInternal(link); // also after a quiet wait: recounts a queue emptied meanwhile
    }
    // Stopping: send what is still queued (the force-route packet among it), unpooled.
    aLink_FlushOutboundInternal(link);
    return nullptr;
}

void aLink_FlushOutboundInternal(aLinkRecord* link)
{
    // A caller still writing its own packet: what is queued is left to the stop, which
    // waits for that write (bounded) and flushes after it.
    aLinkGuard write;
    if (write.tryLock(link->writeLock)) sFlushLocked(link);
    write.unlock();
    aLink_RetireInternal(link);
}

bool aLink_QuiesceSendInternal(aLinkRecord* link)
{
    aLinkGuard send(link->sendLock);
    if (!send) return true;
    // Nobody waits for sendLock while holding writeLock, so this wait ends when the write
    // does, or at the bound.
    if (aMutex_LockWithin(link->writeLock, aLINK_QUIESCE_WAIT_MS) != aErrNone) return false;
    sFlushLocked(link);
    link->pending = 0;
    aMutex_Unlock(link->writeLock);
    return true;
}
