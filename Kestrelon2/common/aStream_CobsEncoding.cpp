// Packetized stream over any byte transport.
#include "aStream_CobsEncoding.h"

#include "aPacket.h"
#include "cobs.h"
#include "crc8.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kCrcSize = 1;
constexpr size_t kRawMax = aPACKET_MAX_WIRE + kCrcSize;
constexpr size_t kFrameMax = aCOBS_MAX_ENCODED(kRawMax) + 1; // + delimiter
constexpr uint8_t kDelimiter = 0x00;
// Most underlying bytes one get consumes before it answers aErrNotReady, so that a peer
// sending an endless frame cannot hold the reader.
constexpr int kMaxBytesPerGet = 2 * kFrameMax;

struct CobsStream {
    uint32_t check;
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    aStreamWakeProc wake;
    void* ref;
    bool pending;         // a decoded packet is being delivered
    size_t pendingIndex;  // next byte of it
    size_t pendingLength; // its wire length
    uint8_t decoded[aSTREAM_COBS_RX_CAPACITY];
    uint8_t rx[aSTREAM_COBS_RX_CAPACITY];
    size_t rxCount;
    aPacket* assembler; // outgoing bytes become packets here
    uint8_t frame[kFrameMax];
    size_t frameLength;
};

CobsStream* sRecord(void* ref)
{
    CobsStream* c = static_cast<CobsStream*>(ref);
    return (c && c->check == aSTREAM_COBS_CHECK) ? c : nullptr;
}

// Decodes the received frame; true when it holds a packet with a good CRC.
bool sDecodeFrame(CobsStream* c)
{
    size_t n = 0;
    const aErr e = aCobs_Decode(c->rx, c->rxCount, c->decoded, sizeof c->decoded, &n);
    c->rxCount = 0;
    if (e != aErrNone || n <= 2 || n != size_t(c->decoded[1]) + aPACKET_HEADER_SIZE + kCrcSize)
        return false;
    if (aCrc8_Compute(c->decoded, n - kCrcSize) != c->decoded[n - kCrcSize]) return false;
    c->pending = true;
    c->pendingIndex = 0;
    c->pendingLength = n - kCrcSize;
    return true;
}

aErr sCobsGet(uint8_t* byte, void* ref)
{
    CobsStream* c = sRecord(ref);
    if (!c || !byte) return aErrParam;
    if (!c->get) return aErrMode;
    // Consume what the transport has until a frame ends, so that aErrNotReady means that no
    // byte is available now (the link starts a sync burst on each one while out of step).
    for (int i = 0; !c->pending && i < kMaxBytesPerGet; ++i) {
        uint8_t b = 0;
        const aErr e = c->get(&b, c->ref);
        // A port that failed (a device that went away) is reported as such, so that the
        // link marks an I/O error and paces itself instead of polling a dead port.
        if (e == aErrIO) return aErrIO;
        if (e != aErrNone) return aErrNotReady;
        if (b != kDelimiter) {
            if (c->rxCount < sizeof c->rx) c->rx[c->rxCount++] = b;
            continue;
        }
        if (c->rxCount == 0) continue;
        if (!sDecodeFrame(c)) return aErrPacket;
    }
    if (!c->pending) return aErrNotReady;
    *byte = c->decoded[c->pendingIndex++];
    if (c->pendingIndex >= c->pendingLength) c->pending = false;
    return aErrNone;
}

aErr sCobsSendPacket(CobsStream* c)
{
    uint8_t raw[kRawMax];
    size_t n = 0;
    aErr e = aPacket_GetBytes(c->assembler, raw, aPACKET_MAX_WIRE, &n);
    aPacket_Reset(c->assembler);
    if (e != aErrNone) return e;
    raw[n] = aCrc8_Compute(raw, n);
    size_t encoded = 0;
    e = aCobs_Encode(raw, n + kCrcSize, c->frame, sizeof c->frame - 1, &encoded);
    if (e != aErrNone) return e;
    c->frame[encoded] = kDelimiter;
    c->frameLength = encoded + 1;
    if (!c->write) return aErrMode;
    return c->write(c->frame, c->frameLength, c->ref);
}

aErr sCobsWrite(const uint8_t* data, size_t length, void* ref)
{
    CobsStream* c = sRecord(ref);
    if (!c || !data) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < length; ++i) {
        if (aPacket_AddByte(c->assembler, data[i]) != aErrNone) {
            aPacket_Reset(c->assembler);
            if (result == aErrNone) result = aErrPacket;
            continue;
        }
        if (aPacket_IsComplete(c->assembler)) {
            const aErr e = sCobsSendPacket(c);
            if (e != aErrNone) result = e;
        }
    }
    return result;
}

// One byte goes through the same framing as a block: raw bytes past the framing would
// corrupt the frame the peer is reading.
aErr sCobsPut(const uint8_t* byte, void* ref)
{
    return sCobsWrite(byte, 1, ref);
}

void sCobsWake(void* ref)
{
    CobsStream* c = sRecord(ref);
    if (c && c->wake) c->wake(c->ref);
}

aErr sCobsDelete(void* ref)
{
    CobsStream* c = sRecord(ref);
    if (!c) return aErrParam;
    const aErr e = c->del ? c->del(c->ref) : aErrNone;
    aPacket_Destroy(&c->assembler);
    c->check = aCHECK_DEAD;
    free(c);
    return e;
}

} // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc underlyingGet, aStreamPutProc underlyingPut,
                                aStreamWriteProc underlyingWrite,
                                aStreamDeleteProc underlyingDelete, void* underlyingReference,
                                aStreamRef* stream, aStreamWakeProc underlyingWake)
{
    if (!stream) return aErrParam;
    *stream = nullptr;
    CobsStream* c = static_cast<CobsStream*>(calloc(1, sizeof(CobsStream)));
    if (!c) return aErrMemory;
    c->assembler = aPacket_Create();
    if (!c->assembler) {
        free(c);
        return aErrMemory;
    }
    c->check = aSTREAM_COBS_CHECK;
    c->get = underlyingGet;
    c->put = underlyingPut;
    c->write = underlyingWrite;
    c->del = underlyingDelete;
    c->wake = underlyingWake;
    c->ref = underlyingReference;
    aStreamRef s = aStream_Create(sCobsGet, sCobsPut, sCobsWrite, sCobsDelete, c);
    if (!s) {
        aPacket_Destroy(&c->assembler);
        free(c);
        return aErrResource;
    }
    if (underlyingWake) aStream_SetWakeProc(s, sCobsWake);
    *stream = s;
    return aErrNone;
}
