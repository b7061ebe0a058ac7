// The server's broker task: reads the clients' requests from the front end, refuses what
// must not reach the module, pools byte-array sets, stamps each request with an id and the
// time its client stops waiting and hands it to the request task; routes the request
// task's replies to the client whose request they answer (by id, and only while it still
// waits); fans stream batches out to the subscribers.
#include "aServerInternal.h"

#include "aTime.h"
#include "zSysInterruptHandler.h"

#include <algorithm>
#include <deque>
#include <set>

namespace {

constexpr size_t kMaxKnownClients = 4096; // clients remembered for the connect log
constexpr uint8_t kChunkOverhead = 4;     // command, option, specifier, sequence

struct Waiting {
    uint32_t id;
    std::string client;
    uint64_t deadline; // the reply is forwarded only before deadline + margin
    int expected;      // reply frames announced and not yet forwarded; -1: none announced
};

struct Broker {
    aServerBrokerContext* context;
    std::deque<Waiting> waiting; // oldest first
    std::vector<std::string> subscribers;
    std::set<std::string> known;
    aServerPools pools;
    uint32_t nextId = 0;
};

std::string sBytes(zframe_t* frame)
{
    return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

bool sSendTo(zsock_t* frontend, const std::string& client, const void* data, size_t size)
{
    return aServer_SendFrame(frontend, client.data(), client.size(), true) &&
           aServer_SendFrame(frontend, data, size, false);
}

void sNoteClient(Broker& b, const std::string& client, zframe_t* content)
{
    if (b.known.count(client)) return;
    if (b.known.size() >= kMaxKnownClients) b.known.clear();
    b.known.insert(client);
    const char* address = zframe_meta(content, "Peer-Address");
    aServer_Log("client connected from %s\n", address ? address : "(unknown address)");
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

void sOnClient(Broker& b)
{
    zmsg_t* msg = zmsg_recv(b.context->frontend);
    if (!msg) return;
    if (zmsg_size(msg) != 2) {
        aServer_Log("client message of %zu frames dropped\n", zmsg_size(msg));
        zmsg_destroy(&msg);
        return;
    }
    zframe_t* identity = zmsg_first(msg);
    zframe_t* content = zmsg_next(msg);
    const std::string client = sBytes(identity);
    sNoteClient(b, client, content);
    aPacket* packet = aServer_FrameToPacket(zframe_data(content), zframe_size(content));
    if (!packet) {
        aServer_Log("Bad content packet: dSize: %d\n", int(zframe_size(content)));
    } else if (aServer_IsForceRoute(packet)) {
        aServer_Log("force-route packet from a client refused\n");
    } else {
        if (aServer_IsStreamEnable(packet) &&
            std::find(b.subscribers.begin(), b.subscribers.end(), client) == b.subscribers.end()) {
            b.subscribers.push_back(client);
            aServer_Log("Added stream entry\n");
        }
        std::vector<std::vector<uint8_t>> frames;
        switch (b.pools.offer(client, packet, &frames)) {
        case aServerPools::Offer::Taken:
            break;
        case aServerPools::Offer::NotTaken:
            frames.emplace_back(zframe_data(content), zframe_data(content) + zframe_size(content));
            // fall through
        case aServerPools::Offer::Complete:
            sForward(b, client, frames, aServer_ExpectsReply(packet));
            break;
        }
    }
    aPacket_Destroy(&packet);
    zmsg_destroy(&msg);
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
        for (const std::string& client : b.subscribers)
            sSendTo(b.context->frontend, client, zframe_data(batch), zframe_size(batch));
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

// Forgets clients whose wait ended long ago (their reply was lost on the way).
void sPurge(Broker& b)
{
    const uint64_t now = aTime_GetMSTicks();
    b.waiting.erase(
        std::remove_if(b.waiting.begin(), b.waiting.end(),
                       [&](const Waiting& w) { return now > w.deadline + aSERVER_CLIENT_LONG_MS; }),
        b.waiting.end());
}

bool sReadable(zsock_t* socket)
{
    return (zsock_events(socket) & ZMQ_POLLIN) != 0;
}

} // namespace

void aServer_BrokerTask(zsock_t* pipe, void* argument)
{
    Broker b;
    b.context = static_cast<aServerBrokerContext*>(argument);
    zsock_signal(pipe, 0);
    aServerBrokerContext* c = b.context;
    zpoller_t* poller = aServer_NewPoller(pipe);
    bool run = poller && zpoller_add(poller, c->requests) == 0 &&
               zpoller_add(poller, c->streams) == 0 && zpoller_add(poller, c->frontend) == 0;
    while (run) {
        zpoller_wait(poller, aSERVER_TASK_WAIT_MS);
        zSysInterruptHandler_process();
        // One message from each ready socket per round, so no source starves the others.
        if (sReadable(pipe)) run = !sOnPipe(b, pipe);
        if (run && sReadable(c->requests)) sOnRequestTask(b);
        if (run && sReadable(c->streams)) sOnStreams(b);
        if (run && sReadable(c->frontend)) sOnClient(b);
        sPurge(b);
    }
    zpoller_destroy(&poller);
    aServer_FinishTask(c);
}
