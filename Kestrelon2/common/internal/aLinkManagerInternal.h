// Inside the link engine: the link table, the link record and the helpers the engine's
// parts (table, reader, writer, sync, packet log, transports) share. Not for applications.
#ifndef KESTRELON2_ALINKMANAGERINTERNAL_H
#define KESTRELON2_ALINKMANAGERINTERNAL_H

#include "aLink.h"
#include "aMutex.h"
#include "aThread.h"
#include "discover.h"

#include <atomic>
#include <mutex>

#define aLINK_CHECK 0xCEED
#define aLINK_TABLE_MUTEX_NAME "aLink_Managed"
#define aLINK_KEY_OWN_STREAM 0xFFFFFFFFu // key 0 of a link over a caller's stream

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

struct aLinkRecord {
    uint32_t check;
    aLinkRef identifier;
    std::atomic<bool> running;
    std::atomic<uint32_t> status;
    aPacketFifoHandle inbound;
    aPacket* assembler;                // reader thread only while running
    aPacketFifoHandle outbound;
    aThreadHandle reader;
    aThreadHandle writer;
    std::atomic<bool> readerStarted;
    std::atomic<bool> writerStarted;
    aStreamRef stream;
    uint8_t syncState;                 // reader thread only
    uint8_t syncByte;                  // reader thread only
    aLinkPacketLog* log;               // guarded by logMutex
    uint32_t logSize;                  // guarded by logMutex
    aMutexHandle logMutex;
    aPacketFilter userFilter;          // guarded by filterMutex
    void* userFilterReference;
    aMutexHandle filterMutex;
    std::atomic<bool> pooled;
    // Send path (aLink_send.cpp). sendLock orders puts on the outbound queue against direct
    // writes; writeLock lets one thread at a time write the stream (the writer thread or a
    // caller writing its own packet). Lock order: sendLock, then writeLock; nobody takes
    // sendLock while holding writeLock.
    std::mutex sendLock;
    std::mutex writeLock;
    uint32_t pending;                  // guarded by sendLock: queued, not yet written
    std::atomic<int> pins;             // callers using the record outside the table lock
};

struct aLinkEntry {
    aLinkRef identifier;
    aLinkRef partner;
    void* server;
    uint32_t key0, key1, key2;
    linkType kind;
    int16_t uses;
    aLinkRecord* link;
    aLinkEntry* next;
};

// --- Table (aLink_table.cpp). The table mutex is held only inside these calls and by
// callers of sTableLock for short, non-blocking work; never while waiting on a thread.
aErr aLinkTable_Lock(void);
void aLinkTable_Unlock(void);
// With the lock held: the entry of identifier, or NULL.
aLinkEntry* aLinkTable_FindLocked(aLinkRef identifier);
// With the lock held: the first entry of kind whose key 0 is key0, or NULL.
aLinkEntry* aLinkTable_FindByKeyLocked(linkType kind, uint32_t key0);
// New entry (uses 0, no record) at the head of the table; NULL when memory runs out.
aLinkEntry* aLinkTable_Add(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2);
// Takes the entry out of the table (does not free it). True when it was there.
bool aLinkTable_Remove(aLinkEntry* entry);
// Looks up identifier and returns its record (NULL when unknown or without record).
// For short reads of fields that do not need the lock afterwards.
aLinkRecord* aLinkTable_Record(aLinkRef identifier);

// --- Send path (aLink_send.cpp).
// A link record held by one call: found under the table lock, with the outbound queue's
// number as it was then; the record is not freed until the pin is released.
struct aLinkPin {
    aLinkRecord* link;
    aPacketFifoHandle outbound;
};
// True when identifier names a link; pin (must not be NULL) is then held.
bool aLink_PinInternal(aLinkRef identifier, aLinkPin* pin);
void aLink_UnpinInternal(aLinkPin* pin);
// Waits (bounded) until no call holds a pin on link. False when one still does.
bool aLink_AwaitUnpinnedInternal(aLinkRecord* link);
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
// With the threads stopped: waits for a direct write in progress and recounts pending.
void aLink_QuiesceSendInternal(aLinkRecord* link);

// --- Threads (aLink_reader.cpp, aLink_writer.cpp).
void* aLink_ReaderProc(void* link);
void* aLink_WriterProc(void* link);

// --- Sync (aLink_sync.cpp), reader thread only.
void aLink_StartSyncInternal(aLinkRecord* link);
void aLink_SyncByteInternal(aLinkRecord* link, uint8_t byte);

// --- Packet log (aPacketDebug.cpp).
// Appends a record when the log exists and records. Any thread.
void aLink_LogPacketInternal(aLinkRecord* link, uint8_t type, const aPacket* packet);
// Frees the log (with the link stopped).
void aLink_FreeLogInternal(aLinkRecord* link);

// --- Life cycle (aLink.cpp).
// Stops the link's threads. aErrParam: link NULL; aErrUnknown: a join failed.
aErr aLink_Stop(aLinkRecord* link);

// --- Transports (aLink_transports.cpp): the stream of each link kind.
aErr aLink_MakeUSBStream(uint32_t serialNumber, aStreamRef* stream);
aErr aLink_MakeTCPIPStream(uint32_t address, uint16_t port, aStreamRef* stream);
aErr aLink_MakeClientStream(uint32_t address, uint16_t port, aStreamRef* stream);

// Link-level packets.
aPacket* aLink_MakeSyncQuery(void);
aPacket* aLink_MakeForceRoute(uint8_t value);

#endif
