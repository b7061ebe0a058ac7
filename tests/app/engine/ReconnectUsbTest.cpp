// Finding a device again on the USB bench: one enumeration, the match connected from its
// spec, and several devices answering with the loaders' shared serial number refused.
#include "Reconnect.h"
#include "RecordingSink.h"

#include "LoaderSerialNumber.h"
#include "LocalLink.h"
#include "UsbBenchFixture.h"

#include "Module.h"
#include "aTime.h"

#include <gtest/gtest.h>

#include <string>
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

} // namespace
