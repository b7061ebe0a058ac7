// The link server record: creation, start (sockets, discovery, tasks, the stream filter),
// stop and destruction, and the settings the link engine hands it after start.
#include "aServer_ZeroMQ.h"

#include "aDiscoveryResponder.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"
#include "aSocketOwner.h"
#include "zActorStop.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <new>

namespace {

constexpr int kFrontendMaxMessage = 256; // larger client messages end their connection

} // namespace

struct aServer {
    uint32_t check = aSERVER_CHECK;
    std::mutex lock; // the owner's calls: settings, the broker's pipe, start and stop
    aLinkRef link = 0;
    linkType advertised = INVALID;
    uint32_t serial = 0;
    uint8_t model = 0;
    uint8_t moduleAddress = 0;
    bool localOnly = true;
    uint32_t networkInterface = 0;
    uint32_t hostAddress = 0; // where the front end serves and what discovery advertises
    uint16_t port = 0;
    bool started = false;
    bool leaked = false; // a task did not end: its sockets and this record stay allocated
    aDiscoveryResponder* responder = nullptr;
    aServerBrokerContext broker;
    aServerBatch batch;
    zactor_t* brokerTask = nullptr;
};

namespace {

bool sValid(const aServer* s)
{
    return s && s->check == aSERVER_CHECK;
}

// The spec discovery advertises; the caller holds the lock.
void sPublishSpecLocked(aServer* s)
{
    if (!s->responder) return;
    linkSpec spec{};
    spec.type = s->advertised;
    spec.serial_num = s->serial;
    spec.module = s->moduleAddress;
    spec.model = s->model;
    spec.ip_address = s->hostAddress;
    spec.ip_port = s->port;
    aDiscoveryResponder_SetSpec(s->responder, &spec);
}

// Stops the tasks and releases the sockets of those that ended; the caller holds the lock.
void sDeinitLocked(aServer* s)
{
    aLink_InstallUserPacketFilter(s->link, nullptr, nullptr);
    const bool brokerEnded = aServer_StopTask(&s->brokerTask, &s->broker);
    aDiscoveryResponder_Destroy(&s->responder);
    aServer_CloseSocket(&s->batch.producer); // the filter that used it is gone
    if (brokerEnded) {
        zActor_destroyWithin(&s->broker.monitor, aSERVER_TASK_STOP_MS);
        aServer_CloseSocket(&s->broker.frontend);
        aServer_CloseSocket(&s->broker.streams);
    }
    s->leaked = s->leaked || !brokerEnded;
    s->started = false;
}

// Sets everything up; the caller holds the lock and undoes a failure with sDeinitLocked.
bool sInitLocked(aServer* s)
{
    const std::string streamPair = aServer_PrivateEndpoint("server-streams");
    s->broker.frontend = zsock_new(ZMQ_ROUTER);
    s->broker.streams = aServer_NewPairEnd(streamPair, true);
    s->batch.producer = aServer_NewPairEnd(streamPair, false);
    if (!s->broker.frontend || !s->broker.streams || !s->batch.producer) return false;
    zsock_set_linger(s->broker.frontend, 0);
    zsock_set_maxmsgsize(s->broker.frontend, kFrontendMaxMessage);
    // Connections that end tell the broker, so their clients' subscriptions go with them.
    s->broker.monitor = zactor_new(zmonitor, s->broker.frontend);
    if (!s->broker.monitor) return false;
    zsock_set_rcvtimeo(s->broker.monitor, aSERVER_TASK_STOP_MS);
    zstr_sendx(s->broker.monitor, "LISTEN", "DISCONNECTED", nullptr);
    zstr_send(s->broker.monitor, "START");
    if (zsock_wait(s->broker.monitor) < 0) return false;

    s->responder = aDiscoveryResponder_Create(s->networkInterface, s->localOnly, &s->hostAddress);
    if (!s->responder) return false;
    // Never every interface: loopback when local-only, else only the one discovery serves.
    if (s->localOnly || s->hostAddress == 0) s->hostAddress = htonl(INADDR_LOOPBACK);
    // Whoever can reach a loopback front end is a process of this host: serve only ours.
    s->broker.sameUserOnly = aSocketOwner_IsLoopback(s->hostAddress);
    char host[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &s->hostAddress, host, sizeof host)) return false;
    const int port = zsock_bind(s->broker.frontend, "tcp://%s:*", host);
    if (port <= 0 || port > 0xFFFF) return false;
    s->port = uint16_t(port);
    if (!s->broker.sameUserOnly)
        aServer_Log("serving the network on %s:%d: every host that reaches this address may "
                    "send packets to the module and read its streams\n",
                    host, port);

