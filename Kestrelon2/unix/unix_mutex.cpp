// Named mutexes over POSIX. A second lock by the owner and an unlock by a thread that does
// not own the mutex come back as error codes instead of hanging the thread or releasing
// someone else's lock: the record tracks its owner, and the mutex is of the error-checking
// kind as a second line.
#include "aMutex.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>

#define aMUTEX_CHECK 0x5EAA
#define aMUTEX_DEAD 0xDEAD

struct aMutex {
    uint16_t check;
    pthread_mutex_t mutex;
    char name[aMUTEX_NAME_MAX + 1];
    // The owning thread, or no thread. Only the owner writes its own id here, so a thread
    // that reads its own id is certain to own the mutex.
    std::atomic<std::thread::id> owner;
};

static bool sOwnedByCaller(const aMutex* mutex)
{
    return mutex->owner.load() == std::this_thread::get_id();
}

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
    aMutex* mutex = new (std::nothrow) aMutex;
    if (mutex == NULL) {
        return NULL;
    }
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        delete mutex;
        return NULL;
    }
    bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(&mutex->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ok) {
        delete mutex;
        return NULL;
    }
    if (length > 0) {
        memcpy(mutex->name, name, length);
    }
    mutex->name[length] = '\0';
    mutex->owner = std::thread::id();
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
    if (sOwnedByCaller(mutex)) {
        return aErrDuplicate;
    }
    switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0:
        mutex->owner = std::this_thread::get_id();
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
    if (sOwnedByCaller(mutex)) {
        return aErrBusy;
    }
    switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0:
        mutex->owner = std::this_thread::get_id();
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
    if (!sOwnedByCaller(mutex)) {
        return aErrPermission;
    }
    mutex->owner = std::thread::id();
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
    if (sOwnedByCaller(record)) {
        return aErrBusy;
    }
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
    delete record;
    return result;
}
