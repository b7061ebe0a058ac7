// Millisecond clock and sliced sleeps.
#include "aTime.h"

#include <errno.h>
#include <time.h>

#define aTIME_MS_PER_S 1000u
#define aTIME_US_PER_MS 1000u
#define aTIME_NS_PER_MS 1000000u

uint64_t aTime_GetMSTicks(void)
{
    // A monotonic clock keeps time-outs bounded when the wall clock is stepped.
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * aTIME_MS_PER_S +
           static_cast<uint64_t>(now.tv_nsec) / aTIME_NS_PER_MS;
}

// Sleeps one slice in full, resuming after signals.
static void sSleepSlice(uint32_t microseconds, void*)
{
    struct timespec request = {static_cast<time_t>(microseconds / 1000000u),
                               static_cast<long>(microseconds % 1000000u) * 1000L};
    struct timespec remaining;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

uint32_t osMSSleepSliced(uint64_t milliseconds, aTimeSliceSleeper sleeper, void* reference)
{
    if (sleeper == NULL || milliseconds == 0) {
        return 0;
    }
    // Saturate instead of wrapping for absurdly long sleeps.
    const uint64_t limit = UINT64_MAX / aTIME_US_PER_MS;
    uint64_t remaining = milliseconds > limit ? UINT64_MAX : milliseconds * aTIME_US_PER_MS;
    uint32_t slices = 0;
    while (remaining > 0) {
        const uint32_t slice =
            remaining > aTIME_MAX_SLICE_US ? aTIME_MAX_SLICE_US : static_cast<uint32_t>(remaining);
        sleeper(slice, reference);
        remaining -= slice;
        slices++;
    }
    return slices;
}

int osMSSleep(uint64_t milliseconds)
{
    osMSSleepSliced(milliseconds, sSleepSlice, NULL);
    return 0;
}

aErr aTime_MSSleep(uint64_t milliseconds)
{
    osMSSleep(milliseconds);
    return aErrNone;
}
