// The LPC boot-loader simulator's line rate: the chip keeps the rate it synchronised at, and a
// client that reopens its port at another rate is understood only after a "B" command moved
// the chip there. Driven through the updater's own ISP client, in the recovery flow's order:
// the fingerprint on one connection, the rest on a later one.
#include "LpcSimulator.h"
#include "NXPSerial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kSyncRate = 115200;
constexpr uint32_t kFastRate = 57600;

TEST(LpcRate, ReopeningAtAnotherRateWorksOnlyAfterTheBaudRateCommand)
{
    const struct {
        const char* name;
        bool sendBaudCommand;
        const char* line; // what the simulator reports
    } cases[] = {
        {"with B first", true, "rate: 57600 baud"},
        {"without B", false, "fault: rate mismatch: chip 115200, port 57600"},
    };
    std::vector<uint8_t> data(400);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LpcSimulator sim;
        ASSERT_TRUE(sim.start());
        std::string line;
        {
            NXPSerialClass isp;
            ASSERT_EQ(isp.Connect(sim.port().c_str(), kSyncRate), aErrNone);
            ASSERT_EQ(isp.Sync(), aErrNone);
            ASSERT_EQ(isp.GetDeviceID(), aErrNone);
        }
        ASSERT_TRUE(sim.waitForLine("synchronized at 115200 baud", line));

        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(sim.port().c_str(), kSyncRate), aErrNone);
        if (c.sendBaudCommand) {
            ASSERT_EQ(isp.SetBaudRate(kFastRate), aErrNone);
        }
        ASSERT_EQ(isp.Connect(sim.port().c_str(), kFastRate), aErrNone);
        ASSERT_EQ(isp.BaudRate(), kFastRate);
        const int unlocked = isp.Unlock();
        EXPECT_TRUE(sim.waitForLine(c.line, line)) << line;
        if (!c.sendBaudCommand) {
            EXPECT_NE(unlocked, aErrNone) << "the chip heard only garbage";
            continue;
        }
        ASSERT_EQ(unlocked, aErrNone);
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(data.size()), data.data()),
                  aErrNone);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, uint32_t(back.size()), back.data()),
                  aErrNone);
        EXPECT_EQ(back, data);
    }
}

} // namespace
