// The link's send path. A packet put while the link runs unpooled, with nothing queued and
// nothing being written, is written by the calling thread itself: that saves the hand-over
// to the writer thread (one thread wake-up per request). Everything else goes through the
// outbound queue. The pending count (queued packets plus those the writer holds) decides,
// under sendLock, so a direct write never overtakes a packet put before it.
#include "aLinkManagerInternal.h"

aErr aLink_QueueInternal(aLinkRecord* link, aPacketFifoHandle outbound, const aPacket* packet)
{
    aLinkGuard send(link->sendLock);
    if (!send) return send.error();
    const aErr result = aPacketFifo_Put(outbound, packet);
    if (result == aErrNone) ++link->pending;
    return result;
}

aErr aLink_SendInternal(aLinkRecord* link, aPacketFifoHandle outbound, const aPacket* packet)
{
    aLinkGuard send(link->sendLock);
    if (!send) return send.error();
    aLinkGuard write;
    const bool direct = link->pending == 0 && link->running && link->writerStarted &&
                        !link->pooled && write.tryLock(link->writeLock);
    if (!direct) {
        const aErr result = aPacketFifo_Put(outbound, packet);
        if (result == aErrNone) ++link->pending;
        return result;
    }
    // Holding writeLock: packets put from now on queue up behind this one.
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
    aLinkGuard send(link->sendLock);
    if (send) link->pending = uint32_t(aPacketFifo_GetLength(link->outbound));
}

void aLink_DiscardOutboundInternal(aLinkRecord* link)
{
    aLinkGuard send(link->sendLock);
    if (!send) return;
    for (aPacket* p = aPacketFifo_Get(link->outbound); p; p = aPacketFifo_Get(link->outbound)) {
        aPacket_Destroy(&p);
        if (link->pending > 0) --link->pending;
    }
}
