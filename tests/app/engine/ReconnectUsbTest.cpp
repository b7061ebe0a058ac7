// Finding a device again on the USB bench: one enumeration, the match connected from its
// spec, several devices answering with the loaders' shared serial number refused, and one
// module's update through its re-enumerating loader beside another module's open link.
#include "Reconnect.h"
#include "RecordingSink.h"

#include "BirdFixtures.h"
#include "FlashImage.h"
#include "LoaderSerialNumber.h"
#include "LocalLink.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "UsbBenchFixture.h"
#include "Updater.h"

#include "Module.h"
#include "aTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Veltrane::Kestrelon::Module;

constexpr uint32_t kSerial = 0x40F5849A;

struct ReconnectOverUsb : testsupport::UsbBenchFixture {
    Module module{0, 0};

    void SetUp() override { ASSERT_EQ(module.setConfig(testsupport::localConfig()), aErrNone); }
    void TearDown() override
    {
        module.disconnect();
        UsbBenchFixture::TearDown();
    }
};

TEST_F(ReconnectOverUsb, TheFirstWantedSerialNumberThatAnswersIsConnected)
{
    ASSERT_NO_FATAL_FAILURE(startBench({"--module", "40F5849A,model=4"}));
    struct Case {
        const char* name;
        std::vector<uint32_t> wanted;
        aErr expected;
    };
    const Case cases[] = {
        {"absent", {0x12345678}, aErrNotFound},
        {"the loader number first, then the device's own",
         {kLoaderSerialNumber, kSerial},
         aErrNone},
        {"the device's own", {kSerial}, aErrNone},
    };
    for (const Case& c : cases) {
        int loaders = -1;
        aErr e = aErrUnknown;
        if (c.wanted.size() == 1)
            e = connectFound(module, USB, {c.wanted[0]}, &loaders);
        else
            e = connectFound(module, USB, {c.wanted[0], c.wanted[1]}, &loaders);
        EXPECT_EQ(e, c.expected) << c.name;
        EXPECT_EQ(module.isConnected(), c.expected == aErrNone) << c.name;
        EXPECT_EQ(loaders, 0) << c.name;
        module.disconnect();
    }
}

TEST_F(ReconnectOverUsb, SeveralLoadersAnsweringAreRefusedOnEveryWayBack)
{
    // A module and a bare device of the family, both with the loader serial number.
    ASSERT_NO_FATAL_FAILURE(
        startBench({"--module", "BCDBFBEE,model=4", "--device", "pid=0x0004,serial=BCDBFBEE"}));
    int loaders = 0;
    EXPECT_EQ(connectFound(module, USB, {kLoaderSerialNumber}, &loaders), aErrDuplicate);
    EXPECT_EQ(loaders, 2);
    EXPECT_FALSE(module.isConnected());

    // The flows' reconnection says so once and stops at once, without its pauses.
    RecordingSink sink;
    EventReporter events(sink, EventDevice{kLoaderSerialNumber, {}});
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(reconnectDevice(module, USB, {kLoaderSerialNumber, kSerial}, false, events),
              aErrDuplicate);
    EXPECT_LT(aTime_GetMSTicks() - start, 1000u);
    const auto messages = sink.ofKind(UpdaterEvent::Kind::Message);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, kLevelError);
    EXPECT_EQ(messages[0].text, "Several devices answer with the loader serial number BCDBFBEE; "
                                "connect only one of them");

    // After LOAD went unanswered: the stored spec fails (there is none), then the loader
    // number is refused.
    EXPECT_EQ(reconnectStartedLoader(module, 1), aErrDuplicate);
    EXPECT_FALSE(module.isConnected());
}

TEST_F(ReconnectOverUsb, AnUpdateThroughTheLoaderLeavesAnotherModulesLinkWorking)
{
    testsupport::TempDir dir;
    const std::string firmware = dir.file("fw.bird");
    const std::string flash = dir.file("flash.bin");
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("fw.json"),
        R"({"output": ")" + firmware +
            R"(", "blocks": [)"
            R"({"kind": "info", "build": 777, "version": "2.16.0", "serial": "40F5849A",)"
            R"( "model": "KX-Hub-A4"},)"
            R"({"kind": "loader", "address": "0x20000000", "source": "count=300"},)"
            R"({"kind": "firmware", "address": "0x8000", "source": "marker=777:2.16.0+random=900@5"}]})"));
    // The updated module is away longer than two reconnection attempts, so the third
    // refreshes the device list while the other module's link holds the context.
    ASSERT_NO_FATAL_FAILURE(startBench(
        {"--module",
         "40F5849A,model=4,on-close=reboot,back-ms=50,args=--load-reenumerate --away-ms 2600 "
         "--flash-file " +
             flash,
         "--module", "2181F0EE,model=4"}));

    Module& other = module;
    ASSERT_EQ(other.connect(USB, 0x2181F0EE), aErrNone);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, failed{0};
    std::thread user([&] {
        const uint8_t echo = 0xF1, payload[1] = {0x5A};
        while (!done) {
            uint8_t length = 1, reply[28];
            const aErr sent = other.getLink()->sendPacket(4, echo, 1, payload);
            if (sent == aErrNone &&
                other.getLink()->receivePacket(4, &echo, &length, reply) == aErrNone &&
                length == 2 && reply[1] == 0x5A)
                ++answered;
            else
                ++failed;
            aTime_MSSleep(20);
        }
    });

    RecordingSink sink;
    Outcome outcome;
    std::string log;
    {
        testsupport::LogCapture capture(DEBUG_APP);
        Updater updater("http://127.0.0.1:1/cgi/u", dir.file("store"), sink);
        outcome = updater.Update_Firmware(0x40F5849A, 0, firmware, 0, 0, false);
        log = capture.text();
    }
    done = true;
    user.join();

    EXPECT_EQ(outcome.code, aErrNone) << outcome.reason;
    EXPECT_EQ(readFlash(flash), firmwareImage(firmware));
    EXPECT_NE(log.find("re-reading the USB device list"), std::string::npos) << log;
    EXPECT_EQ(log.find("refreshing libusb context"), std::string::npos) << log;
    EXPECT_EQ(failed, 0) << "the other module's link kept working";
    EXPECT_GT(answered, 50);
    EXPECT_TRUE(other.isConnected());
}

} // namespace
