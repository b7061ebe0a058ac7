// Inside the link engine: the link table, the link record and the helpers the engine's
// parts (table, reader, writer, sync, packet log, transports) share. Not for applications.
#ifndef KESTRELON2_ALINKMANAGERINTERNAL_H
#define KESTRELON2_ALINKMANAGERINTERNAL_H

#include "aCheck.h"
#include "aLink.h"
#include "aMutex.h"
#include "aThread.h"
#include "linkSpec.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#define aLINK_TABLE_MUTEX_NAME "aLink_Managed"
#define aLINK_KEY_OWN_STREAM 0xFFFFFFFFu // key 0 of a link over a caller's stream
// Longer than any one bounded stream write (a socket write retries for up to 2 s, and one
// reconnect inside it may wait 5 s): how long a stop waits for a caller's own write, and a
// destroy for the calls that still hold the record.
#define aLINK_QUIESCE_WAIT_MS 10000

// Sync states; 0 is "in step".
enum {
    kSyncStateInStep = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

struct aLinkPacketLog {
    bool enabled;
    uint8_t* storage;
    uint32_t size;
    uint32_t readIndex;
    uint32_t writeIndex;
};

// One of a record's mutexes held for a scope. Taken only when the lock call succeeded;
// error() then tells why not.
class aLinkGuard {
public:
    aLinkGuard() = default;
    explicit aLinkGuard(aMutexHandle mutex) { take(mutex, aMutex_Lock(mutex)); }
    ~aLinkGuard() { unlock(); }
    aLinkGuard(const aLinkGuard&) = delete;
    aLinkGuard& operator=(const aLinkGuard&) = delete;

