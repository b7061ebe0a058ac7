// The link server's client stream: a DEALER to the server, owned by a relay task, and two
// private pairs to the link's reader and writer. The relay also watches the connection and
// tells the reader when it goes down or comes back, so a link whose server is gone stops
// counting as running instead of waiting forever. A server on loopback is used only when
// its listening socket belongs to this user or root, checked before connecting and again
// each time the connection comes up (a server that went may be replaced by anyone's).
#include "aStream_ZeroMQClient.h"

#include "aServerInternal.h"
#include "aSocketOwner.h"
#include "aTime.h"
#include "zActorStop.h"
#include "zSysInterruptHandler.h"

#include <arpa/inet.h>
#include <errno.h>

#include <new>

namespace {

constexpr int kHandOverTries = 100;       // sends to a full pair are retried this often,
constexpr uint64_t kHandOverPauseMs = 1;  // this long apart
constexpr int kHeartbeatMs = 1000;        // the connection is checked this often
constexpr int kHeartbeatTimeoutMs = 3000; // and dropped after this long without answer
constexpr uint8_t kStateUp = 'U';
constexpr uint8_t kStateDown = 'D';
// Connection events of the server socket: up once the server has accepted the handshake.
const char* const kEventUp = "HANDSHAKE_SUCCEEDED";
const char* const kEventDown = "DISCONNECTED";

struct Relay : aServerTaskBase {
    zsock_t* server = nullptr;   // DEALER connected to the server
    zactor_t* monitor = nullptr; // connection events of server
    zsock_t* outgoing = nullptr; // what write sends, to the server
    zsock_t* incoming = nullptr; // what the server sent, to get
    bool up = false;             // relay only: the server has accepted the connection
    uint32_t address = 0;        // the server's, IPv4 network byte order
    uint16_t port = 0;
};

// Whether the server at address:port may be used: anywhere off this host (nothing to
// check), or a listener of this user or root.
bool sTrustedServer(uint32_t address, uint16_t port)
{
    if (!aSocketOwner_IsLoopback(address)) return true;
    uint32_t uid = 0;
    if (aSocketOwner_TcpListener(address, port, &uid) && aSocketOwner_IsTrusted(uid)) return true;
    aServer_Log("server on loopback port %u is not this user's; not used\n", unsigned(port));
    return false;
}

struct ClientStream {
    uint32_t check = aSTREAM_CLIENT_CHECK;
    Relay relay;
    zactor_t* task = nullptr;
    zsock_t* writeEnd = nullptr;  // write procedure's end of the outgoing pair
    zsock_t* readEnd = nullptr;   // get procedure's end of the incoming pair
    zpoller_t* poller = nullptr;  // on readEnd
    zframe_t* frame = nullptr;    // reader: frame being handed out
    size_t position = 0;          // reader: next byte of frame
    bool down = false;            // reader: the server connection is down
    aPacket* assembler = nullptr; // writer: packet being gathered
};

ClientStream* sRecord(void* reference)
{
    ClientStream* c = static_cast<ClientStream*>(reference);
    return (c && c->check == aSTREAM_CLIENT_CHECK) ? c : nullptr;
}

// Sends frame (one whole message), retrying while the peer's queue is full.
bool sHandOver(zsock_t* socket, const void* data, size_t size)
{
    for (int i = 0; i < kHandOverTries; ++i) {
        if (aServer_SendFrame(socket, data, size, false)) return true;
        aTime_MSSleep(kHandOverPauseMs);
    }
    return false;
}

// A connection state for the reader: an empty marker frame, then the state byte.
void sTellState(Relay* r, uint8_t state)
{
    if (!aServer_SendFrame(r->incoming, nullptr, 0, true) ||
        !aServer_SendFrame(r->incoming, &state, 1, false))
        aServer_Log("connection state %c not passed on\n", state);
}

void sFromServer(Relay* r)
{
    zmsg_t* msg = zmsg_recv(r->server);
    if (!msg) return;
    zframe_t* frame = zmsg_first(msg);
    if (zmsg_size(msg) != 1 || !aServer_IsBatchFrame(zframe_data(frame), zframe_size(frame))) {
        aServer_Log("malformed frame from the server dropped\n");
    } else if (!sHandOver(r->incoming, zframe_data(frame), zframe_size(frame))) {
        aServer_Log("Client send error Frontend->incomming: %d\n", errno);
    }
    zmsg_destroy(&msg);
}

// Frames for a connection that is down are dropped at once rather than sent late.
void sToServer(Relay* r)
{
    zframe_t* frame = zframe_recv(r->outgoing);
    if (!frame) return;
    if (!r->up || !sHandOver(r->server, zframe_data(frame), zframe_size(frame)))
        aServer_Log("request frame not sent: server not connected\n");
    zframe_destroy(&frame);
}

void sOnEvent(Relay* r)
{
    zmsg_t* event = zmsg_recv(r->monitor);
    char* name = event ? zmsg_popstr(event) : nullptr;
    if (name && (streq(name, kEventUp) || streq(name, kEventDown))) {
        r->up = streq(name, kEventUp) && sTrustedServer(r->address, r->port);
        sTellState(r, r->up ? kStateUp : kStateDown);
    }
    zstr_free(&name);
    zmsg_destroy(&event);
}

bool sReadable(void* socket)
{
    return (zsock_events(socket) & ZMQ_POLLIN) != 0;
}

void sRelayTask(zsock_t* pipe, void* argument)
{
    Relay* r = static_cast<Relay*>(argument);
    zsock_signal(pipe, 0);
    zpoller_t* poller = aServer_NewPoller(pipe);
    bool run = poller && zpoller_add(poller, r->server) == 0 &&
               zpoller_add(poller, r->outgoing) == 0 && zpoller_add(poller, r->monitor) == 0;
    while (run) {
        zpoller_wait(poller, aSERVER_TASK_WAIT_MS);
        zSysInterruptHandler_process();
        if (sReadable(pipe)) run = !aServer_TaskTermRequested(pipe);
        if (run && sReadable(r->server)) sFromServer(r);
        if (run && sReadable(r->outgoing)) sToServer(r);
        if (run && sReadable(r->monitor)) sOnEvent(r);
    }
    zpoller_destroy(&poller);
    aServer_FinishTask(r);
}

// Releases what c holds. False when the relay did not end: then the sockets it uses, and
// c itself, must be left alone.
bool sClose(ClientStream* c)
{
    const bool relayEnded = aServer_StopTask(&c->task, &c->relay);
    if (relayEnded) {
        zActor_destroyWithin(&c->relay.monitor, aSERVER_TASK_STOP_MS);
        aServer_CloseSocket(&c->relay.server);
        aServer_CloseSocket(&c->relay.outgoing);
        aServer_CloseSocket(&c->relay.incoming);
    }
    zpoller_destroy(&c->poller);
    aServer_CloseSocket(&c->writeEnd);
    aServer_CloseSocket(&c->readEnd);
    zframe_destroy(&c->frame);
    if (c->assembler) aPacket_Destroy(&c->assembler);
    return relayEnded;
}

// Waits (bounded) until the relay reports the connection up.
bool sAwaitUp(ClientStream* c)
{
    const uint64_t start = aTime_GetMSTicks();
    for (;;) {
        const uint64_t waited = aTime_GetMSTicks() - start;
        if (waited >= aSTREAM_CLIENT_CONNECT_MS) return false;
        if (!zpoller_wait(c->poller, int(aSTREAM_CLIENT_CONNECT_MS - waited))) continue;
        zmsg_t* msg = zmsg_recv(c->readEnd);
        zframe_t* state = msg && zmsg_size(msg) == 2 ? zmsg_last(msg) : nullptr;
        const bool up = state && zframe_size(state) == 1 && zframe_data(state)[0] == kStateUp;
        zmsg_destroy(&msg);
        if (up) return true;
    }
}

aErr sOpen(ClientStream* c, uint32_t address, uint16_t port)
{
    Relay& r = c->relay;
    const std::string out = aServer_PrivateEndpoint("client-out");
    const std::string in = aServer_PrivateEndpoint("client-in");
    c->assembler = aPacket_Create();
    r.server = zsock_new(ZMQ_DEALER);
    r.outgoing = aServer_NewPairEnd(out, true);
    c->writeEnd = aServer_NewPairEnd(out, false);
    r.incoming = aServer_NewPairEnd(in, true);
    c->readEnd = aServer_NewPairEnd(in, false);
    c->poller = c->readEnd ? aServer_NewPoller(c->readEnd) : nullptr;
    if (!c->assembler || !r.server || !r.outgoing || !c->writeEnd || !r.incoming || !c->readEnd ||
        !c->poller)
        return aErrMemory;
    zsock_set_linger(r.server, 0);
    zsock_set_immediate(r.server, 1); // nothing queues up for a connection that is down
    zsock_set_maxmsgsize(r.server, aSERVER_BATCH_MAX);
    zsock_set_heartbeat_ivl(r.server, kHeartbeatMs);
    zsock_set_heartbeat_timeout(r.server, kHeartbeatTimeoutMs);

    r.monitor = zactor_new(zmonitor, r.server);
    if (!r.monitor) return aErrMemory;
    zsock_set_rcvtimeo(r.monitor, aSERVER_TASK_STOP_MS);
    zstr_sendx(r.monitor, "LISTEN", kEventUp, kEventDown, nullptr);
    zstr_send(r.monitor, "START");
    if (zsock_wait(r.monitor) < 0) return aErrMemory;

    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return aErrConnection;
    r.address = address;
    r.port = port;
    if (!sTrustedServer(address, port)) return aErrConnection;
    if (zsock_connect(r.server, "tcp://%s:%u", text, unsigned(port)) < 0) return aErrConnection;
    c->task = aServer_StartTask(sRelayTask, &r);
    if (!c->task) return aErrMemory;
    return sAwaitUp(c) ? aErrNone : aErrConnection;
}

aErr sGet(uint8_t* byte, void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c || !byte) return aErrParam;
    if (!c->frame) {
        const bool ready = zpoller_wait(c->poller, aSTREAM_IDLE_WAIT_MS) != nullptr;
        zSysInterruptHandler_process();
        zmsg_t* msg = ready ? zmsg_recv(c->readEnd) : nullptr;
        if (msg && zmsg_size(msg) == 2) {
            zframe_t* state = zmsg_last(msg);
            if (zframe_size(state) == 1) c->down = zframe_data(state)[0] == kStateDown;
        } else if (msg && zmsg_size(msg) == 1) {
            c->frame = zmsg_pop(msg);
            c->position = 0;
        }
        zmsg_destroy(&msg);
        if (c->frame && zframe_size(c->frame) == 0) zframe_destroy(&c->frame);
        if (!c->frame) return c->down ? aErrConnection : aErrNotReady;
    }
    *byte = zframe_data(c->frame)[c->position++];
    if (c->position >= zframe_size(c->frame)) zframe_destroy(&c->frame);
    return aErrNone;
}

