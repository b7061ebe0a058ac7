// Inside the link server and its client stream: the tasks' contexts, the byte-array pools,
// the stream batch, task start and stop, and the debug log. Not for applications.
#ifndef KESTRELON2_ASERVERINTERNAL_H
#define KESTRELON2_ASERVERINTERNAL_H

#include "aLink.h"
#include "aServer_frames.h"

#include <czmq.h>

#include <atomic>
#include <string>
#include <vector>

// --- Timing, shared by the broker and the request task.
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
// True when a message waiting on the task's pipe asks it to end ("$TERM"); reads every
// waiting message without blocking and ignores the others.
bool aServer_TaskTermRequested(zsock_t* pipe);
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

// --- Broker (aServer_broker.cpp).
struct aServerBrokerContext : aServerTaskBase {
    zsock_t* frontend = nullptr; // ROUTER: clients
    zsock_t* requests = nullptr; // DEALER to the request task
    zsock_t* streams = nullptr;  // DEALER: stream batches from the reader thread
};
void aServer_BrokerTask(zsock_t* pipe, void* context);
#define aSERVER_BROKER_FLUSH "FLUSH" // pipe message: forget every waiting client

// --- Request task (aServer_requests.cpp).
struct aServerRequestContext : aServerTaskBase {
    aLinkRef link = 0;
    zsock_t* requests = nullptr; // DEALER to the broker
};
void aServer_RequestTask(zsock_t* pipe, void* context);

// --- Stream batching on the direct link's reader thread (aServer_batch.cpp).
struct aServerBatch {
    zsock_t* producer = nullptr; // DEALER to the broker's stream consumer
    uint8_t buffer[aSERVER_BATCH_BUFFER_SIZE];
    uint16_t fill = 0;
    uint64_t startedAt = 0; // when the first record of the batch came
};
// The direct link's user filter; reference is the aServerBatch.
bool aServer_StreamingPacketFilter(const aPacket* packet, void* reference);

// --- Byte-array pools (aServer_pools.cpp), the broker's alone.
class aServerPools {
public:
    enum class Offer { NotTaken, Taken, Complete };
    // Offers a client's packet. Complete: *set (must not be NULL) receives every chunk of
    // the finished set in order, and the pool is gone.
    Offer offer(const std::string& client, const aPacket* packet,
                std::vector<std::vector<uint8_t>>* set);
    size_t count() const { return pools_.size(); }

private:
    struct Pool {
        std::string client;
        uint8_t key[4]; // address, command, option byte, specifier byte
        std::vector<std::vector<uint8_t>> frames;
        uint8_t last;
        int ttl;
    };
    void age();
    std::vector<Pool> pools_;
};

#endif
