// The server's broker task: reads the clients' requests from the front end, refuses what
// must not reach the module, pools byte-array sets, stamps each request with an id and the
// time its client stops waiting and hands it to the request task; routes the request
// task's replies to the client whose request they answer (by id, and only while it still
// waits); fans stream batches out to the subscribers, each getting the records of its own
// subscriptions. On loopback only connections of this user (or root) are served: what
// another user's connection sends is dropped. A client's subscriptions, pools and waits go
// with its connection.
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

struct Waiting {
    uint32_t id;
    std::string client;
    uint64_t deadline; // the reply is forwarded only before deadline + margin
    int expected;      // reply frames announced and not yet forwarded; -1: none announced
};

struct Broker {
    explicit Broker(aServerBrokerContext* c) : context(c), clients(c->sameUserOnly) {}
    aServerBrokerContext* context;
    std::deque<Waiting> waiting; // oldest first
    aServerClients clients;
    aServerPools pools;
    uint32_t nextId = 0;
    uint64_t sweptAt = 0;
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
        b.waiting.erase(std::remove_if(b.waiting.begin(), b.waiting.end(),
                                       [&](const Waiting& w) { return w.client == client; }),
                        b.waiting.end());
    }
    if (!gone.empty())
        aServer_Log("%zu client(s) gone; their streams and sets dropped\n", gone.size());
}

// How long the client waits for the reply to this request: longer after a large set.
uint64_t sClientWaitMs(const std::vector<std::vector<uint8_t>>& frames)
{
    size_t payload = 0;
    if (frames.size() > 1)
        for (const auto& f : frames) payload += f.size() - aPACKET_HEADER_SIZE - kChunkOverhead;
    return payload > aSERVER_CLIENT_LONG_BYTES ? aSERVER_CLIENT_LONG_MS : aSERVER_CLIENT_REPLY_MS;
}

// Hands frames (one request) to the request task; the client waits for a reply only when
// the last packet expects one.
void sForward(Broker& b, const std::string& client, const std::vector<std::vector<uint8_t>>& frames,
              bool expectsReply)
{
    if (++b.nextId == 0) ++b.nextId;
    const uint64_t deadline = aTime_GetMSTicks() + sClientWaitMs(frames) - aSERVER_REPLY_MARGIN_MS;
    uint8_t header[aSERVER_REQUEST_HEADER_SIZE];
    aServer_EncodeRequestHeader(b.nextId, deadline, header);
    bool sent = aServer_SendFrame(b.context->requests, header, sizeof header, true);
    for (size_t i = 0; sent && i < frames.size(); ++i)
        sent = aServer_SendFrame(b.context->requests, frames[i].data(), frames[i].size(),
                                 i + 1 < frames.size());
    if (!sent) {
        aServer_Log("request task busy; request dropped\n");
        return;
    }
    if (expectsReply) b.waiting.push_back({b.nextId, client, deadline, -1});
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
    aPacket* packet = aServer_FrameToPacket(content.data(), content.size());
    if (!packet) {
        aServer_Log("Bad content packet: dSize: %d\n", int(content.size()));
    } else if (aServer_IsForceRoute(packet)) {
        aServer_Log("force-route packet from a client refused\n");
    } else {
        b.clients.onStreamControl(client, packet);
        std::vector<std::vector<uint8_t>> frames;
        switch (b.pools.offer(client, packet, &frames, aTime_GetMSTicks())) {
        case aServerPools::Offer::Taken:
            break;
        case aServerPools::Offer::NotTaken:
            frames.emplace_back(content.data(), content.data() + content.size());
            // fall through
        case aServerPools::Offer::Complete:
            sForward(b, client, frames, aServer_ExpectsReply(packet));
            break;
        }
    }
    aPacket_Destroy(&packet);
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

void sOnRequestTask(Broker& b)
{
    zmsg_t* msg = zmsg_recv(b.context->requests);
    if (!msg) return;
    zframe_t* tag = zmsg_size(msg) == 2 ? zmsg_first(msg) : nullptr;
    zframe_t* body = tag ? zmsg_next(msg) : nullptr;
    aServerTaskMessage m{};
    if (!tag || !aServer_ReadTaskMessage(zframe_data(tag), zframe_size(tag), zframe_data(body),
                                         zframe_size(body), &m)) {
        aServer_Log("malformed message from the request task dropped\n");
        zmsg_destroy(&msg);
        return;
    }
    auto w = std::find_if(b.waiting.begin(), b.waiting.end(),
                          [&](const Waiting& x) { return x.id == m.id; });
    if (w == b.waiting.end()) {
        aServer_Log("reply for request %u, whose client no longer waits, dropped\n", m.id);
    } else if (m.kind == aSERVER_TAG_COMMAND) {
        if (m.command == SERVER_CMD_INCOMING_PACKETS && m.count > 0)
            w->expected = m.count;
        else
            b.waiting.erase(w);
    } else {
        if (aTime_GetMSTicks() < w->deadline + aSERVER_REPLY_MARGIN_MS)
            sSendTo(b.context->frontend, w->client, zframe_data(body), zframe_size(body));
        if (w->expected <= 0) aServer_Log("Error, sending more packets then expected\n");
        if (w->expected > 0 && --w->expected == 0) b.waiting.erase(w);
    }
    zmsg_destroy(&msg);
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

// True when the task is to end.
bool sOnPipe(Broker& b, zsock_t* pipe)
{
    char* text = zstr_recv(pipe);
    const bool flush = text && streq(text, aSERVER_BROKER_FLUSH);
    zstr_free(&text);
    if (flush) b.waiting.clear();
    return !flush;
}

// Forgets clients whose wait ended long ago (their reply was lost on the way), pools that
// stalled and, now and then, clients whose connection is gone.
void sPurge(Broker& b)
{
    const uint64_t now = aTime_GetMSTicks();
    b.waiting.erase(
        std::remove_if(b.waiting.begin(), b.waiting.end(),
                       [&](const Waiting& w) { return now > w.deadline + aSERVER_CLIENT_LONG_MS; }),
        b.waiting.end());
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

} // namespace

void aServer_BrokerTask(zsock_t* pipe, void* argument)
{
    Broker b(static_cast<aServerBrokerContext*>(argument));
    zsock_signal(pipe, 0);
    aServerBrokerContext* c = b.context;
    zpoller_t* poller = aServer_NewPoller(pipe);
    bool run = poller && zpoller_add(poller, c->requests) == 0 &&
               zpoller_add(poller, c->streams) == 0 && zpoller_add(poller, c->frontend) == 0 &&
               zpoller_add(poller, c->monitor) == 0;
    while (run) {
        zpoller_wait(poller, aSERVER_TASK_WAIT_MS);
        zSysInterruptHandler_process();
        // One message from each ready socket per round, so no source starves the others.
        if (sReadable(pipe)) run = !sOnPipe(b, pipe);
        if (run && sReadable(c->requests)) sOnRequestTask(b);
        if (run && sReadable(c->streams)) sOnStreams(b);
        if (run && sReadable(c->frontend)) sOnClient(b);
        if (run && sReadable(zactor_sock(c->monitor))) sOnMonitor(b);
        sPurge(b);
    }
    zpoller_destroy(&poller);
    aServer_FinishTask(c);
}
