// Private state of a Link, shared by the Link's source files and the entity classes.
#ifndef KESTRELON2_API_LINKIMPL_H
#define KESTRELON2_API_LINKIMPL_H

#include "../Link.h"
#include "../LocklessQueue.h"

#include "aLogger.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Veltrane {
namespace Kestrelon {

// One entry of the stream table: a subscription (key with the sub-index wildcard, maybe a
// callback) or a cached value (exact key, no callback).
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false; // a sample came since the value was last read
    Link::streamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

// One queued callback call, with its own copy of the sample.
struct asyncPacket {
    Link::streamCallback callback;
    void* reference = nullptr;
    aPacket* packet = nullptr;
};

// A callback worker thread and its own stop signal.
struct StreamWorker {
    std::thread thread;
    std::atomic<bool> stop{false};
};

// A received packet owned by the caller of an exchange.
struct PacketRelease {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketRelease>;

// One request and its reply on engine link id (Link.cpp; any thread): drops queued packets
// that filter already accepts (late replies of an earlier exchange), puts a packet of length
// data bytes (at most 28) to module and awaits, up to timeoutMs, the first packet filter
// accepts (with reference), which *reply (must not be NULL) receives.
// aErrResource: the request could not be made; the engine's error when it cannot be put;
// aErrTimeout: no reply.
aErr linkExchange(aLinkRef id, uint8_t module, const uint8_t* data, uint8_t length,
                  aPacketFilter filter, void* reference, uint64_t timeoutMs, PacketPtr* reply);

constexpr uint16_t kAsyncQueueSlots = 500;
constexpr size_t kLinkNameMax = 1024;

struct Link::impl {
    explicit impl(Link* link) : owner(link) {}

    Link* owner;
    std::atomic<aLinkRef> linkId{0}; // engine link; 0 for none
    NodaraConfig config;
    std::string name;
    bool hasSpec = false;
    linkSpec spec{};

    // Streams. tableMutex guards the table and is held by the stream filter for a whole
    // packet; controlMutex orders subscription changes and worker starts and stops (never
    // held while joining a worker); popMutex serialises the consumers of the queue (the
    // worker, and a stop that frees the waiting calls).
    std::mutex tableMutex;
    std::map<uint64_t, StreamEntry> table;
    std::mutex controlMutex;
    aLinkRef filterLink = 0; // engine link this Link's stream filter is registered on
    LocklessQueue_SPSC<asyncPacket> queue{kAsyncQueueSlots};
    std::mutex popMutex;
    // Wakes the worker: a queued call or a stop. wakePending is guarded by wakeMutex.
    std::mutex wakeMutex;
    std::condition_variable wakeSignal;
    bool wakePending = false;
    std::unique_ptr<StreamWorker> worker;               // the running worker, if any
    std::vector<std::unique_ptr<StreamWorker>> retired; // stopped, not yet joined

    // The packet log (Link_packetlog.cpp), guarded by logMutex. The pump is made on the
    // first enable for an engine link and kept (file open) until the Link goes or a later
    // enable finds another engine link; it runs only between enable and disable.
    std::mutex logMutex;
    aLoggerHandle logger = nullptr;
    aLinkRef loggerLink = 0; // engine link the pump reads
    std::string logPath;     // its file
    bool logRunning = false;

    // The engine link when it exists and runs in step, else 0.
    aLinkRef connectedLink() const;
    // The engine link for an exchange with module: aErrConnection unless connected,
    // aErrPacket for module 0 or odd (Link.cpp).
    aErr exchangeLink(uint8_t module, aLinkRef* id) const;
    // Stops a running pump (joined) and the engine's recording, then writes what the pump
    // left in the log; the caller holds logMutex (Link_packetlog.cpp).
    aErr stopPacketLog();
    // Stops the pump and frees it, closing its file (the Link's end).
    void destroyPacketLog();
    // The same for link (may be NULL: 0), for the entity classes.
    static aLinkRef connectedLinkOf(const Link* link)
    {
        return link && link->m_impl ? link->m_impl->connectedLink() : 0;
    }

    // Stream delivery (Link_streams.cpp, Link_async.cpp); callers hold controlMutex.
    aErr startDelivery();
    void stopDelivery();
    // Joins the retired workers other than the calling thread; takes controlMutex itself
    // (the caller must not hold it).
    void joinRetiredWorkers();
    // The stream filter's work for one packet (on the engine's reader thread).
    bool onStreamPacket(const aPacket* packet);
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    void asyncWork(StreamWorker* self);
    // Wakes the worker from its wait for a call.
    void wakeWorker();
    // Frees every waiting call without running it; the caller holds popMutex.
    void freeQueuedCalls();
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
