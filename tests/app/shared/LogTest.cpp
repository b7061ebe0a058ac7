#include "Log.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::LogCapture;

TEST(Log, PackageZeroIsAlwaysWrittenOthersOnlyWhenMasked)
{
    LogCapture capture(0);
    Log::log(0, "always %d\n", 1);
    Log::log(0x400, "firm\n");
    Log::ActivatePackage(0x400);
    Log::log(0x400, "firm again\n");
    EXPECT_EQ(capture.text(), "always 1\nfirm again\n");
}

TEST(Log, MasksAddUpAndDeactivateClearsOnlyGivenBits)
{
    LogCapture capture(0); // starts from an empty mask and restores the old one
    Log::ActivatePackage(0x1);
    Log::ActivatePackage(0x20);
    EXPECT_EQ(Log::package_bitmask, 0x21u);
    Log::DeactivatePackage(0x1);
    EXPECT_EQ(Log::package_bitmask, 0x20u);
}

TEST(Log, NothingIsWrittenBeforeSetOutput)
{
    LogCapture earlier(0); // an output set before, which must not get the line either
    Log::SetOutput(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Log::log(0, "lost\n"); // must not crash or write anywhere
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(earlier.text(), "");
}

} // namespace
