// Threads over POSIX: joinable, default attributes, never detached or cancelled.
#include "aThread.h"

#include "aCheck.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

// Five microseconds, the shortest pause aThread_Yield asks for.
#define aTHREAD_YIELD_NS 5000L

struct aThread {
    uint32_t check;
    pthread_t id;
};

static bool sIsValid(const aThread* thread)
{
    return thread != NULL && thread->check == aTHREAD_CHECK;
}

aThreadHandle aThread_Create(aThreadProc procedure, void* argument)
{
    if (procedure == NULL) {
        return NULL;
    }
    aThread* thread = static_cast<aThread*>(calloc(1, sizeof(aThread)));
    if (thread == NULL) {
        return NULL;
    }
    // The new thread may run before this function returns, so its procedure cannot count on the
    // creator having stored the handle yet.
    if (pthread_create(&thread->id, NULL, procedure, argument) != 0) {
        free(thread);
        return NULL;
    }
    thread->check = aTHREAD_CHECK;
    return thread;
}

int aThread_Destroy(aThreadHandle* thread)
{
    if (thread == NULL || !sIsValid(*thread)) {
        return EINVAL;
    }
    aThread* record = *thread;
    if (pthread_equal(record->id, pthread_self())) {
        // A thread cannot wait for itself; its owner still holds a usable handle.
        return EDEADLK;
    }
    const int result = pthread_join(record->id, NULL);
    record->check = aCHECK_DEAD;
    free(record);
    *thread = NULL;
    return result;
}

bool aThread_IsCurrent(aThreadHandle thread)
{
    return sIsValid(thread) && pthread_equal(thread->id, pthread_self());
}

void aThread_Yield(void)
{
    struct timespec pause = {0, aTHREAD_YIELD_NS};
    // Really sleeping lets other threads run; a signal may cut the pause short, which does no
    // harm.
    nanosleep(&pause, NULL);
}
