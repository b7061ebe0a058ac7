// Packets in and out of a link, its status, the user filter and pooling. Each call holds the
// record only while it uses it; waits run on the inbound queue's number, so that destroying
// the link wakes them instead of waiting for them.
#include "aLinkManagerInternal.h"

#include "aTime.h"

namespace {

constexpr uint64_t kAwaitSliceMs = 100; // an await looks at the link's status this often

// The inbound queue's number, or none for an unknown link (the queue calls then find nothing).
aPacketFifoHandle sInbound(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    return link ? link.inbound() : aPACKETFIFO_NONE;
}

// The inbound queue's number while the link runs in step, else none.
aPacketFifoHandle sInboundInStep(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    const bool inStep = link && link->running && link->status == kLinkStatusRunning;
    return inStep ? link.inbound() : aPACKETFIFO_NONE;
}

} // namespace

uint32_t aLink_GetStatus(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    return link ? uint32_t(link->status) : uint32_t(kLinkStatusNoStream);
}

uint64_t aLink_GetDroppedPackets(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    return link ? aPacketFifo_GetDropped(link.inbound()) : 0;
}

aErr aLink_PutPacket(aLinkRef identifier, const aPacket* packet)
{
    if (!packet) return aErrParam;
    const aLinkHold link(identifier);
    if (!link) return aErrParam;
    return aLink_SendInternal(link.get(), link.outbound(), packet);
}

aPacket* aLink_GetPacket(aLinkRef identifier)
{
    const aPacketFifoHandle inbound = sInbound(identifier);
    return inbound ? aPacketFifo_Get(inbound) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef identifier, uint64_t timeoutMs)
{
    const aPacketFifoHandle inbound = sInbound(identifier);
    return inbound ? aPacketFifo_Await(inbound, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef identifier, aPacketFilter filter, void* reference)
{
    const aPacketFifoHandle inbound = sInbound(identifier);
    return inbound ? aPacketFifo_GetFirst(inbound, filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef identifier, aPacketFilter filter, void* reference,
                          uint64_t timeoutMs)
{
    const uint64_t start = aTime_GetMSTicks();
    aPacket* found = nullptr;
    for (;;) {
        const aPacketFifoHandle inbound = sInboundInStep(identifier);
        if (!inbound) break;
        const uint64_t elapsed = aTime_GetMSTicks() - start;
        if (elapsed >= timeoutMs) break;
        const uint64_t remaining = timeoutMs - elapsed;
        found = aPacketFifo_AwaitFirst(inbound, filter, reference,
                                       remaining < kAwaitSliceMs ? remaining : kAwaitSliceMs);
        if (found) break;
    }
    return found;
}

size_t aLink_DrainPackets(aLinkRef identifier, aPacketFilter filter, void* reference)
{
    const aPacketFifoHandle inbound = sInbound(identifier);
    return inbound ? aPacketFifo_DrainPackets(inbound, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef identifier, aPacketFilter filter, void* reference)
{
    const aLinkHold link(identifier);
    if (!link) return link.failure();
    const aLinkGuard guard(link->filterMutex);
    if (!guard) return guard.error();
    link->userFilter = filter;
    link->userFilterReference = filter ? reference : nullptr;
    return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef identifier, bool enabled)
{
    const aLinkHold link(identifier);
    if (!link) return aErrParam;
    link->pooled = enabled;
    return aErrNone;
}
