// The bench of the USB transport tests: modules at two addresses and packet sizes, a
// module-shaped device whose OUT endpoint takes no bytes, and devices the library must
// skip. The fixture points libusb at it and ends the library's shared context afterwards,
// so every test sees a fresh bus.
#ifndef TESTS_UNIX_USBTESTBENCH_H
#define TESTS_UNIX_USBTESTBENCH_H

#include "UsbBench.h"

#include "kxusb_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usbtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHub = 0x40F5849A;   // address 4, packet size 512, model 0x13
constexpr uint32_t kRelay = 0x2181F0EE; // address 6, packet size 64, model 0x21
constexpr uint32_t kZeroPacket = 0x0BAD0000;
constexpr uint32_t kNobody = 0x12345678;
constexpr uint8_t kHubAddress = 4;
constexpr uint8_t kRelayAddress = 6;

inline std::string serialText(uint32_t serial)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = testsupport::preloadMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        const std::vector<std::string> devices = {
            "--module", serialText(kHub) + ",model=0x13",
            "--module", serialText(kRelay) + ",model=0x21,mps=64,args=--address 6",
            "--device", "pid=0x0031,mps=0,class=ff/88/10,serial=" + serialText(kZeroPacket),
            "--device", "vid=0x1234,pid=0x5678,serial=40F5849C",
            "--device", "pid=0x8013,serial=40F5849B",
            "--device", "pid=0x0013,serial=1234567",
            "--device", "pid=0x0013,serial=123456789",
        };
        if (!bench.start(devices)) {
            if (bench.unavailable())
                GTEST_SKIP() << "umockdev is not installed: " << bench.errors();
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

    testsupport::UsbBench bench;
};

} // namespace usbtest

#endif
