// The link's packet log: a byte ring of records (type, length, bytes) that keeps the most
// recent traffic. Appends and reads are serialised by the log mutex; the oldest records
// make room for new ones.
#include "aLinkManagerInternal.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>

namespace {

// Keeps link traffic in a fixed ring and hands it back oldest record first. readIndex marks the
// oldest record and writeIndex the next free byte; equal indexes mean an empty log, so the ring is
// never filled completely. The identifier-based calls go through sWithLog, while
// aLink_LogPacketInternal and aLink_FreeLogInternal work on a record that their caller must keep
// alive. The first enable allocates the ring, so a size has to be set before it.
constexpr uint32_t kRecordHeader = 2;    // type byte, length byte
constexpr uint32_t kMaxRecordData = 255; // what one length byte can say

// Adding size first keeps the unsigned difference from wrapping: with size 100, readIndex 90 and
// writeIndex 10 the result is 20.
uint32_t sUsed(const aLinkPacketLog* log)
{
    return (log->writeIndex + log->size - log->readIndex) % log->size;
}

uint8_t sAt(const aLinkPacketLog* log, uint32_t index)
{
    return log->storage[index % log->size];
}

// With the log mutex held.
aErr sAppend(aLinkPacketLog* log, uint8_t type, uint32_t length, const uint8_t* data)
{
    // One byte must stay free, so a ring of 32 takes at most 29 data bytes. The second test also
    // stops a length so large that adding the header wraps round.
    if (length + kRecordHeader >= log->size || length > kMaxRecordData) return aErrOverrun;
    // Drops whole records until the free space exceeds the need. Equality is not enough, because
    // writeIndex would then land on readIndex and the full ring would read as empty.
    while (log->size - sUsed(log) <= length + kRecordHeader) {
        const uint32_t oldLength = sAt(log, log->readIndex + 1);
        log->readIndex = (log->readIndex + kRecordHeader + oldLength) % log->size;
    }
    uint32_t w = log->writeIndex;
    log->storage[w] = type;
    w = (w + 1) % log->size;
    log->storage[w] = uint8_t(length);
    w = (w + 1) % log->size;
    for (uint32_t i = 0; i < length; ++i) {
        log->storage[w] = data[i];
        w = (w + 1) % log->size;
    }
    log->writeIndex = w;
    return aErrNone;
}

// Runs op on the record of identifier, held, under its log mutex. aErrParam for an unknown
// link, aErrResource when a lock cannot be taken.
template <typename Op> aErr sWithLog(aLinkRef identifier, Op op)
{
    // Declared before the guard and so destroyed after it: the record stays pinned until its mutex
    // has been released.
    const aLinkHold link(identifier);
    if (!link) return link.failure();
    const aLinkGuard guard(link->logMutex);
    if (!guard) return aErrResource;
    return op(link.get());
}

} // namespace

void aLink_LogPacketInternal(aLinkRecord* link, uint8_t type, const aPacket* packet)
{
    const aLinkGuard guard(link->logMutex);
    if (!guard || !link->log || !link->log->enabled) return;
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t n = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &n) == aErrNone &&
        sAppend(link->log, type, uint32_t(n), wire) == aErrNone)
        aLink_WakeLogReaderInternal(link);
}

void aLink_LogMarkerInternal(aLinkRecord* link, const char* text)
{
    const aLinkGuard guard(link->logMutex);
    if (!guard || !link->log || !link->log->enabled) return;
    if (sAppend(link->log, aLINK_LOG_TYPE_MARKER, uint32_t(strlen(text)),
                reinterpret_cast<const uint8_t*>(text)) == aErrNone)
        aLink_WakeLogReaderInternal(link);
}

void aLink_FreeLogInternal(aLinkRecord* link)
{
    const aLinkGuard guard(link->logMutex);
    if (!guard || !link->log) return;
    free(link->log->storage);
    free(link->log);
    link->log = nullptr;
}

aErr aLink_PacketDebug_SetLogSize(aLinkRef identifier, int32_t size)
{
    return sWithLog(identifier, [&](aLinkRecord* link) {
        if (size > int32_t(aLINK_LOG_MAX_SIZE)) return aErrParam;
        // Disabling keeps the ring, so the size stays fixed after the first enable even while
        // logging is off.
        if (link->log) return aErrBusy;
        // Zero, also stored for a negative size, makes the next enable use the default size.
        link->logSize = size < 0 ? 0 : uint32_t(size);
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Enable(aLinkRef identifier)
{
    return sWithLog(identifier, [&](aLinkRecord* link) {
        if (!link->log) {
            const uint32_t size = link->logSize ? link->logSize : aLINK_LOG_DEFAULT_SIZE;
            aLinkPacketLog* log = static_cast<aLinkPacketLog*>(calloc(1, sizeof(aLinkPacketLog)));
            uint8_t* storage = log ? static_cast<uint8_t*>(malloc(size)) : nullptr;
            // Covers both failed allocations, as free accepts a null log.
            if (!storage) {
                free(log);
                return aErrResource;
            }
            log->storage = storage;
            log->size = size;
            link->log = log;
        }
        link->log->enabled = true;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Disable(aLinkRef identifier)
{
    return sWithLog(identifier, [&](aLinkRecord* link) {
        if (!link->log) return aErrNotReady;
        link->log->enabled = false;
        aLink_WakeLogReaderInternal(link);
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Wake(aLinkRef identifier)
{
    const aLinkHold link(identifier);
    if (!link) return link.failure();
    aLink_WakeLogReaderInternal(link.get());
    return aErrNone;
}

aErr aLink_PacketDebug_Await(aLinkRef identifier, uint64_t timeoutMs)
{
    const aLinkHold link(identifier);
    if (!link) return link.failure();
    std::unique_lock<std::mutex> guard(link->logWaitMutex);
    const bool woken = link->logSignal.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                                [&] { return link->logWake; });
    link->logWake = false;
    return woken ? aErrNone : aErrTimeout;
}

aErr aLink_PacketDebug_Read(aLinkRef identifier, uint8_t* type, uint32_t* length, uint8_t* buffer)
{
    if (type) *type = 0;
    if (!type || !length || !buffer) {
        if (length) *length = 0;
        return aErrParam;
    }
    // length carries the buffer's capacity in and the record's length out.
    const uint32_t capacity = *length;
    *length = 0;
    return sWithLog(identifier, [&](aLinkRecord* link) {
        aLinkPacketLog* log = link->log;
        if (!log) return aErrNotReady;
        if (log->readIndex == log->writeIndex) return aErrNotFound;
        *type = sAt(log, log->readIndex);
        *length = sAt(log, log->readIndex + 1);
        // readIndex has not moved, so the caller can retry with a buffer of the length just
        // reported.
        if (*length > capacity) return aErrOverrun;
        for (uint32_t i = 0; i < *length; ++i)
            buffer[i] = sAt(log, log->readIndex + kRecordHeader + i);
        log->readIndex = (log->readIndex + kRecordHeader + *length) % log->size;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Write(aLinkRef identifier, uint8_t type, uint32_t length,
                             const uint8_t* data)
{
    if (!data && length) return aErrParam;
    return sWithLog(identifier, [&](aLinkRecord* link) {
        if (!link->log) return aErrNotReady;
        if (length + kRecordHeader >= link->log->size || length > kMaxRecordData)
            return aErrOverrun;
        if (!link->log->enabled) return aErrNone;
        const aErr e = sAppend(link->log, type, length, data);
        if (e == aErrNone) aLink_WakeLogReaderInternal(link);
        return e;
    });
}