    // Takes mutex if it is free, without waiting. False when it is held (or invalid).
    bool tryLock(aMutexHandle mutex)
    {
        unlock();
        take(mutex, aMutex_TryLock(mutex));
        return held_;
    }
    void unlock()
    {
        if (held_) aMutex_Unlock(mutex_);
        held_ = false;
    }
    explicit operator bool() const { return held_; }
    aErr error() const { return error_; }

private:
    void take(aMutexHandle mutex, aErr error)
    {
        mutex_ = mutex;
        error_ = error;
        held_ = error == aErrNone;
    }
    aMutexHandle mutex_ = nullptr;
    aErr error_ = aErrParam;
    bool held_ = false;
};

struct aLinkEntry;

struct aLinkRecord {
    uint32_t check;
    aLinkRef identifier;
    std::atomic<bool> running;
    std::atomic<uint32_t> status;
    // The queues change only under the table lock, or once the entry is out of the table.
    aPacketFifoHandle inbound;
    aPacket* assembler; // reader thread only while running
    aPacketFifoHandle outbound;
    aThreadHandle reader;
    aThreadHandle writer;
    std::atomic<bool> readerStarted;
    std::atomic<bool> writerStarted;
    // Signalled by each thread once it has started and on every change of status, so that
    // start, sync and the status waits do not poll.
    std::mutex startMutex;
    std::condition_variable startSignal;
    // One life-cycle step (init of an existing record, start, stop, reset, destroy) at a
    // time: a second one waits for the first. Never held by the link's own threads.
    std::mutex lifeMutex;
    // Destroy has begun: start and reset refuse, status waits end. Set under lifeMutex and
    // startMutex; read under either.
    bool closing;
    // The first inbound packet dropped for room is recorded in the packet log, once per
    // link (reader thread only); the count is the inbound queue's.
    bool dropLogged;
    aStreamRef stream;
    uint8_t syncState;   // reader thread only
    uint8_t syncByte;    // reader thread only
    aLinkPacketLog* log; // guarded by logMutex
    uint32_t logSize;    // guarded by logMutex
    aMutexHandle logMutex;
    // Wakes a packet-log reader waiting for a record (appends, disable, stop).
    std::mutex logWaitMutex;
    std::condition_variable logSignal;
    bool logWake;             // guarded by logWaitMutex: something to look at since the last wait
    aPacketFilter userFilter; // guarded by filterMutex
    void* userFilterReference;
    aMutexHandle filterMutex;
    std::atomic<bool> pooled;
    // Send path (aLink_send.cpp). sendLock orders puts on the outbound queue against direct
    // writes; writeLock lets one thread at a time write the stream (the writer thread or a
    // caller writing its own packet). Lock order: sendLock, then writeLock, then logMutex;
    // nobody takes sendLock while holding writeLock.
    aMutexHandle sendLock;
    aMutexHandle writeLock;
    uint32_t pending; // guarded by sendLock: queued, not yet written
    // Holds (aLinkHold) on the record. A destroy that gave up waiting for them adds
    // aLINK_ORPHANED: the hold whose end brings the count to exactly that frees the record
    // (with orphanEntry, its entry), or the destroy itself when none was left.
    std::atomic<int> pins;
    aLinkEntry* orphanEntry;
};

#define aLINK_ORPHANED (1 << 24)

// Writes what is still queued on the outbound queue, one packet a write, unless a caller's
// own write holds the stream (then the stop's quiesce flushes): the writer's last act.
void aLink_FlushOutboundInternal(aLinkRecord* link);

// Sets the link's status and wakes the waits that watch it. Any thread.
void aLink_SetStatusInternal(aLinkRecord* link, uint32_t status);

// Wakes a packet-log reader waiting on link's log. Any thread.
void aLink_WakeLogReaderInternal(aLinkRecord* link);

// Marks the calling link thread as started (flag is readerStarted or writerStarted) and
// wakes a start waiting for it.
void aLink_SignalStartedInternal(aLinkRecord* link, std::atomic<bool>& flag);

// Makes the stream of a link from its entry's keys; how each kind of link reaches its
// module. Blocks while the transport opens; any thread. The stream is written to *stream
// (set to NULL on entry) only on success.
typedef aErr (*aLinkStreamMaker)(uint32_t key0, uint32_t key1, uint32_t key2, aStreamRef* stream);

// Tears down the link server an entry holds (stops it and frees it). Called by the link's
// destroy, on the destroying thread, before the link stops.
typedef void (*aLinkServerTeardown)(void* server);

struct aLinkEntry {
    aLinkRef identifier;
    aLinkRef partner;
    void* server;                       // the link server sharing this link, or NULL
    aLinkServerTeardown serverTeardown; // set with server
    uint32_t key0, key1, key2;          // never change after the entry is made
    linkType kind;                      // never changes after the entry is made
    aLinkStreamMaker makeStream;        // how reset makes the stream again; NULL: it cannot
    int16_t uses;
    bool published; // created completely: creates may share it
    aLinkRecord* link;
    aLinkEntry* next;
};

// --- Table (aLink_table.cpp). The table mutex is held only inside these calls and by
// callers of aLinkTable_Lock for short, non-blocking work; never while waiting on a thread.
aErr aLinkTable_Lock(void);
void aLinkTable_Unlock(void);
// With the lock held: the entry of identifier, or NULL.
aLinkEntry* aLinkTable_FindLocked(aLinkRef identifier);
// New entry at the head of the table holding its creator's use, without a record and not
// yet published. makeStream (may be NULL) is kept for reset. Its identifier, or 0 when
// memory runs out.
aLinkRef aLinkTable_Add(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2,
                        aLinkStreamMaker makeStream);
// Lets other creates share identifier's entry from now on. False when it is gone.
bool aLinkTable_Publish(aLinkRef identifier);
// A published entry of kind whose key 0 is key0 gains a use; returns its identifier. 0 when
// there is none. With refused (may be NULL) an entry that a link server holds is not
// shared: 0, and *refused is set.
aLinkRef aLinkTable_AddUseByKey(linkType kind, uint32_t key0, bool* refused);
// The published entry of identifier gains a use. False when there is none.
bool aLinkTable_AddUse(aLinkRef identifier);
// Drops one use of identifier. The last use takes the entry out of the table in the same
// hold of the lock and hands it to the caller in *removed (must not be NULL; NULL
// otherwise), who tears it down: from then on nothing finds it, and no new hold pins its
// record. aErrParam: unknown identifier; aErrResource: the table cannot be locked.
aErr aLinkTable_DropUse(aLinkRef identifier, aLinkEntry** removed);
// Waits (bounded) until no hold pins link. False when one still does.
bool aLinkTable_AwaitUnpinned(aLinkRecord* link);
// Records server (an aServer, or NULL to clear) as the link server of identifier's entry,
// with the hook (must not be NULL with a server) that destroy calls to tear it down.
// False when the entry is missing, or already has a server and server is not NULL.
bool aLinkTable_SetServer(aLinkRef identifier, void* server, aLinkServerTeardown teardown);
// Records partner as the device link that identifier's client link fronts (0 clears it).
// False when the entry is missing.
bool aLinkTable_SetPartner(aLinkRef identifier, aLinkRef partner);

// The one way to use a link record outside the table lock: found under the lock with its
// check word intact and pinned, so that destroy does not free it (or its entry) before the
// hold ends. Also keeps the queue numbers as they were then. Any thread; hold it only for
// the call at hand, never across a wait that destroy should be able to end.
class aLinkHold {
public:
    explicit aLinkHold(aLinkRef identifier);
    ~aLinkHold();
    aLinkHold(const aLinkHold&) = delete;
    aLinkHold& operator=(const aLinkHold&) = delete;

