// Named mutexes over POSIX. The error-checking kind is used so that a second lock by the
// owner and an unlock by another thread come back as error codes instead of hanging the
// thread or silently releasing someone else's lock.
#include "aMutex.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#define aMUTEX_CHECK 0x5EAA
#define aMUTEX_DEAD 0xDEAD

struct aMutex {
    uint16_t check;
    pthread_mutex_t mutex;
    char name[aMUTEX_NAME_MAX + 1];
};

static bool sIsValid(const aMutex* mutex)
{
    return mutex != NULL && mutex->check == aMUTEX_CHECK;
}

aMutexHandle aMutex_Create(const char* name)
{
    size_t length = 0;
    if (name != NULL) {
        length = strnlen(name, aMUTEX_NAME_MAX + 1);
        if (length > aMUTEX_NAME_MAX) {
            return NULL;
        }
    }
    aMutex* mutex = static_cast<aMutex*>(calloc(1, sizeof(aMutex)));
    if (mutex == NULL) {
        return NULL;
    }
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        free(mutex);
        return NULL;
    }
    bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(&mutex->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ok) {
        free(mutex);
        return NULL;
    }
    if (length > 0) {
        memcpy(mutex->name, name, length);
    }
    mutex->name[length] = '\0';
    mutex->check = aMUTEX_CHECK;
    return mutex;
}

const char* aMutex_Identifier(aMutexHandle mutex)
{
    return sIsValid(mutex) ? mutex->name : "";
}

aErr aMutex_Lock(aMutexHandle mutex)
{
    if (!sIsValid(mutex)) {
        return aErrParam;
    }
    switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0:
        return aErrNone;
    case EDEADLK:
        return aErrDuplicate;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

aErr aMutex_TryLock(aMutexHandle mutex)
{
    if (!sIsValid(mutex)) {
        return aErrParam;
    }
    switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0:
        return aErrNone;
    case EBUSY:
        return aErrBusy;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

aErr aMutex_Unlock(aMutexHandle mutex)
{
    if (!sIsValid(mutex)) {
        return aErrParam;
    }
    switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0:
        return aErrNone;
    case EPERM:
        return aErrPermission;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

aErr aMutex_Destroy(aMutexHandle* mutex)
{
    if (mutex == NULL || !sIsValid(*mutex)) {
        return aErrParam;
    }
    aMutex* record = *mutex;
    *mutex = NULL;

    // Destroying a held mutex would pull it from under its owner, so a held mutex is
    // reported and left alone. Probing with a try-lock also covers the caller's own lock.
    switch (pthread_mutex_trylock(&record->mutex)) {
    case 0:
        pthread_mutex_unlock(&record->mutex);
        break;
    case EBUSY:
        return aErrBusy;
    default:
        break;
    }

    aErr result = aErrNone;
    switch (pthread_mutex_destroy(&record->mutex)) {
    case 0:
        break;
    case EBUSY:
        return aErrBusy;
    case EAGAIN:
    case ENOMEM:
        result = aErrResource;
        break;
    case EINVAL:
        result = aErrParam;
        break;
    default:
        result = aErrUnknown;
        break;
    }
    record->check = aMUTEX_DEAD;
    free(record);
    return result;
}
