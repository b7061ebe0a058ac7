// Link life cycle: creation over each direct transport, init, start, stop, sync, reset,
// destroy. Client links through a link server are made in server/aLink_served.cpp.
#include "aLinkManagerInternal.h"

#include "aPlatform.h"
#include "aStreamsocket.h"
#include "aTime.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <new>

namespace {

constexpr int kStartPolls = 200; // start waits 200 x 10 ms for both threads to run
constexpr int kSyncPolls = 200;  // sync waits 200 x 10 ms for the exchange
constexpr uint64_t kPollMs = 10;
constexpr uint64_t kSyncSettleMs = 100; // lets surplus sync replies arrive before discarding
constexpr int kResetAttempts = 20;
constexpr uint64_t kResetPauseMs = 100;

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

// The stream of a USB link: key 0 is the module's serial number.
aErr sMakeUSBStream(uint32_t serialNumber, uint32_t, uint32_t, aStreamRef* stream)
{
    return aPlatform_Backend.openUSBStream(serialNumber, stream);
}

// The stream of a TCP/IP link: key 1 is the address, key 2 the port.
aErr sMakeTCPIPStream(uint32_t, uint32_t address, uint32_t port, aStreamRef* stream)
{
    return aStream_CreateSocket(address, uint16_t(port), stream);
}

// Destroys the record's mutexes (with its threads stopped).
void sDestroyMutexes(aLinkRecord* link)
{
    aMutex_Destroy(&link->logMutex);
    aMutex_Destroy(&link->filterMutex);
    aMutex_Destroy(&link->sendLock);
    aMutex_Destroy(&link->writeLock);
}

// A mutex named after the record: format holds one %p.
aMutexHandle sRecordMutex(const char* format, aLinkRecord* link)
{
    char name[64];
    snprintf(name, sizeof name, format, static_cast<void*>(link));
    return aMutex_Create(name);
}

} // namespace

void aLink_SignalStartedInternal(aLinkRecord* link, std::atomic<bool>& flag)
{
    {
        const std::lock_guard<std::mutex> guard(link->startMutex);
        flag = true;
    }
    link->startSignal.notify_all();
}

// Only once started (and synced) is the entry published: a create of the same key
// meanwhile does not share a link that may still fail.
aLinkRef aLink_CreateOverInternal(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2,
                                  aStreamRef stream, bool sync, aLinkStreamMaker makeStream,
                                  aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrResource;
    aLinkRef id = aLinkTable_Add(kind, key0, key1, key2, makeStream);
    if (!id) {
        aStream_Destroy(&stream);
        return 0;
    }
    if (aLink_Init(id, stream) != id) {
        aStream_Destroy(&stream);
        aLink_Destroy(&id);
        return 0;
    }
    aErr e = aLink_Start(id);
    // A stream that opened but whose link never runs or never syncs has a module that does
    // not answer (or answers what cannot be framed): a time-out, not a busy device.
    if (e == aErrIndexRange) e = aErrTimeout;
    if (e == aErrNone && sync) {
        e = aLink_Sync(id);
        if (e == aErrNotReady) e = aErrTimeout;
    }
    if (e == aErrNone && !aLinkTable_Publish(id)) e = aErrResource;
    if (e != aErrNone) {
        reason = e;
        aLink_Destroy(&id);
        return 0;
    }
    reason = aErrNone;
    return id;
}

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
        link->logMutex = sRecordMutex("LOG_SEMA_%p", link);
        link->sendLock = sRecordMutex("aLink(%p)->sendLock", link);
        link->writeLock = sRecordMutex("aLink(%p)->writeLock", link);
        e->link = link;
    } else {
        sReleaseRecordParts(link);
        aLink_FreeLogInternal(link);
        aMutex_Destroy(&link->filterMutex);
    }
    link->filterMutex = sRecordMutex("aLink(%p)->userFilterSema", link);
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
        const aLinkGuard send(link->sendLock);
        link->pending = 0;
    }
    const bool ok = link->inbound && link->outbound && link->assembler && link->logMutex &&
                    link->filterMutex && link->sendLock && link->writeLock;
    if (!ok) link->stream = nullptr; // the caller keeps the stream when init fails
    aLinkTable_Unlock();
    return ok ? identifier : 0;
}

