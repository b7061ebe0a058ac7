// Millisecond clock and sliced sleeps.
#include "aTime.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Stands in for the real sleep and notes each slice, so the cutting is tested without waiting.
void sRecordSlice(uint32_t microseconds, void* reference)
{
    static_cast<std::vector<uint32_t>*>(reference)->push_back(microseconds);
}

TEST(Time, SleepIsCutIntoSlicesBelowOneSecond)
{
    struct Case {
        uint64_t milliseconds;
        std::vector<uint32_t> slices;
    };
    // A slice is at most 999999 microseconds. For 2500 ms, two full slices make 1999998 and leave
    // 500002.
    const Case cases[] = {
        {0, {}},
        {1, {1000}},
        {999, {999000}},
        {1000, {999999, 1}},
        {2500, {999999, 999999, 500002}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> slices;
        EXPECT_EQ(c.slices.size(), osMSSleepSliced(c.milliseconds, sRecordSlice, &slices));
        EXPECT_EQ(c.slices, slices) << c.milliseconds;
    }
    // Without a sleep function there is nothing to call, and no slices are counted.
    EXPECT_EQ(0u, osMSSleepSliced(5, nullptr, nullptr));
}

TEST(Time, ZeroSleepReturnsAtOnceAndTicksNeverGoBack)
{
    const uint64_t before = aTime_GetMSTicks();
    EXPECT_NE(0u, before);
    EXPECT_EQ(aErrNone, aTime_MSSleep(0));
    EXPECT_EQ(0, osMSSleep(0));
    EXPECT_EQ(aErrNone, aTime_MSSleep(2));
    const uint64_t after = aTime_GetMSTicks();
    // The 2 ms sleep must show in the clock in full.
    EXPECT_GE(after, before + 2);
}

} // namespace
