// Link life cycle: creation over each transport, init, start, stop, sync, reset, destroy.
#include "aLinkManagerInternal.h"

#include "aTime.h"
#include "unix_streamserial.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>

namespace {

constexpr int kStartPolls = 200;       // start waits 200 x 10 ms for both threads
constexpr int kSyncPolls = 200;        // sync waits 200 x 10 ms for the exchange
constexpr uint64_t kPollMs = 10;
constexpr uint64_t kSyncSettleMs = 100; // lets surplus sync replies arrive before discarding
constexpr int kResetAttempts = 20;
constexpr uint64_t kResetPauseMs = 100;

bool sAcceptAll(const aPacket*, void*) { return true; }

// Frees what a link record owns except its threads (which must be stopped).
aErr sReleaseRecordParts(aLinkRecord* link)
{
    aErr result = aErrNone;
    if (link->inbound) aPacketFifo_Destroy(&link->inbound);
    if (link->outbound) result = aPacketFifo_Destroy(&link->outbound);
    if (link->assembler) aPacket_Destroy(&link->assembler);
    if (link->stream) aStream_Destroy(&link->stream);
    return result;
}

// Adds one use under the table lock.
void sAddUse(aLinkEntry* entry)
{
    if (aLinkTable_Lock() != aErrNone) return;
    ++entry->uses;
    aLinkTable_Unlock();
}

// With the table lock held: an existing entry of kind and key0 gains a use. Returns its
// identifier, 0 when there is none, or sets *refused when a server holds it.
aLinkRef sReuseLocked(linkType kind, uint32_t key0, bool* refused)
{
    aLinkEntry* e = aLinkTable_FindByKeyLocked(kind, key0);
    if (!e) return 0;
    if (e->server) {
        *refused = true;
        return 0;
    }
    ++e->uses;
    return e->identifier;
}

// Creates an entry over stream, initialises it, adds a use and starts it; optionally syncs.
// On failure the entry (and the stream) are destroyed and 0 is returned.
aLinkRef sCreateOver(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2,
                     aStreamRef stream, bool sync)
{
    aLinkEntry* entry = aLinkTable_Add(kind, key0, key1, key2);
    if (!entry) {
        aStream_Destroy(&stream);
        return 0;
    }
    aLinkRef id = entry->identifier;
    if (aLink_Init(id, stream) != id) {
        aStream_Destroy(&stream);
        sAddUse(entry);
        aLink_Destroy(&id);
        return 0;
    }
    sAddUse(entry);
    if (aLink_Start(id) != aErrNone || (sync && aLink_Sync(id) != aErrNone)) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

} // namespace

aLinkRef aLink_Init(aLinkRef identifier, aStreamRef stream)
{
    if (aLinkTable_Lock() != aErrNone) return 0;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (!e || (e->link && e->link->running)) {
        aLinkTable_Unlock();
        return 0;
    }
    aLinkRecord* link = e->link;
    if (!link) {
        link = new (std::nothrow) aLinkRecord();
        if (!link) {
            aLinkTable_Unlock();
            return 0;
        }
        char name[64];
        snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        link->logMutex = aMutex_Create(name);
        e->link = link;
    } else {
        sReleaseRecordParts(link);
        aLink_FreeLogInternal(link);
        aMutex_Destroy(&link->filterMutex);
    }
    char name[64];
    snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->filterMutex = aMutex_Create(name);
    link->check = aLINK_CHECK;
    link->identifier = identifier;
    link->running = false;
    link->status = stream ? kLinkStatusStopped : kLinkStatusNoStream;
    link->inbound = aPacketFifo_Create();
    link->outbound = aPacketFifo_Create();
    link->assembler = aPacket_Create();
    link->reader = nullptr;
    link->writer = nullptr;
    link->readerStarted = false;
    link->writerStarted = false;
    link->stream = stream;
    link->syncState = kSyncStateInStep;
    link->syncByte = 0;
    link->logSize = 0;
    link->userFilter = nullptr;
    link->userFilterReference = nullptr;
    link->pooled = false;
    {
        std::lock_guard<std::mutex> send(link->sendLock);
        link->pending = 0;
    }
    const bool ok = link->inbound && link->outbound && link->assembler && link->logMutex &&
                    link->filterMutex;
    if (!ok) link->stream = nullptr; // the caller keeps the stream when init fails
    aLinkTable_Unlock();
    return ok ? identifier : 0;
}

aErr aLink_Start(aLinkRef identifier)
{
    aLinkRecord* link = aLinkTable_Record(identifier);
    if (!link || !link->stream) return aErrParam;
    if (link->running) return aErrNone;
    link->running = true;
    link->status = kLinkStatusStarting;
    link->readerStarted = false;
    link->writerStarted = false;
    link->reader = aThread_Create(aLink_ReaderProc, link);
    link->writer = link->reader ? aThread_Create(aLink_WriterProc, link) : nullptr;
    if (!link->reader || !link->writer) {
        link->running = false;
        if (link->reader) aThread_Destroy(&link->reader);
        link->status = kLinkStatusStopped;
        return aErrResource;
    }
    bool up = false;
    for (int i = 0; i < kStartPolls && !up; ++i) {
        up = link->readerStarted && link->writerStarted && link->status == kLinkStatusRunning;
        if (!up) aTime_MSSleep(kPollMs);
    }
    if (!up) return aErrIndexRange;
    return aLink_ForceRoute(identifier, 1);
}

aErr aLink_Stop(aLinkRecord* link)
{
    if (!link) return aErrParam;
    const uint32_t status = link->status;
    if (status == kLinkStatusStopping || status == kLinkStatusStopped) return aErrNone;
    link->status = kLinkStatusStopping;
    aErr result = aErrNone;
    if (link->reader || link->writer) {
        // Clear the flag first: the put then wakes the writer into its final flush, which
        // sends the force-route packet, instead of into another full wait.
        link->running = false;
        aPacket* route = aLink_MakeForceRoute(0);
        if (route) {
            aLink_QueueInternal(link, link->outbound, route);
            aPacket_Destroy(&route);
        }
        if (link->reader && aThread_Destroy(&link->reader) != 0) result = aErrUnknown;
        if (link->writer && aThread_Destroy(&link->writer) != 0) result = aErrUnknown;
        // A caller may still be writing its own packet; the stream stays until it is done.
        aLink_QuiesceSendInternal(link);
        link->readerStarted = false;
        link->writerStarted = false;
        aPacket_Reset(link->assembler);
    }
    link->running = false;
    link->status = kLinkStatusStopped;
    return result;
}

aErr aLink_Sync(aLinkRef identifier)
{
    aLinkRecord* link = aLinkTable_Record(identifier);
    if (!link) return aErrParam;
    link->status = kLinkStatusSyncing;
    aErr result = aErrNotReady;
    for (int i = 0; i < kSyncPolls; ++i) {
        if (link->status == kLinkStatusRunning) {
            result = aErrNone;
            break;
        }
        aTime_MSSleep(kPollMs);
    }
    aLink_DiscardOutboundInternal(link);
    aTime_MSSleep(kSyncSettleMs);
    aPacketFifo_DrainPackets(link->inbound, sAcceptAll, nullptr);
    return result;
}

aErr aLink_Reset(aLinkRef identifier)
{
    if (aLinkTable_Lock() != aErrNone) return aErrResource;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    aLinkRecord* link = e ? e->link : nullptr;
    const linkType kind = e ? e->kind : linkType(INVALID);
    const uint32_t key0 = e ? e->key0 : 0, key1 = e ? e->key1 : 0, key2 = e ? e->key2 : 0;
    aLinkTable_Unlock();
    if (!link) return aErrParam;
    // Refuse before tearing anything down: a link whose transport cannot be made again
    // keeps working instead of being left without queues or stream.
    if (kind != USB && kind != TCPIP && !isNODARA(kind)) return aErrParam;

    aLink_Stop(link);
    if (aLinkTable_Lock() != aErrNone) return aErrResource;
    sReleaseRecordParts(link);
    aLinkTable_Unlock();

    aErr err = aErrParam;
    aStreamRef stream = nullptr;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        if (kind == USB) {
            err = aLink_MakeUSBStream(key0, &stream);
        } else if (kind == TCPIP) {
            err = aLink_MakeTCPIPStream(key1, uint16_t(key2), &stream);
        } else if (isNODARA(kind)) {
            err = aLink_MakeClientStream(key0, uint16_t(key1), &stream);
        }
        if (err == aErrNone) break;
        aTime_MSSleep(kResetPauseMs);
    }
    if (err != aErrNone) return err;
    if (aLink_Init(identifier, stream) != identifier) {
        aStream_Destroy(&stream);
        return aErrResource;
    }
    return aLink_Start(identifier);
}