aErr sWrite(const uint8_t* data, size_t length, void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c || !data) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < length; ++i) {
        if (aPacket_AddByte(c->assembler, data[i]) != aErrNone) {
            aPacket_Reset(c->assembler);
            result = aErrPacket;
            continue;
        }
        if (!aPacket_IsComplete(c->assembler)) continue;
        uint8_t frame[aSERVER_PACKET_FRAME_MAX];
        const size_t size = aServer_PacketToFrame(c->assembler, frame, sizeof frame);
        aPacket_Reset(c->assembler);
        if (!sHandOver(c->writeEnd, frame, size)) result = aErrWrite;
    }
    return result;
}

aErr sPut(const uint8_t* byte, void* reference)
{
    return sWrite(byte, 1, reference);
}

aErr sDelete(void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c) return aErrParam;
    if (!sClose(c)) return aErrBusy; // leaked rather than freed under a running relay
    c->check = aCHECK_DEAD;
    delete c;
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream)
{
    if (!stream) return aErrParam;
    *stream = nullptr;
    ClientStream* c = new (std::nothrow) ClientStream();
    if (!c) return aErrMemory;
    const aErr e = sOpen(c, address, port);
    if (e == aErrNone) *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
    if (!*stream) {
        if (sClose(c)) delete c;
        return e != aErrNone ? e : aErrResource;
    }
    return aErrNone;
}
