// A test fixture for programs that use libusb in their own process against the lab's USB
// bench (test areas made with USB_BENCH): starts the bench with the given devices and points
// libusb at it, or skips when this program or machine cannot run it; afterwards ends the
// library's shared USB context before it stops the bench.
#ifndef TESTS_SUPPORT_USBBENCHFIXTURE_H
#define TESTS_SUPPORT_USBBENCHFIXTURE_H

#include "UsbBench.h"
#include "LabSkip.h"

#include "kxusb_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

class UsbBenchFixture : public ::testing::Test {
protected:
    // Call from SetUp through ASSERT_NO_FATAL_FAILURE; skips or fails the test when the bench
    // cannot be had.
    void startBench(const std::vector<std::string>& devices)
    {
        const std::string missing = preloadMissing();
        if (!missing.empty()) KX_LAB_SKIP() << missing;
        if (!bench.start(devices)) {
            if (bench.unavailable())
                KX_LAB_SKIP() << "umockdev is not installed: " << bench.errors();
            FAIL() << "the USB bench did not start: " << bench.errors();
        }
        bench.pointLibusbHere();
    }

    void TearDown() override
    {
        if (bench.pid() <= 0) return;
        // The shared context must be gone before the bench, and must not outlive the test.
        EXPECT_EQ(Kestrelon_libusb_exit(), aErrNone) << "a transport record was left open";
        EXPECT_EQ(bench.stop(), 0) << bench.errors();
    }

    UsbBench bench;
};

} // namespace testsupport

#endif
