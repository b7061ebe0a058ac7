// Link life cycle: init, start, stop, sync, reset, destroy. Creation over each transport is
// in aLink_create.cpp; client links through a link server in server/aLink_served.cpp.
#include "aLinkManagerInternal.h"

#include "aTime.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <new>

namespace {

constexpr uint64_t kStartWaitMs = 2000; // start waits this long for both threads to run
constexpr uint64_t kSyncWaitMs = 2000;  // sync waits this long for the exchange
constexpr uint64_t kSyncSettleMs = 100; // lets surplus sync replies arrive before discarding
constexpr int kResetAttempts = 20;
constexpr uint64_t kResetPauseMs = 100;

// What a record owns besides its threads and mutexes, taken out of it in one step so that
// it can be freed later, outside the table lock.
struct RecordParts {
    aPacketFifoHandle inbound = aPACKETFIFO_NONE;
    aPacketFifoHandle outbound = aPACKETFIFO_NONE;
    aPacket* assembler = nullptr;
    aStreamRef stream = nullptr;
};

// Takes the parts out of link (its threads stopped); a hold taken afterwards sees them gone.
RecordParts sTakeParts(aLinkRecord* link)
{
    RecordParts parts;
    parts.inbound = link->inbound;
    parts.outbound = link->outbound;
    parts.assembler = link->assembler;
    parts.stream = link->stream;
    link->inbound = aPACKETFIFO_NONE;
    link->outbound = aPACKETFIFO_NONE;
    link->assembler = nullptr;
    link->stream = nullptr;
    return parts;
}

// Frees parts; the outbound queue's destroy result is returned. Closing a stream may block
// (a link-server client's close waits for its peer), so this never runs under the table lock.
aErr sReleaseParts(RecordParts& parts)
{
    aErr result = aErrNone;
    if (parts.inbound) aPacketFifo_Destroy(&parts.inbound);
    if (parts.outbound) result = aPacketFifo_Destroy(&parts.outbound);
    if (parts.assembler) aPacket_Destroy(&parts.assembler);
    if (parts.stream) aStream_Destroy(&parts.stream);
    return result;
}

// Destroys the record's mutexes (with its threads stopped and no hold left).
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

// A new record with its mutexes (made once, kept until destroy), stopped, without stream.
aLinkRecord* sNewRecord()
{
    aLinkRecord* link = new (std::nothrow) aLinkRecord();
    if (!link) return nullptr;
    link->logMutex = sRecordMutex("LOG_SEMA_%p", link);
    link->sendLock = sRecordMutex("aLink(%p)->sendLock", link);
    link->writeLock = sRecordMutex("aLink(%p)->writeLock", link);
    link->filterMutex = sRecordMutex("aLink(%p)->userFilterSema", link);
    link->status = kLinkStatusNoStream;
    return link;
}

// The record of identifier's entry, made when the entry has none, and pinned: the caller
// unpins it (--pins). NULL for an unknown entry or when memory runs out.
aLinkRecord* sPinRecord(aLinkRef identifier)
{
    if (aLinkTable_Lock() != aErrNone) return nullptr;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    aLinkRecord* link = e ? e->link : nullptr;
    if (e && !link) {
        link = sNewRecord();
        e->link = link;
    }
    if (link) ++link->pins;
    aLinkTable_Unlock();
    return link;
}

// Init of a stopped record; the caller holds link->lifeMutex.
aLinkRef sInitLocked(aLinkRecord* link, aLinkRef identifier, aStreamRef stream)
{
    if (link->running || link->closing) return 0;
    RecordParts fresh;
    fresh.inbound = aPacketFifo_Create();
    fresh.outbound = aPacketFifo_Create();
    fresh.assembler = aPacket_Create();
    const bool ok = fresh.inbound && fresh.outbound && fresh.assembler && link->logMutex &&
                    link->filterMutex && link->sendLock && link->writeLock;
    if (!ok) {
        sReleaseParts(fresh); // without a stream: the caller keeps it when init fails
        return 0;
    }
    // The inbound queue gives way to new packets: a reader that stops reading loses the
    // oldest, never the reply in flight.
    aPacketFifo_SetOverflow(fresh.inbound, kPacketFifoDropOldest);
    fresh.stream = stream;
    RecordParts old;
    {
        // Under the table lock, so that a hold sees either the old queues or the new ones.
        if (aLinkTable_Lock() != aErrNone) {
            fresh.stream = nullptr;
            sReleaseParts(fresh);
            return 0;
        }
        old = sTakeParts(link);
        link->inbound = fresh.inbound;
        link->outbound = fresh.outbound;
        link->assembler = fresh.assembler;
        link->stream = fresh.stream;
        link->check = aLINK_CHECK;
        link->identifier = identifier;
        aLinkTable_Unlock();
    }
    sReleaseParts(old);
    aLink_FreeLogInternal(link);
    {
        const aLinkGuard filter(link->filterMutex);
        link->userFilter = nullptr;
        link->userFilterReference = nullptr;
    }
    link->running = false;
    aLink_SetStatusInternal(link, stream ? kLinkStatusStopped : kLinkStatusNoStream);
    link->reader = nullptr;
    link->writer = nullptr;
    link->readerStarted = false;
    link->writerStarted = false;
    link->syncState = kSyncStateInStep;
    link->syncByte = 0;
    link->dropLogged = false;
    {
        const aLinkGuard log(link->logMutex);
        link->logSize = 0;
    }
    link->pooled = false;
    {
        const aLinkGuard send(link->sendLock);
        link->pending = 0;
    }
    return identifier;
}

// Start; the caller holds link->lifeMutex.
aErr sStartLocked(aLinkRecord* link, aLinkRef identifier)
{
    if (link->closing || !link->stream) return aErrParam;
    if (link->running) return aErrNone;
    link->running = true;
    aLink_SetStatusInternal(link, kLinkStatusStarting);
    link->readerStarted = false;
    link->writerStarted = false;
    link->reader = aThread_Create(aLink_ReaderProc, link);
    link->writer = link->reader ? aThread_Create(aLink_WriterProc, link) : nullptr;
    if (!link->reader || !link->writer) {
        aLink_Stop(link);
        return aErrResource;
    }
    // Each thread signals as it starts; the reader sets Running before it does.
    const auto isUp = [link] {
        return link->readerStarted && link->writerStarted && link->status == kLinkStatusRunning;
    };
    bool up = false;
    {
        std::unique_lock<std::mutex> guard(link->startMutex);
        up = link->startSignal.wait_for(guard, std::chrono::milliseconds(kStartWaitMs), isUp);
    }
    if (!up) {
        // Not left half started: the next start starts afresh instead of finding it running.
        aLink_Stop(link);
        return aErrTimeout;
    }
    return aLink_ForceRoute(identifier, 1);
}

} // namespace

