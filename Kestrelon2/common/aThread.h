// Threads: a joinable POSIX thread behind a validated handle. Termination is cooperative:
// the procedure polls a flag its owner clears before calling aThread_Destroy.
#ifndef KESTRELON2_ATHREAD_H
#define KESTRELON2_ATHREAD_H

#include "aError.h"

#include <stdint.h>

typedef struct aThread* aThreadHandle;

// Thread procedure; its result is discarded.
typedef void* (*aThreadProc)(void* argument);

// Starts procedure (must not be NULL) with argument (may be NULL) on a new joinable thread.
// NULL when procedure is NULL, the record cannot be allocated or the thread cannot start.
aThreadHandle aThread_Create(aThreadProc procedure, void* argument);

// Waits for the thread to end, frees the record and sets *thread to NULL. Returns the join's
// error number (0 on success); EINVAL for a NULL pointer or invalid handle (the variable is
// left as it was); EDEADLK, without joining or freeing, when called from the thread itself.
int aThread_Destroy(aThreadHandle* thread);

// True when thread (may be NULL) is a valid handle of the calling thread.
bool aThread_IsCurrent(aThreadHandle thread);

// Sleeps 5 microseconds.
void aThread_Yield(void);

#endif
