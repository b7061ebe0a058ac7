// Serving one request on the direct link, on the broker's thread: drops what the module
// answered late to earlier requests, puts the request's packets on the link and, when the
// module answers it, collects the reply (all chunks of a byte-array reply) until the asking
// client's wait ends. Waits in short slices and lets the broker take its other inputs
// between them, so that neither a stop nor another client's arrival is held up.
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"

#include "aTime.h"

namespace {

constexpr uint64_t kAwaitSliceMs = 10;   // the broker's other inputs wait at most this long
constexpr size_t kMaxReplies = 256;      // chunks of one reply (4096 bytes take 171)
constexpr size_t kOutboundBacklog = 500; // a long set waits for the writer beyond this
constexpr uint64_t kPacePauseMs = 1;

// Lets the link's writer catch up before more packets of a long set go on its queue (the
// queue empties itself when it overflows).
void sPace(aLinkRef link, uint64_t until)
{
    for (;;) {
        size_t queued = 0;
        {
            const aLinkHold hold(link);
            if (!hold) return;
            queued = aPacketFifo_GetLength(hold.outbound());
        }
        if (queued < kOutboundBacklog || aTime_GetMSTicks() >= until) return;
        aTime_MSSleep(kPacePauseMs);
    }
}

// The module's next answer to request, waiting until deadline; other packets that come
// meanwhile (late answers to earlier requests) are dropped. *stop is set when between
// asked to stop meanwhile.
aPacketPtr sAwaitReply(aLinkRef link, const aPacket* request, uint64_t deadline,
                       const aServerBetween& between, bool* stop)
{
    for (;;) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline || aLink_GetStatus(link) == kLinkStatusNoStream) return nullptr;
        const uint64_t slice = deadline - now < kAwaitSliceMs ? deadline - now : kAwaitSliceMs;
        aPacketPtr reply(aLink_AwaitPacket(link, slice));
        if (reply && aServer_IsReplyTo(request, reply.get())) return reply;
        if (reply) aServer_Log("packet that answers no waiting request dropped\n");
        if (!between.call(between.reference)) {
            *stop = true;
            return nullptr;
        }
    }
}

} // namespace

aServerServed aServer_ServeRequest(aLinkRef link, uint32_t id,
                                   const std::vector<aPacketPtr>& packets, uint64_t deadline,
                                   const aServerBetween& between, std::vector<aPacketPtr>* replies)
{
    replies->clear();
    if (packets.empty()) return aServerServed::NoReply;
    const bool expectsReply = aServer_ExpectsReply(packets.back().get());
    if (expectsReply && aTime_GetMSTicks() >= deadline) {
        aServer_Log("request %u waited past its client's time-out; not sent\n", id);
        return aServerServed::NoReply;
    }
    // Whatever is queued now answered an earlier request, too late for its client.
    aLink_DrainPackets(link, aPacketFifo_AcceptAll, nullptr);
    for (const aPacketPtr& p : packets) {
        if (packets.size() > 1) sPace(link, deadline);
        const aErr e = aLink_PutPacket(link, p.get());
        if (e != aErrNone) {
            aServer_Log("Failed to PUT packet: err: %d\n", int(e));
            return aServerServed::NoReply;
        }
    }
    if (!expectsReply) return aServerServed::NoReply;

    bool stop = false;
    while (replies->size() < kMaxReplies) {
        aPacketPtr reply = sAwaitReply(link, packets.back().get(), deadline, between, &stop);
        if (!reply) break;
        const bool more = aServer_IsContinuedChunk(reply.get());
        replies->push_back(std::move(reply));
        if (!more) break;
    }
    if (stop) return aServerServed::Stopped;
    if (replies->empty()) {
        aServer_Log("Failed to AWAIT packet for request %u\n", id);
        return aServerServed::NoReply;
    }
    return aServerServed::Replied;
}