void aLink_SetStatusInternal(aLinkRecord* link, uint32_t status)
{
    {
        const std::lock_guard<std::mutex> guard(link->startMutex);
        link->status = status;
    }
    link->startSignal.notify_all();
}

void aLink_WakeLogReaderInternal(aLinkRecord* link)
{
    {
        const std::lock_guard<std::mutex> guard(link->logWaitMutex);
        link->logWake = true;
    }
    link->logSignal.notify_all();
}

void aLink_SignalStartedInternal(aLinkRecord* link, std::atomic<bool>& flag)
{
    {
        const std::lock_guard<std::mutex> guard(link->startMutex);
        flag = true;
    }
    link->startSignal.notify_all();
}

aLinkRef aLink_Init(aLinkRef identifier, aStreamRef stream)
{
    aLinkRecord* link = sPinRecord(identifier);
    if (!link) return 0;
    aLinkRef result = 0;
    {
        const std::lock_guard<std::mutex> life(link->lifeMutex);
        result = sInitLocked(link, identifier, stream);
    }
    --link->pins;
    return result;
}

aErr aLink_Start(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    if (!link) return aErrParam;
    const std::lock_guard<std::mutex> life(link->lifeMutex);
    return sStartLocked(link.get(), identifier);
}

aErr aLink_Stop(aLinkRecord* link)
{
    if (!link) return aErrParam;
    aErr result = aErrNone;
    if (link->reader || link->writer) {
        // Clear the flag first: the put then wakes the writer into its final flush, which
        // sends the force-route packet, instead of into another full wait; the status
        // change after it ends a reader's pause.
        link->running = false;
        aLink_SetStatusInternal(link, kLinkStatusStopping);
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
        // A writer that saw the flag cleared before the put flushed before the packet came,
        // and one that met a caller's write left the queue; it is joined now, so what is
        // left goes out here, after a caller's write still in progress (bounded): the
        // stream stays until that is done.
        if (!aLink_QuiesceSendInternal(link) && result == aErrNone) result = aErrBusy;
        link->readerStarted = false;
        link->writerStarted = false;
        if (link->assembler) aPacket_Reset(link->assembler);
    }
    link->running = false;
    if (link->status != kLinkStatusNoStream) aLink_SetStatusInternal(link, kLinkStatusStopped);
    aLink_WakeLogReaderInternal(link);
    return result;
}

