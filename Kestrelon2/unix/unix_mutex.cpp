// Named mutexes over POSIX. A second lock by the owner and an unlock by a thread that does
// not own the mutex come back as error codes instead of hanging the thread or releasing
// someone else's lock: the record tracks its owner, and the mutex is of the error-checking
// kind as a second line.
#include "aMutex.h"

#include "aCheck.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>

struct aMutex {
    uint32_t check;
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

// The library's code for an error number of the system's mutex calls. Each call reports
// only the numbers that apply to it, so one table serves them all.
static aErr sErrorOf(int number)
{
    switch (number) {
    case 0:
        return aErrNone;
    case EDEADLK:
        return aErrDuplicate;
    case EBUSY:
        return aErrBusy;
    case EPERM:
        return aErrPermission;
    case EINVAL:
        return aErrParam;
    case EAGAIN:
    case ENOMEM:
        return aErrResource;
    default:
        return aErrUnknown;
    }
}

// Shared by lock and try-lock: the caller's own mutex answers ownedByCaller at once, else
// acquire decides and, on success, the caller is recorded as the owner.
static aErr sAcquire(aMutex* mutex, int (*acquire)(pthread_mutex_t*), aErr ownedByCaller)
{
    if (!sIsValid(mutex)) {
        return aErrParam;
    }
    if (sOwnedByCaller(mutex)) {
        return ownedByCaller;
    }
    const int result = acquire(&mutex->mutex);
    if (result == 0) {
        mutex->owner = std::this_thread::get_id();
    }
    return sErrorOf(result);
}

aErr aMutex_Lock(aMutexHandle mutex)
{
    return sAcquire(mutex, pthread_mutex_lock, aErrDuplicate);
}

aErr aMutex_TryLock(aMutexHandle mutex)
{
    return sAcquire(mutex, pthread_mutex_trylock, aErrBusy);
}

aErr aMutex_LockWithin(aMutexHandle mutex, uint64_t milliseconds)
{
    if (!sIsValid(mutex)) {
        return aErrParam;
    }
    if (sOwnedByCaller(mutex)) {
        return aErrDuplicate;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const uint64_t ns = uint64_t(deadline.tv_nsec) + (milliseconds % 1000) * 1000000u;
    deadline.tv_sec += time_t(milliseconds / 1000 + ns / 1000000000u);
    deadline.tv_nsec = long(ns % 1000000000u);
    const int result = pthread_mutex_timedlock(&mutex->mutex, &deadline);
    if (result == 0) {
        mutex->owner = std::this_thread::get_id();
    }
    return result == ETIMEDOUT ? aErrTimeout : sErrorOf(result);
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
    return sErrorOf(pthread_mutex_unlock(&mutex->mutex));
}

aErr aMutex_Destroy(aMutexHandle* mutex)
{
    if (mutex == NULL) {
        return aErrParam;
    }
    aMutex* record = *mutex;
    *mutex = NULL;
    if (!sIsValid(record)) {
        return aErrParam;
    }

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

    const aErr result = sErrorOf(pthread_mutex_destroy(&record->mutex));
    if (result == aErrBusy) {
        return result;
    }
    record->check = aCHECK_DEAD;
    delete record;
    return result;
}
