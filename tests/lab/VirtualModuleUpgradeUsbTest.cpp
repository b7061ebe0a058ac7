// The virtual module's upgrade side on the USB bench: LOAD with re-enumeration and REBOOT
// each make the device leave the bus and come back with a new device number, the loader
// still running after the first and the new firmware after the second.
#include "UpgradeRequests.h"
#include "LocalLink.h"

#include "Await.h"
#include "TestSupport.h"
#include "UsbBenchFixture.h"
#include "VirtualModule.h"

#include "Module.h"
#include "SystemClass.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Veltrane::Kestrelon;
using namespace upgradetest;
using testsupport::awaitTrue;

constexpr uint32_t kSerial = 0x40F5849A;
const char* const kName = "40F5849A";

struct UpgradeOverUsb : testsupport::UsbBenchFixture {
    testsupport::TempDir dir;
    std::string stateFile = dir.file("state.json");
    std::unique_ptr<Module> module;

    void SetUp() override
    {
        // The device is back on the bus (back-ms) before its module listens again
        // (away-ms): the bench waits for the module.
        ASSERT_NO_FATAL_FAILURE(startBench({
            "--module",
            std::string(kName) +
                ",on-close=reboot,back-ms=50,args=--load-reenumerate "
                "--away-ms 300 --next-build 4242 --state-file " +
                stateFile,
        }));
    }
    void TearDown() override
    {
        if (module) module->disconnect();
        module.reset();
        UsbBenchFixture::TearDown();
    }

    void connect()
    {
        if (module) module->disconnect();
        module.reset(new Module(4));
        ASSERT_EQ(module->setConfig(testsupport::localConfig()), aErrNone);
        ASSERT_EQ(module->connect(USB, kSerial), aErrNone);
    }
    Link* link() { return module->getLink(); }

    // Awaits the device leaving the bus and coming back with another device number.
    void awaitLeaveAndReturn(int before)
    {
        ASSERT_TRUE(awaitTrue([&] { return bench.address(kName) == 0; })) << "it left";
        int after = 0;
        ASSERT_TRUE(awaitTrue([&] {
            after = bench.address(kName);
            return after != 0;
        })) << "it came back";
        EXPECT_NE(after, before);
    }
};

TEST_F(UpgradeOverUsb, LoadAndRebootMakeTheDeviceLeaveAndReturn)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    const int first = bench.address(kName);
    ASSERT_EQ(ask(link(), 4, {kUpgrade, kInit}).size(), 6u);
    ASSERT_EQ(ask(link(), 4, prepare(kLoadBase)), prepared(256));
    ASSERT_TRUE(sendData(link(), 4, pattern(30, 1)));
    ASSERT_EQ(ask(link(), 4, {kUpgrade, kLoad}), (Bytes{kUpgrade, kLoad}));
    ASSERT_NO_FATAL_FAILURE(awaitLeaveAndReturn(first));

    ASSERT_NO_FATAL_FAILURE(connect());
    const int second = bench.address(kName);
    ASSERT_EQ(ask(link(), 4, prepare(0x8000)), prepared(256)) << "the loader still runs";
    const Bytes firmware = pattern(40, 2);
    ASSERT_TRUE(sendData(link(), 4, firmware));
    EXPECT_EQ(ask(link(), 4, writeCount(40)), status(0));
    ASSERT_TRUE(send(link(), 4, {kUpgrade, kReboot}));
    ASSERT_NO_FATAL_FAILURE(awaitLeaveAndReturn(second));

    ASSERT_NO_FATAL_FAILURE(connect());
    SystemClass system;
    system.init(module.get(), 0);
    uint32_t build = 0;
    ASSERT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4242u);
    auto state = testsupport::readUpgradeState(stateFile);
    EXPECT_EQ(state["boots"], "2");
    EXPECT_EQ(state["mode"], "firmware");
}

} // namespace
