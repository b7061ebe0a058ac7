// The USB bench's chain from the i.MX boot ROM to the live loader: the updater's serial
// download client writes a loader over HID and jumps to it; the ROM's device leaves the bus and
// the loader arrives as a module with its own serial number, which the library reaches over
// USB: the chip fingerprint by sub-index of option 39, a firmware piece written without INIT or
// LOAD, and a reset that makes the device leave.
#include "UpgradeRequests.h"
#include "LocalLink.h"

#include "Await.h"
#include "SdpLab.h"
#include "TestSupport.h"
#include "UsbBenchFixture.h"
#include "VirtualModule.h"

#include "HID_SDPLoader.h"
#include "Module.h"
#include "SDPLoader.h"
#include "SystemClass.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using namespace Veltrane::Kestrelon;
using namespace upgradetest;
using testsupport::awaitTrue;

constexpr uint32_t kLoaderSerial = 0xBCDBFBEE;
const char* const kLoaderName = "BCDBFBEE";
const char* const kRomName = "1-1";
constexpr uint8_t kFingerprintOption = 39;
// Words in fingerprint order, as --fingerprint takes them.
constexpr std::array<uint32_t, 4> kFingerprint = {0x0BADF00D, 0x600DCAFE, 0x13572468, 0xA5A55A5A};
constexpr uint32_t kLoaderAddress = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;

struct LiveLoaderChain : testsupport::UsbBenchFixture {
    testsupport::TempDir dir;
    std::string flashFile = dir.file("flash.bin");
    std::unique_ptr<Module> module;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startBench({
            "--hid-sdp",
            "0x1fc9:0x0130,then=" + std::string(kLoaderName) +
                ",then-ms=50,on-close=leave,args=--reset-closes --fingerprint "
                "0BADF00D,600DCAFE,13572468,A5A55A5A --flash-file " +
                flashFile,
        }));
    }
    void TearDown() override
    {
        if (module) module->disconnect();
        module.reset();
        UsbBenchFixture::TearDown();
        ::unsetenv("UMOCKDEV_DIR");
    }
};

TEST_F(LiveLoaderChain, JumpBringsTheLoaderThatTakesFirmwareWithoutInitOrLoad)
{
    ASSERT_EQ(bench.devices().size(), 2u);
    EXPECT_EQ(bench.devices()[1].name, kLoaderName);
    EXPECT_EQ(bench.address(kLoaderName), 0) << "off the bus until the jump";

    // The ROM's part, through the updater's client; hidapi is closed before the device leaves.
    const sdplab::Bytes loader = sdplab::loaderImage(kLoaderAddress, 3000, 7);
    {
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID)));
        ASSERT_EQ(sdp.init(), SDPLoader::SDP_OK);
        ASSERT_EQ(sdp.writeLoader(loader.data(), loader.size(), kLoaderAddress), SDPLoader::SDP_OK);
        ASSERT_EQ(sdp.startLoader(kLoaderAddress), SDPLoader::SDP_OK);
    }
    const std::string sdp = std::string("sdp ") + kRomName + " ";
    EXPECT_NE(bench.command(sdp + "events").find("jump:0x20000400:0x20000441"), std::string::npos);
    EXPECT_EQ(sdplab::hexBytes(bench.command(sdp + "memory " + sdplab::hex32(kLoaderAddress) + " " +
                                             std::to_string(loader.size()))),
              loader)
        << "the loader arrived byte for byte";
    ASSERT_TRUE(awaitTrue([&] { return bench.address(kRomName) == 0; })) << "the ROM left";
    ASSERT_TRUE(awaitTrue([&] { return bench.address(kLoaderName) > 0; })) << "the loader came";

    module.reset(new Module(4));
    ASSERT_EQ(module->setConfig(testsupport::localConfig()), aErrNone);
    ASSERT_EQ(module->connect(USB, kLoaderSerial), aErrNone);
    SystemClass system;
    system.init(module.get(), 0);
    for (uint8_t sub = 0; sub < 4; ++sub) {
        uint32_t word = 0;
        ASSERT_EQ(system.getUEI32(kFingerprintOption, sub, &word), aErrNone);
        EXPECT_EQ(word, kFingerprint[3 - sub]) << "sub-index " << int(sub);
    }

    Link* link = module->getLink();
    const Bytes piece = pattern(60, 9);
    ASSERT_EQ(ask(link, 4, prepare(0x60002000)), prepared(256));
    ASSERT_TRUE(sendData(link, 4, piece));
    EXPECT_EQ(ask(link, 4, {kUpgrade, kSum}), summed(byteSum(piece)));
    EXPECT_EQ(ask(link, 4, writeCount(uint16_t(piece.size()))), status(0));
    std::vector<testsupport::FlashSegment> flash;
    ASSERT_TRUE(testsupport::readFlashImage(flashFile, &flash));
    EXPECT_EQ(flash, (std::vector<testsupport::FlashSegment>{{0x60002000, piece}}));

    // A reset ends the module's session; with on-close=leave the device leaves the bus.
    EXPECT_EQ(system.reset(), aErrNone);
    EXPECT_TRUE(awaitTrue([&] { return bench.address(kLoaderName) == 0; })) << "it left";
}

} // namespace
