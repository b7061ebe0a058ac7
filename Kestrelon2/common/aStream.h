// Byte streams: the one abstraction of a transport. A stream is four procedures supplied by
// its kind (get one byte, put one byte, write a block, delete) and a reference to the kind's
// own record, plus a push-back buffer that keeps bytes a partial read has already taken.
//
// Procedure table (every kind fills the same four entries):
//   get    (out byte, reference): delivers one byte, aErrNotReady when none is available yet,
//          aErrEOF at the end of input. Runs on the reading thread; may wait for input up to
//          a short bound (aSTREAM_IDLE_WAIT_MS; a kind that can be woken may take the read's
//          own, aStream_IdleWaitMs) but never longer. May be NULL (output only).
//   put    (byte, reference): sends one byte; runs on the writing thread. May be NULL.
//   write  (data, length, reference): sends a block; runs on the writing thread; may wait a
//          bounded time for the transport. May be NULL.
//   delete (reference): releases the kind's record; called once by aStream_Destroy. May be NULL.
// A stream has no lock of its own: one thread reads (get, push-back) and one writes.
#ifndef KESTRELON2_ASTREAM_H
#define KESTRELON2_ASTREAM_H

#include "aCheck.h"
#include "aError.h"

#include <stddef.h>
#include <stdint.h>

#define aSTREAM_PUSHBACK_STEP 512 // push-back buffer starts with and grows by this much
#define aSTREAM_IDLE_WAIT_MS 100  // longest a get waits for input before aErrNotReady

typedef aErr (*aStreamGetProc)(uint8_t* byte, void* reference);
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* reference);
typedef aErr (*aStreamDeleteProc)(void* reference);
// Ends a get that is waiting for input early (it answers aErrNotReady); any thread.
typedef void (*aStreamWakeProc)(void* reference);

typedef struct aStream* aStreamRef;

// New stream over the given procedures (each may be NULL) and reference (may be NULL; owned
// by the stream and released through deleteProc). NULL when memory runs out.
aStreamRef aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc,
                          aStreamWriteProc writeProc, aStreamDeleteProc deleteProc,
                          void* reference);

// Gives the stream a wake procedure (NULL for none): a kind whose get waits for input sets
// one so that a stopping reader need not wait out the idle bound. aErrParam: bad stream.
aErr aStream_SetWakeProc(aStreamRef stream, aStreamWakeProc wakeProc);

// Wakes a get that is waiting for input, or makes the next get that would wait return
// aErrNotReady at once; nothing for a stream without a wake procedure. Any thread.
// aErrParam: bad stream.
aErr aStream_Wake(aStreamRef stream);

// Reads exactly count bytes into buffer (must not be NULL), push-back bytes first. When the
// transport runs dry first, the bytes taken are kept for the next read and nothing is
// delivered. On end of file a short read delivers what was obtained.
// aErrParam: bad stream or NULL buffer; aErrMode: no get procedure; aErrResource: no memory;
// aErrNotReady: not enough bytes yet; aErrEOF: end of input; other errors of the get procedure.
aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t count);
// As aStream_Read, but a kind whose get waits for input and can be woken (aStream_Wake)
// may wait up to idleWaitMs instead of aSTREAM_IDLE_WAIT_MS: a reader with nothing to do
// between inputs then sleeps that long, and a wake still ends the wait at once.
aErr aStream_ReadWithin(aStreamRef stream, uint8_t* buffer, size_t count, uint32_t idleWaitMs);
// The idle bound of the read in progress on this thread: the idleWaitMs of an
// aStream_ReadWithin, else aSTREAM_IDLE_WAIT_MS. For the get procedures of kinds.
uint32_t aStream_IdleWaitMs(void);

// Writes length bytes of data (must not be NULL): one call of the write procedure when it
// exists and length is above 1 (or there is no put), else one put per byte.
// aErrParam: bad stream or NULL data; aErrMode: neither write nor put; errors of the kind.
aErr aStream_Write(aStreamRef stream, const uint8_t* data, size_t length);

// Reads a record ending in the terminator sequence (not stored) or filling capacity bytes.
// buffer (must not be NULL) gets the record; *length (may be NULL; 0 on entry) its size.
// Runs dry: every byte taken is kept for the next call and aErrNotReady is returned.
// aErrParam: bad stream, NULL buffer or terminator, terminatorLength 0; aErrMode: no get;
// aErrEOF: end of input before any record byte; aErrResource: no memory; errors of the get.
aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength);

// Writes data then the terminator. aErrParam: bad stream, NULL data or terminator,
// terminatorLength 0; errors of aStream_Write.
aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, size_t length,
                         const uint8_t* terminator, size_t terminatorLength);

// Reads a NUL-terminated string into buffer (must not be NULL) of size bytes (at least 1);
// the result is always NUL-terminated on success. aErrParam: bad stream, NULL buffer, size 0;
// otherwise as aStream_ReadRecord.
aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t size);

// Writes the string (must not be NULL) and its terminating 0 byte.
aErr aStream_WriteCString(aStreamRef stream, const char* string);

// Reads text up to the terminator string (must not be NULL or empty) into buffer (must not
// be NULL) of size bytes (at least 1), NUL-terminated. Errors as aStream_ReadCString.
aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t size,
                               const char* terminator);

// Writes the string (must not be NULL), then the terminator string (must not be NULL) with
// its terminating 0 byte. aErrParam: bad stream or NULL text; errors of aStream_Write.
aErr aStream_WriteCStringRecord(aStreamRef stream, const char* string, const char* terminator);

// Copies source to destination byte by byte until the source's end of file (aErrNone) or
// another error of either side (returned; aErrNotReady when the source runs dry first).
// aErrParam: a bad stream; aErrMode: source without get or destination without put.
aErr aStream_Flush(aStreamRef source, aStreamRef destination);

// Calls the delete procedure (its result is returned), frees the stream and sets *stream to
// NULL. aErrParam: stream NULL, or *stream NULL or invalid.
aErr aStream_Destroy(aStreamRef* stream);

// File streams. path must not be NULL; *stream (must not be NULL) is set to NULL on entry.
// Input: get reads one byte, aErrEOF at the end. Output: put and write append to the file.
// Deleting the stream closes the file. aErrResource: any failure (no stream is made).
aErr aStream_CreateFileInput(const char* path, aStreamRef* stream);
aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream);

#endif
