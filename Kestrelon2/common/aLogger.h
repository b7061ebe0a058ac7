// Log pump: a worker thread that hands an open log file to a callback again and again
// until it is disabled. The callback paces the loop (it should wait when it has nothing
// to write, and give disable a wake procedure that ends the wait). Enable, disable and destroy are
// meant for one controlling thread.
#ifndef KESTRELON2_ALOGGER_H
#define KESTRELON2_ALOGGER_H

#include "aError.h"
#include "aFile.h"

#include <stdint.h>

typedef struct aLogger* aLoggerHandle;

// Called on the worker thread with the open log file and the logger's reference number.
typedef void (*aLoggerCallback)(aFileHandle file, uint32_t reference);

// Ends a wait of the callback early (called by disable on the controlling thread).
typedef void (*aLoggerWake)(uint32_t reference);

// Opens path (must not be NULL) for appending, unbuffered, and returns a stopped logger.
// NULL when callback or path is NULL, memory runs out or the file cannot be opened.
aLoggerHandle aLogger_Create(uint32_t reference, aLoggerCallback callback, const char* path);

// Starts the worker. aErrParam: NULL or invalid logger; aErrNone: started or already
// running; aErrResource: the thread could not be started.
aErr aLogger_Enable(aLoggerHandle logger);

// Stops the worker and waits for it to end. aErrParam: NULL or invalid logger; aErrNone:
// stopped, not running, or called from the worker itself (which is not stopped then);
// aErrUnknown: the worker could not be joined.
aErr aLogger_Disable(aLoggerHandle logger);

// Gives a callback that waits for work its wake procedure (NULL for none), which disable
// calls after it has told the worker to stop. aErrParam: NULL or invalid logger, or the
// worker is running.
aErr aLogger_SetWake(aLoggerHandle logger, aLoggerWake wake);

// Disables the logger, closes its file, frees it and sets *logger to NULL; returns the
// disable result. aErrNone without doing anything: logger NULL, *logger NULL or invalid.
// aErrBusy without doing anything: called from the logger's own worker (its callback).
// When disabling fails the logger is kept, file open, and the variable left as it was.
aErr aLogger_Destroy(aLoggerHandle* logger);

#endif
