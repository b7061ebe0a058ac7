// Inside the link server and its client stream: the tasks' contexts, the byte-array pools,
// the stream batch, task start and stop, and the debug log. Not for applications.
#ifndef KESTRELON2_ASERVERINTERNAL_H
#define KESTRELON2_ASERVERINTERNAL_H

#include "aLink.h"
#include "aPacketPtr.h"
#include "aServer_frames.h"

#include <czmq.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

// --- Timing of the broker.
#define aSERVER_TASK_WAIT_MS 1000      // longest single wait of a task loop
#define aSERVER_CLIENT_REPLY_MS 1000   // a client waits this long for a reply
#define aSERVER_CLIENT_LONG_MS 4000    // ... or this long after a set of more than:
#define aSERVER_CLIENT_LONG_BYTES 1000 // bytes
#define aSERVER_REPLY_MARGIN_MS 100    // a reply is forwarded at least this long before then
#define aSERVER_TASK_STOP_MS 2000      // bound of a task's stop

// Debug line (format as printf) to the stream set by aServer_SetLogStream; prefixed
// "NETWORK: ". Any thread.
void aServer_Log(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// --- Tasks (aServer_task.cpp). Every task's context derives from this: the task sets
// finished as its last step, after which it touches nothing shared.
struct aServerTaskBase {
    std::atomic<bool> finished{false};
};

// Starts handler as a czmq actor with context (not NULL); returns once it is ready. NULL
// when it cannot be started.
zactor_t* aServer_StartTask(zactor_fn* handler, aServerTaskBase* context);
// Tells the task to end and waits for it up to aSERVER_TASK_STOP_MS; *task is NULL after.
// True when the task ended: its context and sockets may be freed. False when it did not
// (they must be leaked). True for a NULL task.
bool aServer_StopTask(zactor_t** task, aServerTaskBase* context);
// Marks the task finished; the last step of every task handler.
void aServer_FinishTask(aServerTaskBase* context);
// A poller that keeps waiting after czmq has seen an interrupt (the interrupt is passed
// on by zSysInterruptHandler_process instead). NULL on failure.
zpoller_t* aServer_NewPoller(void* first);

// Closes a socket with no lingering. NULL is harmless.
void aServer_CloseSocket(zsock_t** socket);
// A fresh in-process endpoint named after what, for a pair of DEALERs between two threads
// of this process (nothing outside the process can reach it).
std::string aServer_PrivateEndpoint(const char* what);
// A DEALER bound (bind true) or connected to endpoint, without lingering. NULL on failure.
zsock_t* aServer_NewPairEnd(const std::string& endpoint, bool bind);

// Sends one frame of size bytes without waiting; false when it could not be queued.
bool aServer_SendFrame(zsock_t* socket, const void* data, size_t size, bool more);

// --- Broker (aServer_broker.cpp): the one task between the front end and the direct link.
struct aServerBrokerContext : aServerTaskBase {
    aLinkRef link = 0;           // the direct link, which only the broker talks to
    zsock_t* frontend = nullptr; // ROUTER: clients
    zactor_t* monitor = nullptr; // the front end's connection events (disconnects)
    zsock_t* streams = nullptr;  // DEALER: stream batches from the reader thread
    bool sameUserOnly = true;    // serve only connections of this user or root
    // Figures the broker publishes for whoever watches it.
    std::atomic<size_t> clients{0};
    std::atomic<size_t> subscribers{0};
    std::atomic<size_t> pools{0};
    std::atomic<uint64_t> batchesSent{0}; // batch frames handed to the front end
};
void aServer_BrokerTask(zsock_t* pipe, void* context);
#define aSERVER_BROKER_FLUSH "FLUSH" // pipe message: forget every waiting client

// --- Serving one request on the direct link (aServer_requests.cpp), on the broker's thread.
// between is called between the slices of a wait (at most 10 ms apart) and returns false
// when the serving is to stop (the broker was told to end).
struct aServerBetween {
    bool (*call)(void* reference);
    void* reference;
};
enum class aServerServed {
    Replied, // *replies holds the module's answer, every chunk in order
    NoReply, // nothing to forward: none expected, none in time, or the link refused
    Stopped, // between asked to stop
};
// Puts packets (one packet, or every chunk of a set; not NULL) on link and collects the
// module's answer until deadline (ms ticks). id names the request in the log. replies must
// not be NULL; it is cleared first.
aServerServed aServer_ServeRequest(aLinkRef link, uint32_t id,
                                   const std::vector<aPacketPtr>& packets, uint64_t deadline,
                                   const aServerBetween& between, std::vector<aPacketPtr>* replies);

// --- Stream batching on the direct link's reader thread (aServer_batch.cpp).
struct aServerBatch {
    zsock_t* producer = nullptr; // DEALER to the broker's stream consumer
    uint8_t buffer[aSERVER_BATCH_BUFFER_SIZE];
    uint16_t fill = 0;
    uint64_t startedAt = 0; // when the first record of the batch came
};
// The direct link's user filter; reference is the aServerBatch.
bool aServer_StreamingPacketFilter(const aPacket* packet, void* reference);

// --- Byte-array pools (aServer_pools.cpp), the broker's alone. A pool that has not grown
// for aSERVER_POOL_IDLE_MS is forgotten; a client has at most aSERVER_POOLS_PER_CLIENT.
#define aSERVER_POOL_IDLE_MS 5000
#define aSERVER_POOLS_PER_CLIENT 2
class aServerPools {
public:
    enum class Offer { NotTaken, Taken, Complete };
    // Offers a client's packet at time now (ms ticks). Complete: *set (must not be NULL)
    // receives every chunk of the finished set in order, and the pool is gone.
    Offer offer(const std::string& client, const aPacket* packet,
                std::vector<std::vector<uint8_t>>* set, uint64_t now);
    // Forgets the pools idle since before now - aSERVER_POOL_IDLE_MS.
    void age(uint64_t now);
    // Forgets every pool of client.
    void dropClient(const std::string& client);
    size_t count() const { return pools_.size(); }

private:
    struct Pool {
        std::string client;
        uint8_t key[4]; // address, command, option byte, specifier byte
        std::vector<std::vector<uint8_t>> frames;
        uint8_t last;
        uint64_t grewAt; // ms ticks of its last chunk
    };
    std::vector<Pool> pools_;
};

// --- The front end's clients (aServer_clients.cpp), the broker's alone.
class aServerClients {
public:
    // sameUserOnly: serve only connections whose peer socket belongs to this process's user
    // or root; else every connection (the server serves the network).
    explicit aServerClients(bool sameUserOnly) : sameUserOnly_(sameUserOnly) {}
    // Whether what identity sends over the connection with descriptor fd (the message's
    // source descriptor) is served. A new connection's user is looked up once and the
    // verdict logged once, with peerAddress (may be NULL).
    bool admit(const std::string& identity, int fd, const char* peerAddress);
    // A served client's stream enable adds its key (module, command, option, index; 0xFF
    // matches any) to that client's subscriptions; a disable removes the keys it covers.
    // Other packets change nothing.
    void onStreamControl(const std::string& identity, const aPacket* packet);
    // Forgets the clients of the connection with descriptor fd, which has ended (not those
    // of a newer connection the descriptor was reused for); their identities are appended
    // to *gone (may be NULL).
    void departed(int fd, std::vector<std::string>* gone);
    // Forgets the clients whose descriptor no longer names the peer they came from.
    void sweep(std::vector<std::string>* gone);
    // Calls send(identity, frame, size) for every subscriber with the records of batch (a
    // checked batch frame) that its subscriptions cover; nothing for a subscriber none of
    // whose subscriptions the batch holds.
    template <typename Send> void fanOut(const uint8_t* batch, size_t size, Send send) const
    {
        uint8_t own[aSERVER_BATCH_BUFFER_SIZE];
        if (size > sizeof own) return;
        for (const auto& entry : clients_) {
            if (entry.second.subscriptions.empty()) continue;
            const size_t fill = filter(entry.second, batch, size, own);
            if (fill) send(entry.first, own, fill);
        }
    }
    size_t count() const { return clients_.size(); }
    size_t subscriberCount() const;

private:
    struct StreamKey {
        uint8_t module, command, option, index;
        bool operator==(const StreamKey& o) const
        {
            return module == o.module && command == o.command && option == o.option &&
                   index == o.index;
        }
        bool covers(const uint8_t* record) const;    // a stream packet record
        bool within(const StreamKey& pattern) const; // pattern (0xFF: any) covers this key
    };
    struct Client {
        int fd = -1;
        uint32_t peerAddress = 0;
        uint16_t peerPort = 0;
        bool served = false;
        std::vector<StreamKey> subscriptions;
    };
    bool sameConnection(const Client& c) const;
    size_t filter(const Client& c, const uint8_t* batch, size_t size, uint8_t* out) const;
    bool sameUserOnly_;
    std::map<std::string, Client> clients_;
};

// What the broker of a started server reports (0 each before start). aErrParam: server
// NULL or invalid, or stats NULL.
struct aServerStats {
    size_t clients;       // connections known
    size_t subscribers;   // clients with stream subscriptions
    size_t pools;         // byte-array sets under way
    uint64_t batchesSent; // stream batch frames sent to clients
};
aErr aServer_GetStats(struct aServer* server, aServerStats* stats);

#endif
