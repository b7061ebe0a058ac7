// Packetized stream: carries link packets over a byte transport (a serial port) as frames:
// COBS(packet wire form + CRC-8/MAXIM) followed by one 0x00 delimiter. Writing assembles
// packets from the bytes written and sends each as one frame; reading delivers the wire bytes
// of good frames and drops bad ones whole.
#ifndef KESTRELON2_ASTREAM_COBSENCODING_H
#define KESTRELON2_ASTREAM_COBSENCODING_H

#include "aCheck.h"
#include "aStream.h"

#define aSTREAM_COBS_RX_CAPACITY 32 // encoded bytes kept of one incoming frame

// Wraps the underlying procedures (each may be NULL) and reference (owned: released with
// underlyingDelete when the new stream is destroyed) in a packetized stream.
// get: aErrNotReady while no decoded byte is available (an underlying failure other than
// aErrIO also reads as aErrNotReady); aErrIO when the port failed; aErrPacket once for a bad
// frame, which is dropped.
// write: frames each completed packet; returns the last failure of an underlying write, or
// aErrPacket for bytes that cannot start or continue a packet (they are dropped).
// put: one byte, framed like a write of that one byte (a packet's bytes put one by one go
// out as one frame when the packet is complete).
// underlyingWake (may be NULL) ends a wait of the underlying get: the new stream's wake.
// *stream (must not be NULL) is set to NULL on entry.
// aErrParam: stream NULL; aErrMemory: no memory; aErrResource: stream creation failure.
// On failure the underlying reference is not released (it stays the caller's).
aErr aStream_CreateCobsEncoding(aStreamGetProc underlyingGet, aStreamPutProc underlyingPut,
                                aStreamWriteProc underlyingWrite,
                                aStreamDeleteProc underlyingDelete, void* underlyingReference,
                                aStreamRef* stream, aStreamWakeProc underlyingWake = nullptr);

#endif
