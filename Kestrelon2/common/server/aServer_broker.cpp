// The server's broker: the one task between the clients and the module. Reads the clients'
// requests from the front end, refuses what must not reach the module, pools byte-array
// sets, stamps each request with an id and the time its client stops waiting, and serves
// the requests one at a time on the direct link itself; the reply goes to the client whose
// request it answers, and only while that client still waits. While it waits for the
// module it keeps taking the other inputs, so arrivals are stamped when they come. Fans
// stream batches out to the subscribers, each getting the records of its own
// subscriptions. On loopback only connections of this user (or root) are served: what
// another user's connection sends is dropped. A client's subscriptions, pools and requests
// go with its connection.
#include "aServerInternal.h"

#include "aTime.h"
#include "zSysInterruptHandler.h"

#include <algorithm>
#include <deque>
#include <stdlib.h>

namespace {

constexpr uint8_t kChunkOverhead = 4;    // command, option, specifier, sequence
constexpr uint64_t kSweepEveryMs = 1000; // clients' connections are checked this often
const char* const kEventDisconnected = "DISCONNECTED";

constexpr size_t kMaxPending = 1000; // requests received and not yet served

struct Pending {
    uint32_t id;
    std::string client;
    uint64_t deadline; // the reply is forwarded only before deadline + margin
    std::vector<aPacketPtr> packets;
};

struct Broker {
    explicit Broker(aServerBrokerContext* c, zsock_t* p)
        : context(c), pipe(p), clients(c->sameUserOnly)
    {
    }
    aServerBrokerContext* context;
    zsock_t* pipe;
    std::deque<Pending> pending; // oldest first
    aServerClients clients;
    aServerPools pools;
    uint32_t nextId = 0;
    uint64_t sweptAt = 0;
    bool run = true;
    const std::string* serving = nullptr; // the client of the request on the link, if any
    bool servingGone = false;             // ... which has gone or been forgotten meanwhile
};

// One message part read off a socket, with its metadata.
struct Part {
    zmq_msg_t msg;
    Part() { zmq_msg_init(&msg); }
    ~Part() { zmq_msg_close(&msg); }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    const uint8_t* data() { return static_cast<const uint8_t*>(zmq_msg_data(&msg)); }
    size_t size() { return zmq_msg_size(&msg); }
};

bool sSendTo(zsock_t* frontend, const std::string& client, const void* data, size_t size)
{
    return aServer_SendFrame(frontend, client.data(), client.size(), true) &&
           aServer_SendFrame(frontend, data, size, false);
}

void sPublishFigures(Broker& b)
{
    b.context->clients = b.clients.count();
    b.context->subscribers = b.clients.subscriberCount();
    b.context->pools = b.pools.count();
}

// Drops what the broker holds for clients that have gone.
void sForget(Broker& b, const std::vector<std::string>& gone)
{
    for (const std::string& client : gone) {
        b.pools.dropClient(client);
        b.pending.erase(std::remove_if(b.pending.begin(), b.pending.end(),
                                       [&](const Pending& p) { return p.client == client; }),
                        b.pending.end());
        if (b.serving && *b.serving == client) b.servingGone = true;
    }
    if (!gone.empty())
        aServer_Log("%zu client(s) gone; their streams and sets dropped\n", gone.size());
}

// How long the client waits for the reply to this request: longer after a large set.
uint64_t sClientWaitMs(const std::vector<aPacketPtr>& packets)
{
    size_t payload = 0;
    if (packets.size() > 1)
        for (const auto& p : packets) payload += p->dataSize - kChunkOverhead;
    return payload > aSERVER_CLIENT_LONG_BYTES ? aSERVER_CLIENT_LONG_MS : aSERVER_CLIENT_REPLY_MS;
}

// Queues packets (one request) to be served, stamped with the time its client stops
// waiting.
void sQueue(Broker& b, const std::string& client, std::vector<aPacketPtr> packets)
{
    if (b.pending.size() >= kMaxPending) {
        aServer_Log("too many requests waiting; request dropped\n");
        return;
    }
    if (++b.nextId == 0) ++b.nextId;
    const uint64_t deadline = aTime_GetMSTicks() + sClientWaitMs(packets) - aSERVER_REPLY_MARGIN_MS;
    b.pending.push_back({b.nextId, client, deadline, std::move(packets)});
}

// Reads one whole message of the front end: identity, content and the count of parts. The
// content's source descriptor names the connection it came on.
bool sReceiveClient(void* frontend, Part* identity, Part* content, size_t* parts)
{
    *parts = 0;
    if (zmq_msg_recv(&identity->msg, frontend, ZMQ_DONTWAIT) < 0) return false;
    *parts = 1;
    bool more = zmq_msg_more(&identity->msg) != 0;
    if (more && zmq_msg_recv(&content->msg, frontend, ZMQ_DONTWAIT) >= 0) {
        *parts = 2;
        more = zmq_msg_more(&content->msg) != 0;
    }
    while (more) {
        Part extra;
        if (zmq_msg_recv(&extra.msg, frontend, ZMQ_DONTWAIT) < 0) break;
        ++*parts;
        more = zmq_msg_more(&extra.msg) != 0;
    }
    return true;
}

void sOnClient(Broker& b)
{
    Part identity, content;
    size_t parts = 0;
    if (!sReceiveClient(zsock_resolve(b.context->frontend), &identity, &content, &parts)) return;
    if (parts != 2) {
        aServer_Log("client message of %zu frames dropped\n", parts);
        return;
    }
    const std::string client(reinterpret_cast<const char*>(identity.data()), identity.size());
    const int fd = zmq_msg_get(&content.msg, ZMQ_SRCFD);
    if (!b.clients.admit(client, fd, zmq_msg_gets(&content.msg, "Peer-Address"))) return;
    aPacketPtr packet(aServer_FrameToPacket(content.data(), content.size()));
    if (!packet) {
        aServer_Log("Bad content packet: dSize: %d\n", int(content.size()));
    } else if (aServer_IsForceRoute(packet.get())) {
        aServer_Log("force-route packet from a client refused\n");
    } else {
        b.clients.onStreamControl(client, packet.get());
        std::vector<std::vector<uint8_t>> frames;
        std::vector<aPacketPtr> packets;
        switch (b.pools.offer(client, packet.get(), &frames, aTime_GetMSTicks())) {
        case aServerPools::Offer::Taken:
            break;
        case aServerPools::Offer::NotTaken:
            packets.push_back(std::move(packet));
            sQueue(b, client, std::move(packets));
            break;
        case aServerPools::Offer::Complete:
            for (const auto& f : frames) {
                packets.emplace_back(aServer_FrameToPacket(f.data(), f.size()));
                if (!packets.back()) return;
            }
            sQueue(b, client, std::move(packets));
            break;
        }
    }
}

// A connection event of the front end: a connection that ended takes its clients along.
void sOnMonitor(Broker& b)
{
    zmsg_t* event = zmsg_recv(b.context->monitor);
    char* name = event ? zmsg_popstr(event) : nullptr;
    char* value = event ? zmsg_popstr(event) : nullptr;
    if (name && value && streq(name, kEventDisconnected)) {
        std::vector<std::string> gone;
        b.clients.departed(atoi(value), &gone);
        sForget(b, gone);
    }
    zstr_free(&name);
    zstr_free(&value);
    zmsg_destroy(&event);
}

void sOnStreams(Broker& b)
{
    zframe_t* batch = zframe_recv(b.context->streams);
    if (!batch) return;
    if (aServer_IsBatchFrame(zframe_data(batch), zframe_size(batch))) {
        b.clients.fanOut(zframe_data(batch), zframe_size(batch),
                         [&](const std::string& client, const uint8_t* data, size_t size) {
                             if (sSendTo(b.context->frontend, client, data, size))
                                 ++b.context->batchesSent;
                         });
    }
    zframe_destroy(&batch);
}

// Reads every message waiting on the pipe; false when the task is to end.
bool sOnPipe(Broker& b)
{
    while (zsock_events(b.pipe) & ZMQ_POLLIN) {
        char* text = zstr_recv(b.pipe);
        const bool flush = text && streq(text, aSERVER_BROKER_FLUSH);
        zstr_free(&text);
        if (!flush) return false;
        b.pending.clear();
        if (b.serving) b.servingGone = true;
    }
    return true;
}

// Forgets requests whose client stopped waiting long ago, pools that stalled and, now and
// then, clients whose connection is gone.
void sPurge(Broker& b)
{
    const uint64_t now = aTime_GetMSTicks();
    b.pending.erase(
        std::remove_if(b.pending.begin(), b.pending.end(),
                       [&](const Pending& p) { return now > p.deadline + aSERVER_CLIENT_LONG_MS; }),
        b.pending.end());
    b.pools.age(now);
    if (now - b.sweptAt >= kSweepEveryMs) {
        b.sweptAt = now;
        std::vector<std::string> gone;
        b.clients.sweep(&gone);
        sForget(b, gone);
    }
    sPublishFigures(b);
}

bool sReadable(zsock_t* socket)
{
    return (zsock_events(socket) & ZMQ_POLLIN) != 0;
}

// One message from each ready input, so no source starves the others; false when the task
// is to end.
bool sTakeInputs(Broker& b)
{
    aServerBrokerContext* c = b.context;
    zSysInterruptHandler_process();
    if (sReadable(b.pipe) && !sOnPipe(b)) return false;
    if (sReadable(c->streams)) sOnStreams(b);
    if (sReadable(c->frontend)) sOnClient(b);
    if (sReadable(zactor_sock(c->monitor))) sOnMonitor(b);
    return true;
}

bool sBetweenSlices(void* reference)
{
    Broker& b = *static_cast<Broker*>(reference);
    b.run = b.run && sTakeInputs(b);
    if (b.run) sPurge(b);
    return b.run;
}

// Serves the oldest waiting request and sends its reply to its client, while that client
// still waits.
void sServeNext(Broker& b)
{
    Pending p = std::move(b.pending.front());
    b.pending.pop_front();
    b.serving = &p.client;
    b.servingGone = false;
    std::vector<aPacketPtr> replies;
    const aServerServed served = aServer_ServeRequest(b.context->link, p.id, p.packets, p.deadline,
                                                      {sBetweenSlices, &b}, &replies);
    b.serving = nullptr;
    if (served != aServerServed::Replied || b.servingGone) return;
    if (aTime_GetMSTicks() >= p.deadline + aSERVER_REPLY_MARGIN_MS) {
        aServer_Log("reply for request %u, whose client no longer waits, dropped\n", p.id);
        return;
    }
    uint8_t frame[aSERVER_PACKET_FRAME_MAX];
    for (const aPacketPtr& r : replies) {
        const size_t size = aServer_PacketToFrame(r.get(), frame, sizeof frame);
        if (!size || !sSendTo(b.context->frontend, p.client, frame, size)) {
            aServer_Log("reply for request %u lost\n", p.id);
            return;
        }
    }
}

} // namespace

void aServer_BrokerTask(zsock_t* pipe, void* argument)
{
    Broker b(static_cast<aServerBrokerContext*>(argument), pipe);
    zsock_signal(pipe, 0);
    aServerBrokerContext* c = b.context;
    zpoller_t* poller = aServer_NewPoller(pipe);
    b.run = poller && zpoller_add(poller, c->streams) == 0 &&
            zpoller_add(poller, c->frontend) == 0 && zpoller_add(poller, c->monitor) == 0;
    while (b.run) {
        // With requests waiting, only look at what is ready; else sleep until something is.
        if (b.pending.empty()) zpoller_wait(poller, aSERVER_TASK_WAIT_MS);
        b.run = sTakeInputs(b);
        if (b.run && !b.pending.empty()) sServeNext(b);
        sPurge(b);
    }
    zpoller_destroy(&poller);
    aServer_FinishTask(c);
}
