// The bench of the USB transport tests: modules at two addresses and packet sizes, a
// module-shaped device whose OUT endpoint takes no bytes, and devices the library must
// skip; every test gets a fresh bus.
#ifndef TESTS_UNIX_USBTESTBENCH_H
#define TESTS_UNIX_USBTESTBENCH_H

#include "UsbBenchFixture.h"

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

class UsbTest : public testsupport::UsbBenchFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startBench({
            "--module",
            serialText(kHub) + ",model=0x13",
            "--module",
            serialText(kRelay) + ",model=0x21,mps=64,args=--address 6",
            "--device",
            "pid=0x0031,mps=0,class=ff/88/10,serial=" + serialText(kZeroPacket),
            "--device",
            "vid=0x1234,pid=0x5678,serial=40F5849C",
            "--device",
            "pid=0x8013,serial=40F5849B",
            "--device",
            "pid=0x0013,serial=1234567",
            "--device",
            "pid=0x0013,serial=123456789",
        }));
    }
};

} // namespace usbtest

#endif