    s->broker.link = s->link;
    s->brokerTask = aServer_StartTask(aServer_BrokerTask, &s->broker);
    if (!s->brokerTask) return false;
    if (aLink_InstallUserPacketFilter(s->link, aServer_StreamingPacketFilter, &s->batch) !=
        aErrNone)
        return false;
    aLink_DrainPackets(s->link, aPacketFifo_AcceptAll, nullptr);
    sPublishSpecLocked(s);
    return true;
}

} // namespace

aServer* aServer_Create(aLinkRef directLink, uint32_t networkInterface, bool localOnly)
{
    linkType kind = INVALID;
    uint32_t serial = 0;
    {
        const aLinkHold hold(directLink);
        if (!hold) return nullptr;
        kind = hold.entry().kind;
        serial = hold.entry().key0;
    }
    const linkType advertised = kind == USB      ? NODARA_USB
                                : kind == TCPIP  ? NODARA_TCPIP
                                : kind == SERIAL ? NODARA_SERIAL
                                                 : INVALID;
    if (advertised == INVALID) return nullptr;
    aServer* s = new (std::nothrow) aServer();
    if (!s) return nullptr;
    s->link = directLink;
    s->advertised = advertised;
    s->serial = serial;
    s->localOnly = localOnly;
    s->networkInterface = networkInterface ? networkInterface : htonl(INADDR_LOOPBACK);
    return s;
}

aErr aServer_Start(aServer* server)
{
    if (!sValid(server)) return aErrParam;
    std::lock_guard<std::mutex> guard(server->lock);
    if (server->started || server->leaked) return aErrBusy;
    server->started = true;
    if (!sInitLocked(server)) {
        aServer_Log("Could not find open port\n");
        sDeinitLocked(server);
        server->port = 0;
        return aErrResource;
    }
    return aErrNone;
}

aErr aServer_Destroy(aServer** server)
{
    if (!server || !sValid(*server)) return aErrParam;
    aServer* s = *server;
    *server = nullptr;
    bool leaked = false;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->started) sDeinitLocked(s);
        leaked = s->leaked;
        s->check = aCHECK_DEAD;
    }
    if (!leaked) delete s; // else a task still runs with parts of it
    return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port)
{
    if (!sValid(server) || !port) return aErrParam;
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* address)
{
    if (!sValid(server) || !address) return aErrParam;
    *address = server->hostAddress;
    return aErrNone;
}

aErr aServer_GetStats(aServer* server, aServerStats* stats)
{
    if (!sValid(server) || !stats) return aErrParam;
    stats->clients = server->broker.clients.load();
    stats->subscribers = server->broker.subscribers.load();
    stats->pools = server->broker.pools.load();
    stats->batchesSent = server->broker.batchesSent.load();
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address)
{
    if (!sValid(server)) return aErrParam;
    std::lock_guard<std::mutex> guard(server->lock);
    server->moduleAddress = address;
    sPublishSpecLocked(server);
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model)
{
    if (!sValid(server)) return aErrParam;
    std::lock_guard<std::mutex> guard(server->lock);
    server->model = model;
    sPublishSpecLocked(server);
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server)
{
    if (!sValid(server)) return aErrParam;
    std::lock_guard<std::mutex> guard(server->lock);
    if (!server->started || !server->brokerTask) return aErrNotReady;
    return zstr_send(server->brokerTask, aSERVER_BROKER_FLUSH) == 0 ? aErrNone : aErrResource;
}