aErr aLink_Destroy(aLinkRef* identifier)
{
    if (!identifier) return aErrParam;
    const aLinkRef id = *identifier;
    *identifier = 0;
    if (aLinkTable_Lock() != aErrNone) return aErrResource;
    aLinkEntry* e = aLinkTable_FindLocked(id);
    if (!e) {
        aLinkTable_Unlock();
        return aErrParam;
    }
    if (--e->uses > 0) {
        aLinkTable_Unlock();
        return aErrNone;
    }
    aLinkTable_Unlock();

    aLinkRecord* link = e->link;
    if (link) {
        if (aMutex_Lock(link->filterMutex) == aErrNone) {
            link->userFilter = nullptr;
            aMutex_Unlock(link->filterMutex);
        }
    }
    aLinkTable_Remove(e);
    if (!link) {
        free(e);
        return aErrUnknown;
    }
    aLink_Stop(link);
    // Out of the table, the record gains no new pins; calls still holding one finish first.
    const bool unpinned = aLink_AwaitUnpinnedInternal(link);
    // The link server belongs to the server part; none exists in this build.
    e->server = nullptr;
    if (e->partner) {
        aLinkRef partner = e->partner;
        aLink_Destroy(&partner);
    }
    const aErr result = sReleaseRecordParts(link);
    aLink_FreeLogInternal(link);
    aMutex_Destroy(&link->logMutex);
    aMutex_Destroy(&link->filterMutex);
    link->check = 0;
    if (unpinned) delete link; // else a stuck call still holds it: leaked rather than freed under it
    free(e);
    return result;
}

