// Log pump worker over a library thread.
#include "aLogger.h"

#include "aCheck.h"

#include "aThread.h"

#include <stdlib.h>

#include <atomic>
#include <new>

struct aLogger {
    uint32_t reference;
    uint32_t check;
    std::atomic<bool> running;
    aLoggerCallback callback;
    aLoggerWake wake; // may be NULL
    aFileHandle file;
    aThreadHandle worker; // NULL while no worker runs
};

static bool sIsValid(const aLogger* logger)
{
    return logger != NULL && logger->check == aLOGGER_CHECK;
}

// The logger whose worker runs on this thread, if any. Set by the worker itself, so calls
// from the callback are recognised even before the controlling thread has stored the
// worker's handle.
static thread_local const aLogger* tWorkerOf = NULL;

static bool sOnOwnWorker(const aLogger* logger)
{
    return tWorkerOf == logger;
}

static void* sWorker(void* argument)
{
    aLogger* logger = static_cast<aLogger*>(argument);
    tWorkerOf = logger;
    while (logger->running.load()) {
        logger->callback(logger->file, logger->reference);
    }
    return NULL;
}

aLoggerHandle aLogger_Create(uint32_t reference, aLoggerCallback callback, const char* path)
{
    if (callback == NULL || path == NULL) {
        return NULL;
    }
    aLogger* logger = new (std::nothrow) aLogger;
    if (logger == NULL) {
        return NULL;
    }
    logger->file = aFile_Open(path, kFileAppend);
    if (logger->file == NULL) {
        delete logger;
        return NULL;
    }
    // An unbuffered file keeps what was logged even if the program dies.
    aFile_SetUnbuffered(logger->file);
    logger->reference = reference;
    logger->running = false;
    logger->callback = callback;
    logger->wake = NULL;
    logger->worker = NULL;
    logger->check = aLOGGER_CHECK;
    return logger;
}

aErr aLogger_Enable(aLoggerHandle logger)
{
    if (!sIsValid(logger)) {
        return aErrParam;
    }
    if (logger->running.load()) {
        return aErrNone;
    }
    logger->running = true;
    logger->worker = aThread_Create(sWorker, logger);
    if (logger->worker == NULL) {
        logger->running = false;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLoggerHandle logger)
{
    if (!sIsValid(logger)) {
        return aErrParam;
    }
    if (sOnOwnWorker(logger) || logger->worker == NULL) {
        return aErrNone;
    }
    logger->running = false;
    // A callback waiting for something to write ends its wait and sees the flag.
    if (logger->wake != NULL) {
        logger->wake(logger->reference);
    }
    return aThread_Destroy(&logger->worker) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_SetWake(aLoggerHandle logger, aLoggerWake wake)
{
    if (!sIsValid(logger) || logger->worker != NULL) {
        return aErrParam;
    }
    logger->wake = wake;
    return aErrNone;
}

aErr aLogger_Destroy(aLoggerHandle* logger)
{
    if (logger == NULL || !sIsValid(*logger)) {
        return aErrNone;
    }
    aLogger* record = *logger;
    if (sOnOwnWorker(record)) {
        // Freeing the record under its own running worker would pull it from under it.
        return aErrBusy;
    }
    const aErr result = aLogger_Disable(record);
    if (result != aErrNone) {
        return result;
    }
    aFile_Close(&record->file);
    record->check = aCHECK_DEAD;
    delete record;
    *logger = NULL;
    return result;
}