    explicit operator bool() const { return link_ != nullptr; }
    aLinkRecord* get() const { return link_; }
    aLinkRecord* operator->() const { return link_; }
    // Kind and keys of the entry (they never change).
    const aLinkEntry& entry() const { return *entry_; }
    aPacketFifoHandle inbound() const { return inbound_; }
    aPacketFifoHandle outbound() const { return outbound_; }
    // Why nothing is held: aErrResource when the table could not be locked, aErrNotFound
    // for an unknown identifier, aErrParam for an entry without a valid record.
    aErr why() const { return why_; }
    // aErrResource when the table could not be locked, else aErrParam.
    aErr failure() const { return why_ == aErrResource ? aErrResource : aErrParam; }

private:
    aLinkRecord* link_ = nullptr;
    const aLinkEntry* entry_ = nullptr;
    aPacketFifoHandle inbound_ = aPACKETFIFO_NONE;
    aPacketFifoHandle outbound_ = aPACKETFIFO_NONE;
    aErr why_ = aErrNone;
};

// --- Send path (aLink_send.cpp).
// Puts a copy of packet on the outbound queue for the writer thread. Any thread.
// aErrParam: unknown queue or bad packet.
aErr aLink_QueueInternal(aLinkRecord* link, aPacketFifoHandle outbound, const aPacket* packet);
// Sends packet: written at once on the calling thread when the link runs unpooled and
// nothing is queued or being written, else queued. aErrParam: unknown queue or bad packet.
aErr aLink_SendInternal(aLinkRecord* link, aPacketFifoHandle outbound, const aPacket* packet);
// Writer thread, holding no packet: the queue's length becomes the pending count.
void aLink_RetireInternal(aLinkRecord* link);
// Discards every outbound packet not yet taken by the writer.
void aLink_DiscardOutboundInternal(aLinkRecord* link);
// With the threads stopped: waits (bounded by aLINK_QUIESCE_WAIT_MS) for a caller's write
// in progress, then writes what is still queued. False when the write did not end within
// the bound (the queue is left as it is).
bool aLink_QuiesceSendInternal(aLinkRecord* link);

// --- Threads (aLink_reader.cpp, aLink_writer.cpp).
void* aLink_ReaderProc(void* link);
void* aLink_WriterProc(void* link);

// --- Sync (aLink_sync.cpp), reader thread only.
void aLink_StartSyncInternal(aLinkRecord* link);
void aLink_SyncByteInternal(aLinkRecord* link, uint8_t byte);

// --- Packet log (aPacketDebug.cpp).
// Appends a record when the log exists and records. Any thread.
void aLink_LogPacketInternal(aLinkRecord* link, uint8_t type, const aPacket* packet);
// Appends a marker record (text, not NUL-terminated in the log) when the log records.
void aLink_LogMarkerInternal(aLinkRecord* link, const char* text);
// Frees the log (with the link stopped).
void aLink_FreeLogInternal(aLinkRecord* link);

// --- Life cycle (aLink.cpp).
// Frees an orphaned record that nothing holds any more, with its entry: everything a
// destroy left to the last hold. Called once, by whoever claimed it.
void aLink_FreeOrphanInternal(aLinkRecord* link);

// Stops the link's threads; the caller holds link->lifeMutex. aErrParam: link NULL;
// aErrUnknown: a join failed; aErrBusy: a caller's own write did not end within its bound
// (the stream is then still in use and must not be freed).
aErr aLink_Stop(aLinkRecord* link);

// (aLink_create.cpp) Creates an entry of kind over stream (holding the caller's use),
// initialises and starts it, optionally syncs, and only then publishes it. makeStream (may
// be NULL) is how reset makes the stream again. On failure the entry and the stream are destroyed
// and 0 is returned; *why (may be NULL) then tells the reason: aErrResource (no entry, record or
// thread), aErrTimeout (the link did not run, or the module never completed the sync), or
// the sync's other error. *why is aErrNone on success. Any thread; blocks for the start
// (and sync).
aLinkRef aLink_CreateOverInternal(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2,
                                  aStreamRef stream, bool sync, aLinkStreamMaker makeStream,
                                  aErr* why = nullptr);

// Link-level packets.
aPacket* aLink_MakeSyncQuery(void);
aPacket* aLink_MakeForceRoute(uint8_t value);

#endif
