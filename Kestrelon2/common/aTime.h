// Millisecond clock and sleeps. Library time-outs are differences of aTime_GetMSTicks values.
#ifndef KESTRELON2_ATIME_H
#define KESTRELON2_ATIME_H

#include "aError.h"

#include <stdint.h>

// Largest single sleep slice, in microseconds.
#define aTIME_MAX_SLICE_US 999999u

// Milliseconds on a clock that never steps back (not tied to the calendar); 0 when the clock
// cannot be read. Only differences of its values are meaningful.
uint64_t aTime_GetMSTicks(void);

// Sleeps milliseconds, as osMSSleep. Always aErrNone.
aErr aTime_MSSleep(uint64_t milliseconds);

// Returns at once for 0; otherwise sleeps in successive slices of at most 999999
// microseconds until the whole time has passed. Returns 0.
int osMSSleep(uint64_t milliseconds);

// Sleeper for one slice of microseconds (at most aTIME_MAX_SLICE_US).
typedef void (*aTimeSliceSleeper)(uint32_t microseconds, void* reference);

// The slicing of osMSSleep with its sleeper (must not be NULL) supplied by the caller;
// returns the number of slices taken.
uint32_t osMSSleepSliced(uint64_t milliseconds, aTimeSliceSleeper sleeper, void* reference);

#endif
