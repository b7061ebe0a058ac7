// Packets in and out of a link, its status, the user filter and pooling. Queue numbers are
// copied under the table lock and used after it: a queue that is gone is simply not found.
#include "aLinkManagerInternal.h"

#include "aTime.h"

namespace {

constexpr uint64_t kAwaitSliceMs = 100; // an await looks at the link's status this often

struct Queues {
    bool found = false;
    aPacketFifoHandle inbound = aPACKETFIFO_NONE;
    aPacketFifoHandle outbound = aPACKETFIFO_NONE;
    bool runningInStep = false;
};

Queues sQueues(aLinkRef identifier)
{
    Queues q;
    if (aLinkTable_Lock() != aErrNone) return q;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (e && e->link && e->link->check == aLINK_CHECK) {
        q.found = true;
        q.inbound = e->link->inbound;
        q.outbound = e->link->outbound;
        q.runningInStep = e->link->running && e->link->status == kLinkStatusRunning;
    }
    aLinkTable_Unlock();
    return q;
}

} // namespace

uint32_t aLink_GetStatus(aLinkRef identifier)
{
    uint32_t status = kLinkStatusNoStream;
    if (aLinkTable_Lock() != aErrNone) return status;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (e && e->link && e->link->check == aLINK_CHECK) status = e->link->status;
    aLinkTable_Unlock();
    return status;
}

aErr aLink_PutPacket(aLinkRef identifier, const aPacket* packet)
{
    if (!packet) return aErrParam;
    aLinkPin pin;
    if (!aLink_PinInternal(identifier, &pin)) return aErrParam;
    const aErr result = aLink_SendInternal(pin.link, pin.outbound, packet);
    aLink_UnpinInternal(&pin);
    return result;
}

aPacket* aLink_GetPacket(aLinkRef identifier)
{
    const Queues q = sQueues(identifier);
    return q.found ? aPacketFifo_Get(q.inbound) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef identifier, uint64_t timeoutMs)
{
    const Queues q = sQueues(identifier);
    return q.found ? aPacketFifo_Await(q.inbound, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef identifier, aPacketFilter filter, void* reference)
{
    const Queues q = sQueues(identifier);
    return q.found ? aPacketFifo_GetFirst(q.inbound, filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef identifier, aPacketFilter filter, void* reference,
                          uint64_t timeoutMs)
{
    const uint64_t start = aTime_GetMSTicks();
    aPacket* found = nullptr;
    for (;;) {
        const Queues q = sQueues(identifier);
        if (!q.runningInStep) break;
        const uint64_t elapsed = aTime_GetMSTicks() - start;
        if (elapsed >= timeoutMs) break;
        const uint64_t remaining = timeoutMs - elapsed;
        found = aPacketFifo_AwaitFirst(q.inbound, filter, reference,
                                       remaining < kAwaitSliceMs ? remaining : kAwaitSliceMs);
        if (found) break;
    }
    return found;
}

size_t aLink_DrainPackets(aLinkRef identifier, aPacketFilter filter, void* reference)
{
    const Queues q = sQueues(identifier);
    return q.found ? aPacketFifo_DrainPackets(q.inbound, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef identifier, aPacketFilter filter, void* reference)
{
    if (aLinkTable_Lock() != aErrNone) return aErrResource;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    aErr result = aErrParam;
    if (e && e->link && e->link->check == aLINK_CHECK) {
        result = aMutex_Lock(e->link->filterMutex);
        if (result == aErrNone) {
            e->link->userFilter = filter;
            e->link->userFilterReference = filter ? reference : nullptr;
            aMutex_Unlock(e->link->filterMutex);
        }
    }
    aLinkTable_Unlock();
    return result;
}

aErr aLink_EnablePooledPackets(aLinkRef identifier, bool enabled)
{
    aLinkRecord* link = aLinkTable_Record(identifier);
    if (!link) return aErrParam;
    link->pooled = enabled;
    return aErrNone;
}
