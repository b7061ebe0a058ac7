// The link server's client stream: a DEALER connected to the server, used directly by the
// link's reader (get) and writer (write) under one lock, so a request and its reply cross
// no thread of this process besides libzmq's own I/O thread. The reader waits outside the
// lock on the socket's notification descriptor, on an eventfd and on the connection's
// monitor; since any call on the socket may take the notification meant for the reader,
// the writer looks at the socket's events after each send and wakes the reader through the
// eventfd when input waits. The monitor tells the reader when the connection goes down or
// comes back, so a link whose server is gone stops counting as running instead of waiting
// forever. A server on loopback is used only when its listening socket belongs to this
// user or root, checked before connecting and again each time the connection comes up (a
// server that went may be replaced by anyone's).
#include "aStream_ZeroMQClient.h"

#include "aServerInternal.h"
#include "aSocketOwner.h"
#include "aTime.h"
#include "zActorStop.h"
#include "zSysInterruptHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace {

constexpr int kHandOverTries = 100;       // sends to a full queue are retried this often,
constexpr uint64_t kHandOverPauseMs = 1;  // this long apart
constexpr int kHeartbeatMs = 1000;        // the connection is checked this often
constexpr int kHeartbeatTimeoutMs = 3000; // and dropped after this long without answer
// Connection events of the server socket: up once the server has accepted the handshake.
const char* const kEventUp = "HANDSHAKE_SUCCEEDED";
const char* const kEventDown = "DISCONNECTED";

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
    std::mutex lock;             // the server socket's, taken by get and write
    zsock_t* server = nullptr;   // DEALER connected to the server
    zactor_t* monitor = nullptr; // connection events of server; the reader's alone
    int wake = -1;               // eventfd: input waits, or a wake was asked for
    uint32_t address = 0;        // the server's, IPv4 network byte order
    uint16_t port = 0;
    bool up = false;              // reader: the server has accepted the connection
    bool down = false;            // reader: the connection went down after it was up
    zframe_t* frame = nullptr;    // reader: frame being handed out
    size_t position = 0;          // reader: next byte of frame
    aPacket* assembler = nullptr; // writer: packet being gathered
};

ClientStream* sRecord(void* reference)
{
    ClientStream* c = static_cast<ClientStream*>(reference);
    return (c && c->check == aSTREAM_CLIENT_CHECK) ? c : nullptr;
}

void sSignal(ClientStream* c)
{
    const uint64_t one = 1;
    if (write(c->wake, &one, sizeof one) < 0 && errno != EAGAIN)
        aServer_Log("reader not woken: %d\n", errno);
}

void sClearSignal(ClientStream* c)
{
    uint64_t count = 0;
    if (read(c->wake, &count, sizeof count) < 0 && errno != EAGAIN)
        aServer_Log("wake-up not cleared: %d\n", errno);
}

// Sends frame (one whole message), retrying while the connection's queue is full; a
// connection that is down takes nothing (the socket queues only for a live one).
bool sSendToServer(ClientStream* c, const void* data, size_t size)
{
    for (int i = 0; i < kHandOverTries; ++i) {
        bool sent = false;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            sent = aServer_SendFrame(c->server, data, size, false);
            // The send may have taken the reader's notification of a reply.
            if (zsock_events(c->server) & ZMQ_POLLIN) sSignal(c);
        }
        if (sent) return true;
        aTime_MSSleep(kHandOverPauseMs);
    }
    return false;
}

// A connection event: the state get reports follows it.
void sOnEvent(ClientStream* c)
{
    zmsg_t* event = zmsg_recv(c->monitor);
    char* name = event ? zmsg_popstr(event) : nullptr;
    if (name && (streq(name, kEventUp) || streq(name, kEventDown))) {
        c->up = streq(name, kEventUp) && sTrustedServer(c->address, c->port);
        c->down = !c->up;
    }
    zstr_free(&name);
    zmsg_destroy(&event);
}

// The next frame the server sent, checked, into c->frame; nothing when none waits.
void sTakeFrame(ClientStream* c)
{
    zmsg_t* msg = nullptr;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (zsock_events(c->server) & ZMQ_POLLIN) msg = zmsg_recv(c->server);
    }
    if (!msg) return;
    zframe_t* frame = zmsg_first(msg);
    if (zmsg_size(msg) != 1 || !aServer_IsBatchFrame(zframe_data(frame), zframe_size(frame))) {
        aServer_Log("malformed frame from the server dropped\n");
    } else {
        c->frame = zmsg_pop(msg);
        c->position = 0;
    }
    zmsg_destroy(&msg);
}