aErr aLink_Sync(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    if (!link) return aErrParam;
    aLink_SetStatusInternal(link.get(), kLinkStatusSyncing);
    {
        // The reader may be sleeping in a long wait for input: it starts the sync once
        // woken. Under the life-cycle lock, which a reset holds while it swaps the stream.
        const std::lock_guard<std::mutex> life(link->lifeMutex);
        if (link->stream) aStream_Wake(link->stream);
    }
    bool inStep = false;
    {
        // The reader's sync state machine sets Running (and signals) when it is in step.
        std::unique_lock<std::mutex> guard(link->startMutex);
        inStep = link->startSignal.wait_for(guard, std::chrono::milliseconds(kSyncWaitMs),
                                            [&] { return link->status == kLinkStatusRunning; });
    }
    aLink_DiscardOutboundInternal(link.get());
    aTime_MSSleep(kSyncSettleMs);
    aPacketFifo_DrainPackets(link.inbound(), aPacketFifo_AcceptAll, nullptr);
    return inStep ? aErrNone : aErrNotReady;
}

aErr aLink_AwaitStatusChange(aLinkRef identifier, uint32_t from, uint64_t timeoutMs)
{
    const aLinkHold link(identifier);
    if (!link) return aErrParam;
    std::unique_lock<std::mutex> guard(link->startMutex);
    const bool changed =
        link->startSignal.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [&] { return link->status != from || link->closing; });
    return changed ? aErrNone : aErrTimeout;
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

    // A reset racing another one waits for it and then resets again: each caller gets a
    // link that was made anew after it asked.
    const std::lock_guard<std::mutex> life(link->lifeMutex);
    if (link->closing) return aErrParam;
    const aErr stopped = aLink_Stop(link.get());
    // A caller's write that did not end still uses the stream: it is not freed under it.
    if (stopped == aErrBusy) return aErrBusy;
    RecordParts old;
    {
        // Under the table lock, so that a hold taken meanwhile sees the queues as gone.
        if (aLinkTable_Lock() != aErrNone) return aErrResource;
        old = sTakeParts(link.get());
        aLinkTable_Unlock();
    }
    sReleaseParts(old);

    aErr err = aErrParam;
    aStreamRef stream = nullptr;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        err = makeStream(key0, key1, key2, &stream);
        if (err == aErrNone) break;
        aTime_MSSleep(kResetPauseMs);
    }
    if (err != aErrNone) return err;
    if (sInitLocked(link.get(), identifier, stream) != identifier) {
        aStream_Destroy(&stream);
        return aErrResource;
    }
    return sStartLocked(link.get(), identifier);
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
    aErr stopped = aErrNone;
    {
        // Waits for a start or reset in progress; those waiting after it see closing.
        const std::lock_guard<std::mutex> life(link->lifeMutex);
        {
            const std::lock_guard<std::mutex> guard(link->startMutex);
            link->closing = true;
        }
        stopped = aLink_Stop(link);
    }
    link->startSignal.notify_all();
    aLink_WakeLogReaderInternal(link);
    // Out of the table, the record gains no new holds; calls still holding it finish first.
    // A caller's write that outlasted the stop's bound is stuck: not waited for again.
    const bool unpinned = stopped != aErrBusy && aLinkTable_AwaitUnpinned(link);
    if (e->partner) {
        aLinkRef partner = e->partner;
        aLink_Destroy(&partner);
    }
    if (!unpinned) {
        // A stuck call still holds the record: it may go on using the stream, the mutexes
        // and the log, so those are handed over to the last hold, which frees them with the
        // record and entry. The queues are numbered and stay valid for a thread still on
        // them: destroyed now, which also wakes a waiter.
        aErr result = aErrNone;
        if (aLinkTable_Lock() == aErrNone) {
            aPacketFifo_Destroy(&link->inbound);
            result = aPacketFifo_Destroy(&link->outbound);
            aLinkTable_Unlock();
        }
        link->orphanEntry = e;
        if (link->pins.fetch_add(aLINK_ORPHANED) == 0) aLink_FreeOrphanInternal(link);
        return result;
    }
    RecordParts parts = sTakeParts(link);
    const aErr result = sReleaseParts(parts);
    aLink_FreeLogInternal(link);
    sDestroyMutexes(link);
    link->check = aCHECK_DEAD;
    delete link;
    free(e);
    return result;
}

void aLink_FreeOrphanInternal(aLinkRecord* link)
{
    aLinkEntry* e = link->orphanEntry;
    RecordParts parts = sTakeParts(link);
    sReleaseParts(parts);
    aLink_FreeLogInternal(link);
    sDestroyMutexes(link);
    link->check = aCHECK_DEAD;
    delete link;
    free(e);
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
