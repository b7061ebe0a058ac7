// The server's request task: the only one that talks to the direct link. Serves one request
// at a time: drops what the module answered late to earlier requests, puts the request's
// packets on the link and, when the module answers it, collects the reply (all chunks of a
// byte-array reply) until the asking client's wait ends, then hands it to the broker tagged
// with the request's id. Waits in short slices so that a stop is never held up.
#include "aLinkManagerInternal.h"
#include "aPacketPtr.h"
#include "aServerInternal.h"

#include "aTime.h"
#include "zSysInterruptHandler.h"

#include <memory>

namespace {

constexpr uint64_t kAwaitSliceMs = 50;   // a stop is noticed within this long
constexpr size_t kMaxReplies = 256;      // chunks of one reply (4096 bytes take 171)
constexpr size_t kOutboundBacklog = 500; // a long set waits for the writer beyond this
constexpr uint64_t kPacePauseMs = 1;

void sSendCommand(aServerRequestContext* c, uint32_t id, uint8_t command, uint16_t count)
{
    uint8_t tag[aSERVER_TAG_SIZE], body[aSERVER_CMD_SIZE];
    aServer_EncodeTag(aSERVER_TAG_COMMAND, id, tag);
    aServer_EncodeCommand(command, count, body);
    if (!aServer_SendFrame(c->requests, tag, sizeof tag, true) ||
        !aServer_SendFrame(c->requests, body, sizeof body, false))
        aServer_Log("command for request %u lost\n", id);
}

void sSendReply(aServerRequestContext* c, uint32_t id, const aPacket* reply)
{
    uint8_t tag[aSERVER_TAG_SIZE], frame[aSERVER_PACKET_FRAME_MAX];
    aServer_EncodeTag(aSERVER_TAG_REPLY, id, tag);
    const size_t size = aServer_PacketToFrame(reply, frame, sizeof frame);
    if (!aServer_SendFrame(c->requests, tag, sizeof tag, true) ||
        !aServer_SendFrame(c->requests, frame, size, false))
        aServer_Log("reply for request %u lost\n", id);
}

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
// meanwhile (late answers to earlier requests) are dropped. *term is set when the task was
// told to end meanwhile.
aPacketPtr sAwaitReply(aServerRequestContext* c, zsock_t* pipe, const aPacket* request,
                       uint64_t deadline, bool* term)
{
    for (;;) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline || aLink_GetStatus(c->link) == kLinkStatusNoStream) return nullptr;
        const uint64_t slice = deadline - now < kAwaitSliceMs ? deadline - now : kAwaitSliceMs;
        aPacketPtr reply(aLink_AwaitPacket(c->link, slice));
        if (reply && aServer_IsReplyTo(request, reply.get())) return reply;
        if (reply) aServer_Log("packet that answers no waiting request dropped\n");
        if (aServer_TaskTermRequested(pipe)) {
            *term = true;
            return nullptr;
        }
    }
}

// Serves one request message. True when the task was told to end meanwhile.
bool sServe(aServerRequestContext* c, zsock_t* pipe)
{
    zmsg_t* msg = zmsg_recv(c->requests);
    if (!msg) return false;
    zframe_t* header = zmsg_first(msg);
    uint32_t id = 0;
    uint64_t deadline = 0;
    std::vector<aPacketPtr> packets;
    bool valid = header && aServer_ReadRequestHeader(zframe_data(header), zframe_size(header), &id,
                                                     &deadline);
    for (zframe_t* f = zmsg_next(msg); valid && f; f = zmsg_next(msg)) {
        packets.emplace_back(aServer_FrameToPacket(zframe_data(f), zframe_size(f)));
        valid = packets.back() != nullptr;
    }
    zmsg_destroy(&msg);
    if (!valid || packets.empty()) {
        aServer_Log("malformed request from the broker dropped\n");
        if (id) sSendCommand(c, id, SERVER_CMD_DROPPED_PACKET, 0);
        return false;
    }
    const bool expectsReply = aServer_ExpectsReply(packets.back().get());
    if (expectsReply && aTime_GetMSTicks() >= deadline) {
        aServer_Log("request %u waited past its client's time-out; not sent\n", id);
        sSendCommand(c, id, SERVER_CMD_DROPPED_PACKET, 0);
        return false;
    }
    // Whatever is queued now answered an earlier request, too late for its client.
    aLink_DrainPackets(c->link, aPacketFifo_AcceptAll, nullptr);
    for (const aPacketPtr& p : packets) {
        if (packets.size() > 1) sPace(c->link, deadline);
        const aErr e = aLink_PutPacket(c->link, p.get());
        if (e != aErrNone) {
            aServer_Log("Failed to PUT packet: err: %d\n", int(e));
            if (expectsReply) sSendCommand(c, id, SERVER_CMD_DROPPED_PACKET, 0);
            return false;
        }
    }
    if (!expectsReply) return false;

    std::vector<aPacketPtr> replies;
    bool term = false;
    while (replies.size() < kMaxReplies) {
        aPacketPtr reply = sAwaitReply(c, pipe, packets.back().get(), deadline, &term);
        if (!reply) break;
        const bool more = aServer_IsContinuedChunk(reply.get());
        replies.push_back(std::move(reply));
        if (!more) break;
    }
    if (term) return true;
    if (replies.empty()) {
        aServer_Log("Failed to AWAIT packet\n");
        sSendCommand(c, id, SERVER_CMD_DROPPED_PACKET, 0);
        return false;
    }
    sSendCommand(c, id, SERVER_CMD_INCOMING_PACKETS, uint16_t(replies.size()));
    for (const aPacketPtr& r : replies) sSendReply(c, id, r.get());
    return false;
}

} // namespace

void aServer_RequestTask(zsock_t* pipe, void* argument)
{
    aServerRequestContext* c = static_cast<aServerRequestContext*>(argument);
    zsock_signal(pipe, 0);
    zpoller_t* poller = aServer_NewPoller(pipe);
    bool run = poller && zpoller_add(poller, c->requests) == 0;
    while (run) {
        void* ready = zpoller_wait(poller, aSERVER_TASK_WAIT_MS);
        zSysInterruptHandler_process();
        if (ready == pipe)
            run = !aServer_TaskTermRequested(pipe);
        else if (ready == c->requests)
            run = !sServe(c, pipe);
    }
    zpoller_destroy(&poller);
    aServer_FinishTask(c);
}