aErr aLink_Start(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    if (!link || !link->stream) return aErrParam;
    if (link->running) return aErrNone;
    link->running = true;
    link->status = kLinkStatusStarting;
    link->readerStarted = false;
    link->writerStarted = false;
    link->reader = aThread_Create(aLink_ReaderProc, link.get());
    link->writer = link->reader ? aThread_Create(aLink_WriterProc, link.get()) : nullptr;
    if (!link->reader || !link->writer) {
        link->running = false;
        if (link->reader) aThread_Destroy(&link->reader);
        link->status = kLinkStatusStopped;
        return aErrResource;
    }
    // Woken as each thread starts; the status (which the reader sets without signalling)
    // is looked at again every kPollMs, within the same overall bound.
    const auto isUp = [&link] {
        return link->readerStarted && link->writerStarted && link->status == kLinkStatusRunning;
    };
    bool up = false;
    {
        std::unique_lock<std::mutex> guard(link->startMutex);
        for (int i = 0; i < kStartPolls && !up; ++i)
            up = link->startSignal.wait_for(guard, std::chrono::milliseconds(kPollMs), isUp);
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
        // The reader may be waiting for input: woken, it sees the flag instead of waiting
        // out the stream's idle bound.
        if (link->stream) aStream_Wake(link->stream);
        if (link->reader && aThread_Destroy(&link->reader) != 0) result = aErrUnknown;
        if (link->writer && aThread_Destroy(&link->writer) != 0) result = aErrUnknown;
        // A writer that saw the flag cleared before the put flushed before the packet came;
        // it is joined now, so what is left goes out here.
        if (!link->writer) aLink_FlushOutboundInternal(link);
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
    const aLinkHold link(identifier);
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
    aLink_DiscardOutboundInternal(link.get());
    aTime_MSSleep(kSyncSettleMs);
    aPacketFifo_DrainPackets(link.inbound(), aPacketFifo_AcceptAll, nullptr);
    return result;
}

aErr aLink_Reset(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    if (!link) return link.failure();
    const aLinkStreamMaker makeStream = link.entry().makeStream;
    const uint32_t key0 = link.entry().key0, key1 = link.entry().key1, key2 = link.entry().key2;
    // Refuse before tearing anything down: a link whose transport cannot be made again
    // keeps working instead of being left without queues or stream.
    if (!makeStream) return aErrParam;

    aLink_Stop(link.get());
    // Under the table lock, so that a hold taken meanwhile sees the queues as gone.
    if (aLinkTable_Lock() != aErrNone) return aErrResource;
    sReleaseRecordParts(link.get());
    aLinkTable_Unlock();

    aErr err = aErrParam;
    aStreamRef stream = nullptr;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        err = makeStream(key0, key1, key2, &stream);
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
    // The last use and the removal happen under one hold of the table lock: a create of
    // the same key either shares the link before that or makes a new one after.
    aLinkEntry* e = nullptr;
    const aErr dropped = aLinkTable_DropUse(id, &e);
    if (dropped != aErrNone || !e) return dropped;

    aLinkRecord* link = e->link;
    if (!link) {
        free(e);
        return aErrUnknown;
    }
    {
        const aLinkGuard filter(link->filterMutex);
        if (filter) link->userFilter = nullptr;
    }
    // The server goes before its link stops: its request task is the link's user.
    void* server = e->server;
    const aLinkServerTeardown teardown = e->serverTeardown;
    e->server = nullptr;
    e->serverTeardown = nullptr;
    if (server && teardown) teardown(server);
    aLink_Stop(link);
    // Out of the table, the record gains no new holds; calls still holding it finish first.
    const bool unpinned = aLinkTable_AwaitUnpinned(link);
    if (e->partner) {
        aLinkRef partner = e->partner;
        aLink_Destroy(&partner);
    }
    const aErr result = sReleaseRecordParts(link);
    aLink_FreeLogInternal(link);
    sDestroyMutexes(link);
    link->check = aCHECK_DEAD;
    if (unpinned) { // else a stuck call still holds them: leaked rather than freed under it
        delete link;
        free(e);
    }
    return result;
}

aErr aLink_ForceRoute(aLinkRef identifier, uint8_t value)
{
    const aLinkHold link(identifier);
    if (!link) return link.why();
    aPacket* route = aLink_MakeForceRoute(value);
    const aErr result =
        route ? aLink_QueueInternal(link.get(), link.outbound(), route) : aErrMemory;
    aPacket_Destroy(&route);
    return result;
}

aLinkRef aLink_CreateUSB(uint32_t serialNumber, aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrConnection;
    bool refused = false;
    const aLinkRef existing = aLinkTable_AddUseByKey(USB, serialNumber, &refused);
    if (refused) return 0;
    if (existing) {
        reason = aErrNone;
        return existing;
    }
    aStreamRef stream = nullptr;
    reason = sMakeUSBStream(serialNumber, 0, 0, &stream);
    if (reason != aErrNone) return 0;
    return aLink_CreateOverInternal(USB, serialNumber, 0, 0, stream, true, sMakeUSBStream, why);
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port, aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrConnection;
    bool refused = false;
    const aLinkRef existing = aLinkTable_AddUseByKey(TCPIP, serialNumber, &refused);
    if (refused) return 0;
    if (existing) {
        reason = aErrNone;
        return existing;
    }
    aStreamRef stream = nullptr;
    reason = sMakeTCPIPStream(serialNumber, address, port, &stream);
    if (reason != aErrNone) return 0;
    return aLink_CreateOverInternal(TCPIP, serialNumber, address, port, stream, false,
                                    sMakeTCPIPStream, why);
}

aLinkRef aLink_CreateSerial(uint32_t identifier, const char* path, uint32_t baudRate, aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrParam;
    if (!path) return 0;
    const aLinkRef existing = aLinkTable_AddUseByKey(SERIAL, identifier, nullptr);
    if (existing) {
        reason = aErrNone;
        return existing;
    }
    // The keys do not hold the path: a serial link is not made again by reset.
    aStreamRef stream = nullptr;
    reason = aPlatform_Backend.openSerialStream(path, baudRate, &stream);
    if (reason != aErrNone) return 0;
    return aLink_CreateOverInternal(SERIAL, identifier, 0, 0, stream, false, nullptr, why);
}

aLinkRef aLink_Create(aStreamRef stream)
{
    if (!stream) return 0;
    return aLink_CreateOverInternal(INVALID, aLINK_KEY_OWN_STREAM, 0, 0, stream, false, nullptr);
}
