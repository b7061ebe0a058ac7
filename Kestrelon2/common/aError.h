// Error codes of the module library. Every library operation returns one of these;
// aErrNone (0) is success.
#ifndef KESTRELON2_AERROR_H
#define KESTRELON2_AERROR_H

#include <stdint.h>

typedef enum {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34
} aErr;

#define aErrLast aErrUnknown

// Name of a code ("aErrNone" ...); a code above aErrUnknown gives "aErrUnknown".
// Never returns NULL.
const char* aError_GetErrorText(int code);

// Description of a code ("Success, no error" ...); a code above aErrUnknown gives the
// description of aErrUnknown. Never returns NULL.
const char* aError_GetErrorDescription(int code);

#endif
