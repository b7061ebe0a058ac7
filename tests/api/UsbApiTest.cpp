// The object API over USB through the lab's USB bench: a Module connected by serial number
// reads its identity, reaches a device behind it and receives stream samples.
#include "Await.h"
#include "LocalLink.h"
#include "UsbBenchFixture.h"

#include "Module.h"
#include "SystemClass.h"
#include "kxusb_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using namespace Veltrane::Kestrelon;
using testsupport::awaitTrue;

using testsupport::localConfig;

// Both serials appear again as hex text in SetUp. Change them in both places, or the connect and
// the reads below no longer match the bench.
constexpr uint32_t kRouterSerial = 0x40F5849A;
constexpr uint32_t kDeviceSerial = 0x2181F0EE;

struct UsbApi : testsupport::UsbBenchFixture {
    void SetUp() override
    {
        // A fatal failure inside startBench returns only from that call, so the macro passes it on
        // and ends SetUp too.
        ASSERT_NO_FATAL_FAILURE(startBench({
            "--module",
            "40F5849A,model=0x13,args=--name bench-router --stream-ms 20 "
            "--bus-device address=6,serial=2181F0EE,model=13,name=left",
        }));
    }
};

TEST_F(UsbApi, ConnectsBySerialNumberAndReadsIdentityRouterDeviceAndStreams)
{
    Module router(2);
    ASSERT_EQ(router.setConfig(localConfig()), aErrNone);
    // The miss comes first on the same Module, so the next connect also shows that a failed
    // attempt leaves the object usable.
    EXPECT_EQ(router.connect(USB, 0x12345678), aErrNotFound) << "no such module";
    ASSERT_EQ(router.connect(USB, kRouterSerial), aErrNone);
    // The Module was built with address 2; after connecting it holds the module's own.
    EXPECT_EQ(router.getModuleAddress(), 4);
    SystemClass system;
    system.init(&router, 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kRouterSerial);
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x13);
    ASSERT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version >> 24, 0x2Fu) << "a packed version";
    ASSERT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 99528558u);
    uint8_t name[32];
    size_t received = 0;
    ASSERT_EQ(system.getName(name, sizeof name, &received), aErrNone);
    EXPECT_EQ(std::string(name, name + received), "bench-router");

    {
        // This scope ends the device objects before router, which they connect through, is
        // disconnected.
        Module device(6);
        ASSERT_EQ(device.connectThroughLinkModule(&router), aErrNone);
        SystemClass deviceSystem;
        deviceSystem.init(&device, 0);
        ASSERT_EQ(deviceSystem.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, kDeviceSerial);
        ASSERT_EQ(deviceSystem.getName(name, sizeof name, &received), aErrNone);
        EXPECT_EQ(std::string(name, name + received), "left");
    }

    // Atomic, so the callback may count on another thread while the test polls.
    std::atomic<int> samples{0};
    ASSERT_EQ(system.registerOptionCallback(
                  22, true, [&](const aPacket*, void*) -> uint8_t { return uint8_t(++samples); },
                  nullptr),
              aErrNone);
    EXPECT_TRUE(awaitTrue([&] { return samples.load() >= 3; }));
    uint32_t uptime = 0;
    // A read can find no fresh sample, so it is repeated until one succeeds.
    EXPECT_TRUE(awaitTrue([&] { return system.getUptime(&uptime) == aErrNone; }));
    // Locals are destroyed in reverse order, samples before router, so the link is closed here
    // while the counter the callback refers to still exists.
    router.disconnect();
}

} // namespace
