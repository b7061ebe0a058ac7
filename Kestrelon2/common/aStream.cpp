// Stream core: procedure dispatch, the push-back ring buffer, the record and string
// operations built on single-byte gets, and the file streams the platform back-end makes.
#include "aStream.h"

#include "aPlatform.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

struct aStream {
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    aStreamWakeProc wakeProc;
    void* reference;
    uint8_t* pushBack; // ring storage, allocated on first use
    // The held bytes start at pushRead and may wrap past the end of the storage; pushWrite is the
    // slot after the last of them.
    size_t pushCount;
    size_t pushCapacity;
    size_t pushRead;
    size_t pushWrite;
    uint32_t check;
};

static bool sValid(const aStream* s)
{
    return s && s->check == aSTREAM_CHECK;
}

// Appends one byte, growing the ring by one step whenever it is one byte short of full.
static aErr sPushBack(aStream* s, uint8_t byte)
{
    if (s->pushCapacity == 0 || s->pushCount + 1 >= s->pushCapacity) {
        const size_t capacity = s->pushCapacity + aSTREAM_PUSHBACK_STEP;
        uint8_t* grown = static_cast<uint8_t*>(malloc(capacity));
        if (!grown) return aErrResource;
        // Slots depend on the capacity, so the bytes are unwrapped to the front in reading order.
        // With a capacity of 8, pushRead 6 and 7 bytes held, slots 6, 7, 0 to 4 become 0 to 6. A
        // failed allocation above leaves the old ring intact.
        for (size_t i = 0; i < s->pushCount; ++i)
            grown[i] = s->pushBack[(s->pushRead + i) % s->pushCapacity];
        free(s->pushBack);
        s->pushBack = grown;
        s->pushCapacity = capacity;
        s->pushRead = 0;
        s->pushWrite = s->pushCount;
    }
    s->pushBack[s->pushWrite] = byte;
    s->pushWrite = (s->pushWrite + 1) % s->pushCapacity;
    ++s->pushCount;
    return aErrNone;
}

// Appends at the tail, which restores the order only if the ring is empty. That holds after sTake
// has failed, since it asks getProc only when nothing is held.
static aErr sPushBackAll(aStream* s, const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes) {
        const aErr e = sPushBack(s, b);
        if (e != aErrNone) return e;
    }
    return aErrNone;
}

// One byte: from the push-back buffer while it holds any, else from the transport.
static aErr sTake(aStream* s, uint8_t* byte)
{
    if (s->pushCount > 0) {
        *byte = s->pushBack[s->pushRead];
        s->pushRead = (s->pushRead + 1) % s->pushCapacity;
        --s->pushCount;
        return aErrNone;
    }
    return s->getProc(byte, s->reference);
}

// When this returns NULL, deleteProc has not run, so whatever reference points to is still the
// caller's to release.
aStreamRef aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc,
                          aStreamWriteProc writeProc, aStreamDeleteProc deleteProc, void* reference)
{
    aStream* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!s) return nullptr;
    s->getProc = getProc;
    s->putProc = putProc;
    s->writeProc = writeProc;
    s->deleteProc = deleteProc;
    s->reference = reference;
    s->check = aSTREAM_CHECK;
    return s;
}

aErr aStream_SetWakeProc(aStreamRef s, aStreamWakeProc wakeProc)
{
    if (!sValid(s)) return aErrParam;
    s->wakeProc = wakeProc;
    return aErrNone;
}

aErr aStream_Wake(aStreamRef s)
{
    if (!sValid(s)) return aErrParam;
    if (s->wakeProc) s->wakeProc(s->reference);
    return aErrNone;
}

namespace {
thread_local uint32_t tIdleWaitMs = aSTREAM_IDLE_WAIT_MS;
}

uint32_t aStream_IdleWaitMs(void)
{
    return tIdleWaitMs;
}

aErr aStream_ReadWithin(aStreamRef s, uint8_t* buffer, size_t count, uint32_t idleWaitMs)
{
    const uint32_t outer = tIdleWaitMs;
    tIdleWaitMs = idleWaitMs;
    const aErr e = aStream_Read(s, buffer, count);
    tIdleWaitMs = outer;
    return e;
}

aErr aStream_Read(aStreamRef s, uint8_t* buffer, size_t count)
{
    if (!sValid(s) || !buffer) return aErrParam;
    if (!s->getProc) return aErrMode;
    // Bytes are gathered aside so that the caller sees nothing of a read that runs dry;
    // small reads (the link reads one byte at a time) need no allocation.
    uint8_t small[64];
    uint8_t* got = small;
    if (count > sizeof small) {
        got = static_cast<uint8_t*>(malloc(count));
        if (!got) return aErrResource;
    }
    size_t n = 0;
    aErr err = aErrNone;
    while (n < count) {
        err = sTake(s, &got[n]);
        if (err != aErrNone) break;
        ++n;
    }
    // At the end of the stream the caller gets the bytes that were left and still sees aErrEOF: a
    // read of 10 with 4 remaining fills the first 4. The number delivered is not reported.
    if (err == aErrNone || err == aErrEOF) {
        if (n) memcpy(buffer, got, n);
    } else {
        // Nothing is lost: bytes taken before a failure are delivered by a later read.
        for (size_t i = 0; i < n; ++i) {
            const aErr kept = sPushBack(s, got[i]);
            if (kept != aErrNone) {
                err = kept;
                break;
            }
        }
    }
    if (got != small) free(got);
    return err;
}

