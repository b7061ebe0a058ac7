// Named process-local mutexes. The name serves diagnostics only. The mutex is not recursive;
// locking it twice from one thread, or unlocking it from a thread that does not own it, is
// reported as an error rather than hanging or corrupting it.
#ifndef KESTRELON2_AMUTEX_H
#define KESTRELON2_AMUTEX_H

#include "aError.h"

#include <stdint.h>

typedef struct aMutex* aMutexHandle;

#define aMUTEX_NAME_MAX 255 // longest name, without its terminating NUL

// New unlocked mutex named name (may be NULL: empty name). NULL when the name is 256
// characters or longer, memory runs out, or the mutex cannot be initialised.
aMutexHandle aMutex_Create(const char* name);

// The stored name; "" for a NULL or invalid handle. Never NULL.
const char* aMutex_Identifier(aMutexHandle mutex);

// Blocks until the calling thread owns the mutex.
// aErrParam: NULL or invalid; aErrDuplicate: already owned by the caller; aErrUnknown: other.
aErr aMutex_Lock(aMutexHandle mutex);

// Takes the mutex if it is free. aErrBusy: held (by any thread); aErrParam: NULL or invalid;
// aErrUnknown: other.
aErr aMutex_TryLock(aMutexHandle mutex);

// Like aMutex_Lock, waiting at most milliseconds. aErrTimeout: still held by another
// thread then; otherwise as aMutex_Lock.
aErr aMutex_LockWithin(aMutexHandle mutex, uint64_t milliseconds);

// aErrParam: NULL or invalid; aErrPermission: the caller does not own it; aErrUnknown: other.
aErr aMutex_Unlock(aMutexHandle mutex);

// Destroys and frees *mutex and sets the caller's variable (mutex must not be NULL) to NULL
// whatever the outcome. aErrParam: mutex NULL, *mutex NULL or invalid; aErrBusy: still
// locked, in which case the record is left intact for its owner (who may unlock it and
// destroy it through its own copy of the handle); aErrResource: the system lacks
// resources; aErrUnknown: other.
aErr aMutex_Destroy(aMutexHandle* mutex);

#endif