// Waits up to timeoutMs for the server's socket, the eventfd or the monitor.
void sWaitForInput(ClientStream* c, int timeoutMs)
{
    int serverFd = -1, monitorFd = -1;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        serverFd = zsock_fd(c->server);
    }
    monitorFd = zsock_fd(zactor_sock(c->monitor));
    // The descriptors of ZeroMQ sockets signal changes, not readiness: look first.
    if (zsock_events(zactor_sock(c->monitor)) & ZMQ_POLLIN) return;
    struct pollfd fds[] = {{serverFd, POLLIN, 0}, {c->wake, POLLIN, 0}, {monitorFd, POLLIN, 0}};
    if (poll(fds, 3, timeoutMs) > 0 && (fds[1].revents & POLLIN)) sClearSignal(c);
}

// Releases what c holds.
void sClose(ClientStream* c)
{
    zActor_destroyWithin(&c->monitor, aSERVER_TASK_STOP_MS);
    aServer_CloseSocket(&c->server);
    if (c->wake >= 0) close(c->wake);
    c->wake = -1;
    zframe_destroy(&c->frame);
    if (c->assembler) aPacket_Destroy(&c->assembler);
}

// Waits (bounded) until the connection is up.
bool sAwaitUp(ClientStream* c)
{
    const uint64_t start = aTime_GetMSTicks();
    zsock_t* events = zactor_sock(c->monitor);
    while (!c->up) {
        const uint64_t waited = aTime_GetMSTicks() - start;
        if (waited >= aSTREAM_CLIENT_CONNECT_MS) return false;
        zmq_pollitem_t item = {zsock_resolve(events), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, long(aSTREAM_CLIENT_CONNECT_MS - waited)) <= 0) continue;
        sOnEvent(c);
    }
    c->down = false;
    return true;
}

aErr sOpen(ClientStream* c, uint32_t address, uint16_t port)
{
    c->assembler = aPacket_Create();
    c->server = zsock_new(ZMQ_DEALER);
    c->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!c->assembler || !c->server || c->wake < 0) return aErrMemory;
    zsock_set_linger(c->server, 0);
    zsock_set_immediate(c->server, 1); // nothing queues up for a connection that is down
    zsock_set_maxmsgsize(c->server, aSERVER_BATCH_MAX);
    zsock_set_heartbeat_ivl(c->server, kHeartbeatMs);
    zsock_set_heartbeat_timeout(c->server, kHeartbeatTimeoutMs);

    c->monitor = zactor_new(zmonitor, c->server);
    if (!c->monitor) return aErrMemory;
    zsock_set_rcvtimeo(c->monitor, aSERVER_TASK_STOP_MS);
    zstr_sendx(c->monitor, "LISTEN", kEventUp, kEventDown, nullptr);
    zstr_send(c->monitor, "START");
    if (zsock_wait(c->monitor) < 0) return aErrMemory;

    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return aErrConnection;
    c->address = address;
    c->port = port;
    if (!sTrustedServer(address, port)) return aErrConnection;
    if (zsock_connect(c->server, "tcp://%s:%u", text, unsigned(port)) < 0) return aErrConnection;
    return sAwaitUp(c) ? aErrNone : aErrConnection;
}

aErr sGet(uint8_t* byte, void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c || !byte) return aErrParam;
    if (!c->frame) {
        sTakeFrame(c);
        if (!c->frame) {
            sWaitForInput(c, aSTREAM_IDLE_WAIT_MS);
            zSysInterruptHandler_process();
            while (zsock_events(zactor_sock(c->monitor)) & ZMQ_POLLIN) sOnEvent(c);
            sTakeFrame(c);
        }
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
        if (!sSendToServer(c, frame, size)) {
            aServer_Log("request frame not sent: server not connected\n");
            result = aErrWrite;
        }
    }
    return result;
}

aErr sPut(const uint8_t* byte, void* reference)
{
    return sWrite(byte, 1, reference);
}

void sWake(void* reference)
{
    ClientStream* c = sRecord(reference);
    if (c) sSignal(c);
}

aErr sDelete(void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c) return aErrParam;
    sClose(c);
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
    if (*stream) aStream_SetWakeProc(*stream, sWake);
    if (!*stream) {
        sClose(c);
        delete c;
        return e != aErrNone ? e : aErrResource;
    }
    return aErrNone;
}
