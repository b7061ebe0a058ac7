// The link's send path. A packet put while the link runs unpooled, with nothing queued and
// nothing being written, is written by the calling thread itself: that saves the hand-over
// to the writer thread (one thread wake-up per request). Everything else goes through the
// outbound queue. The pending count (queued packets plus those the writer holds) decides,
// under sendLock, so a direct write never overtakes a packet put before it.
#include "aLinkManagerInternal.h"

#include "aTime.h"

namespace {

// Longer than any one bounded stream write: a socket write retries for up to 2 s and one
// reconnect inside it may wait 5 s for the connection.
constexpr uint64_t kUnpinWaitMs = 10000;
constexpr uint64_t kUnpinPollMs = 1;

} // namespace

bool aLink_PinInternal(aLinkRef identifier, aLinkPin* pin)
{
    pin->link = nullptr;
    pin->outbound = aPACKETFIFO_NONE;
    if (aLinkTable_Lock() != aErrNone) return false;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (e && e->link && e->link->check == aLINK_CHECK) {
        pin->link = e->link;
        pin->outbound = e->link->outbound;
        ++pin->link->pins;
    }
    aLinkTable_Unlock();
    return pin->link != nullptr;
}

void aLink_UnpinInternal(aLinkPin* pin)
{
    if (pin->link) --pin->link->pins;
    pin->link = nullptr;
}

bool aLink_AwaitUnpinnedInternal(aLinkRecord* link)
{
    const uint64_t start = aTime_GetMSTicks();
    while (link->pins > 0) {
        if (aTime_GetMSTicks() - start >= kUnpinWaitMs) return false;
        aTime_MSSleep(kUnpinPollMs);
    }
    return true;
}

aErr aLink_QueueInternal(aLinkRecord* link, aPacketFifoHandle outbound, const aPacket* packet)
{
    std::lock_guard<std::mutex> send(link->sendLock);
    const aErr result = aPacketFifo_Put(outbound, packet);
    if (result == aErrNone) ++link->pending;
    return result;
}

aErr aLink_SendInternal(aLinkRecord* link, aPacketFifoHandle outbound, const aPacket* packet)
{
    std::unique_lock<std::mutex> send(link->sendLock);
    const bool direct = link->pending == 0 && link->running && link->writerStarted &&
                        !link->pooled && link->writeLock.try_lock();
    if (!direct) {
        const aErr result = aPacketFifo_Put(outbound, packet);
        if (result == aErrNone) ++link->pending;
        return result;
    }
    // Holding writeLock: packets put from now on queue up behind this one.
    std::lock_guard<std::mutex> write(link->writeLock, std::adopt_lock);
    send.unlock();
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t n = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &n) != aErrNone) return aErrParam;
    aLink_LogPacketInternal(link, aLINK_LOG_TYPE_SENT, packet);
    aStream_Write(link->stream, wire, n); // write errors drop the packet, as in the writer
    return aErrNone;
}

void aLink_RetireInternal(aLinkRecord* link)
{
    std::lock_guard<std::mutex> send(link->sendLock);
    link->pending = uint32_t(aPacketFifo_GetLength(link->outbound));
}

void aLink_DiscardOutboundInternal(aLinkRecord* link)
{
    std::lock_guard<std::mutex> send(link->sendLock);
    for (aPacket* p = aPacketFifo_Get(link->outbound); p; p = aPacketFifo_Get(link->outbound)) {
        aPacket_Destroy(&p);
        if (link->pending > 0) --link->pending;
    }
}

void aLink_QuiesceSendInternal(aLinkRecord* link)
{
    std::lock_guard<std::mutex> send(link->sendLock);
    std::lock_guard<std::mutex> write(link->writeLock);
    link->pending = uint32_t(aPacketFifo_GetLength(link->outbound));
}