aErr aLink_ForceRoute(aLinkRef identifier, uint8_t value)
{
    if (aLinkTable_Lock() != aErrNone) return aErrResource;
    const bool known = aLinkTable_FindLocked(identifier) != nullptr;
    aLinkTable_Unlock();
    if (!known) return aErrNotFound;
    aLinkPin pin;
    if (!aLink_PinInternal(identifier, &pin)) return aErrParam;
    aPacket* route = aLink_MakeForceRoute(value);
    const aErr result = route ? aLink_QueueInternal(pin.link, pin.outbound, route) : aErrMemory;
    aPacket_Destroy(&route);
    aLink_UnpinInternal(&pin);
    return result;
}

aLinkRef aLink_CreateUSB(uint32_t serialNumber)
{
    if (aLinkTable_Lock() != aErrNone) return 0;
    bool refused = false;
    const aLinkRef existing = sReuseLocked(USB, serialNumber, &refused);
    aLinkTable_Unlock();
    if (existing || refused) return existing;
    aStreamRef stream = nullptr;
    if (aLink_MakeUSBStream(serialNumber, &stream) != aErrNone) return 0;
    return sCreateOver(USB, serialNumber, 0, 0, stream, true);
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port)
{
    if (aLinkTable_Lock() != aErrNone) return 0;
    bool refused = false;
    const aLinkRef existing = sReuseLocked(TCPIP, serialNumber, &refused);
    aLinkTable_Unlock();
    if (existing || refused) return existing;
    aStreamRef stream = nullptr;
    if (aLink_MakeTCPIPStream(address, port, &stream) != aErrNone) return 0;
    return sCreateOver(TCPIP, serialNumber, address, port, stream, false);
}

aLinkRef aLink_CreateSerial(uint32_t identifier, const char* path, uint32_t baudRate)
{
    if (!path) return 0;
    if (aLinkTable_Lock() != aErrNone) return 0;
    aLinkEntry* e = aLinkTable_FindByKeyLocked(SERIAL, identifier);
    if (e) {
        ++e->uses;
        const aLinkRef id = e->identifier;
        aLinkTable_Unlock();
        return id;
    }
    aLinkTable_Unlock();
    const int baudIndex = aStream_SerialIndexForBaud(baudRate);
    if (baudIndex < 0) return 0;
    aStreamRef stream = nullptr;
    if (aStream_CreateSerial_Packetized(path, baudIndex, false, 0, 0, &stream) != aErrNone) return 0;
    return sCreateOver(SERIAL, identifier, 0, 0, stream, false);
}

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing)
{
    static uint32_t sClientSequence = 0;
    if (existing) {
        if (aLinkTable_Lock() != aErrNone) return 0;
        aLinkEntry* e = aLinkTable_FindLocked(existing);
        if (e) ++e->uses;
        aLinkTable_Unlock();
        return e ? existing : 0;
    }
    if (aLinkTable_Lock() != aErrNone) return 0;
    const uint32_t sequence = sClientSequence++;
    aLinkTable_Unlock();
    aStreamRef stream = nullptr;
    if (aLink_MakeClientStream(address, port, &stream) != aErrNone) return 0;
    return sCreateOver(NODARA, address, port, sequence, stream, false);
}

aLinkRef aLink_CreateServer(aLinkRef deviceLink, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly)
{
    (void)localOnly;
    if (port) *port = 0;
    if (!port || !interfaceAddress || deviceLink == 0) return 0;
    // The link server is not part of this build.
    return 0;
}

aLinkRef aLink_Create(aStreamRef stream)
{
    if (!stream) return 0;
    return sCreateOver(INVALID, aLINK_KEY_OWN_STREAM, 0, 0, stream, false);
}
