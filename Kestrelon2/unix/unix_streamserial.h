// Serial port streams over termios: a plain byte stream, and the packetized variant that
// frames link packets with CRC-8 and COBS (aStream_CobsEncoding.h).
#ifndef KESTRELON2_UNIX_STREAMSERIAL_H
#define KESTRELON2_UNIX_STREAMSERIAL_H

#include "aCheck.h"
#include "aStream.h"

#define aSERIAL_PATH_MAX 4096
#define aSERIAL_BAUD_INDEX_COUNT 8    // indexes 0..7 name the speeds 2400..230400
#define aSERIAL_WRITE_TIMEOUT_MS 2000 // longest a block write waits for the port to take it

// Baud rate of a baud index: 0 -> 2400, 1 -> 4800, 2 -> 9600, 3 -> 19200, 4 -> 38400,
// 5 -> 57600, 6 -> 115200, 7 -> 230400; any other index -> 0 (hang up).
uint32_t aStream_SerialBaudForIndex(int baudIndex);

// Baud index of a rate from the table above, or -1 when the rate is not in it.
int aStream_SerialIndexForBaud(uint32_t baudRate);

// Opens the port at path (must not be NULL, at most 4096 characters) in raw mode: parity
// true selects even parity, dataBits 0 -> 8 bits, 1 -> 7 bits, stopBits 0 -> 1, 1 -> 2.
// *stream (must not be NULL) is set to NULL on entry. The stream holds an exclusive
// advisory lock (flock) on the port, so that a second opener that locks too (another stream,
// another program) is refused. Deleting the stream restores the port's original settings and
// closes it, which releases the lock.
// get: one byte; waits up to aSTREAM_IDLE_WAIT_MS for input, then aErrNotReady; aErrIO on
//      failure. write: the whole block or aErrIO (also when the port does not take it within
//      aSERIAL_WRITE_TIMEOUT_MS), then waits until it has been transmitted, within the
//      same deadline (aErrIO when the port does not send it in time). A wake ends a get's
//      wait for input.
// aErrResource: NULL path or stream, a selector above 1, a path too long, no memory;
// aErrNotFound: no such device; aErrPermission: access denied; aErrBusy: the port is held
// by another opener (EBUSY, or its lock is taken); aErrIO: other open or configuration failure.
aErr aStream_CreateSerial(const char* path, int baudIndex, bool parity, int dataBits, int stopBits,
                          aStreamRef* stream);

// As aStream_CreateSerial, wrapped in the packetized stream. The port is closed again on any
// failure. Errors as aStream_CreateSerial, and those of aStream_CreateCobsEncoding.
aErr aStream_CreateSerial_Packetized(const char* path, int baudIndex, bool parity, int dataBits,
                                     int stopBits, aStreamRef* stream);

#endif