aErr aStream_Write(aStreamRef s, const uint8_t* data, size_t length)
{
    if (!sValid(s) || !data) return aErrParam;
    if (!s->writeProc && !s->putProc) return aErrMode;
    // Blocks go to writeProc in one call. A single byte prefers putProc, and writeProc takes it
    // only when there is no putProc.
    if (s->writeProc && (length > 1 || !s->putProc))
        return s->writeProc(data, length, s->reference);
    for (size_t i = 0; i < length; ++i) {
        const aErr e = s->putProc(&data[i], s->reference);
        // Bytes before the failing one have already been handed to the transport, and the caller
        // is not told how many.
        if (e != aErrNone) return e;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStreamRef s, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength)
{
    if (length) *length = 0;
    if (!sValid(s) || !buffer || !terminator || terminatorLength == 0) return aErrParam;
    if (!s->getProc) return aErrMode;
    std::vector<uint8_t> taken;  // every byte taken, in order, to restore on aErrNotReady
    std::vector<uint8_t> record; // the record's bytes
    size_t match = 0;
    aErr err = aErrNone;
    try {
        // A full buffer ends the record successfully without a terminator, and the rest stays for
        // the next read: with capacity 4, "abcdef" comes back as "abcd" and then "ef". A capacity
        // of 0 yields an empty record and takes no byte.
        while (record.size() < capacity) {
            uint8_t b = 0;
            err = sTake(s, &b);
            if (err != aErrNone) break;
            taken.push_back(b);
            if (b == terminator[match]) {
                if (++match == terminatorLength) break;
            } else {
                record.push_back(b);
            }
        }
    } catch (const std::bad_alloc&) {
        sPushBackAll(s, taken);
        return aErrResource;
    }
    // The last record needs no terminator. aErrEOF reaches the caller only when no record bytes
    // came before the end, so it can serve to end a reading loop.
    if (err == aErrEOF && !record.empty()) err = aErrNone;
    if (err != aErrNone) {
        // A partial record (and a partly matched terminator) is read again next time.
        if (err == aErrNotReady) {
            const aErr kept = sPushBackAll(s, taken);
            if (kept != aErrNone) return kept;
        }
        return err;
    }
    if (!record.empty()) memcpy(buffer, record.data(), record.size());
    if (length) *length = record.size();
    return aErrNone;
}

aErr aStream_WriteRecord(aStreamRef s, const uint8_t* data, size_t length,
                         const uint8_t* terminator, size_t terminatorLength)
{
    if (!sValid(s) || !data || !terminator || terminatorLength == 0) return aErrParam;
    // An empty record is sent as its terminator alone, though data must still not be NULL. If
    // writing the data fails, no terminator follows.
    aErr e = length ? aStream_Write(s, data, length) : aErrNone;
    if (e == aErrNone) e = aStream_Write(s, terminator, terminatorLength);
    return e;
}

aErr aStream_ReadCString(aStreamRef s, char* buffer, size_t size)
{
    static const uint8_t kNul = 0;
    if (!sValid(s) || !buffer || size == 0) return aErrParam;
    size_t n = 0;
    const aErr e =
        aStream_ReadRecord(s, reinterpret_cast<uint8_t*>(buffer), &n, size - 1, &kNul, 1);
    if (e == aErrNone) buffer[n] = '\0';
    return e;
}

aErr aStream_WriteCString(aStreamRef s, const char* string)
{
    if (!sValid(s) || !string) return aErrParam;
    // The NUL is sent as well, because aStream_ReadCString finds the end of the string by it.
    return aStream_Write(s, reinterpret_cast<const uint8_t*>(string), strlen(string) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef s, char* buffer, size_t size, const char* terminator)
{
    // An empty terminator is refused because its length of 0 would give the record no end to
    // match.
    if (!sValid(s) || !buffer || size == 0 || !terminator || !*terminator) return aErrParam;
    size_t n = 0;
    const aErr e =
        aStream_ReadRecord(s, reinterpret_cast<uint8_t*>(buffer), &n, size - 1,
                           reinterpret_cast<const uint8_t*>(terminator), strlen(terminator));
    if (e == aErrNone) buffer[n] = '\0';
    return e;
}

aErr aStream_WriteCStringRecord(aStreamRef s, const char* string, const char* terminator)
{
    if (!sValid(s) || !string || !terminator) return aErrParam;
    const size_t n = strlen(string);
    aErr e = n ? aStream_Write(s, reinterpret_cast<const uint8_t*>(string), n) : aErrNone;
    if (e == aErrNone)
        e = aStream_Write(s, reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
    return e;
}

// Moves bytes until the source ends, starting with those pushed back. Any other source error,
// aErrNotReady included, is returned with the earlier bytes already moved. It calls putProc
// directly, so a destination that has only writeProc gives aErrMode.
aErr aStream_Flush(aStreamRef source, aStreamRef destination)
{
    if (!sValid(source) || !sValid(destination)) return aErrParam;
    if (!source->getProc || !destination->putProc) return aErrMode;
    for (;;) {
        uint8_t b = 0;
        aErr e = sTake(source, &b);
        if (e == aErrEOF) return aErrNone;
        if (e != aErrNone) return e;
        e = destination->putProc(&b, destination->reference);
        if (e != aErrNone) return e;
    }
}

aErr aStream_Destroy(aStreamRef* stream)
{
    if (!stream || !sValid(*stream)) return aErrParam;
    aStream* s = *stream;
    const aErr e = s->deleteProc ? s->deleteProc(s->reference) : aErrNone;
    free(s->pushBack);
    s->check = aCHECK_DEAD;
    free(s);
    *stream = nullptr;
    return e;
}

aErr aStream_CreateFileInput(const char* path, aStreamRef* stream)
{
    return aPlatform_Backend.openFileStream(path, false, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream)
{
    return aPlatform_Backend.openFileStream(path, true, stream);
}
