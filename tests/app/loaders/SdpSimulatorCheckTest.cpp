// The lab's boot ROM checked against an independent public client of the same protocol:
// imx_uart (Debian's imx-usb-loader) associates with it on a pseudo-terminal, writes a small
// image, reads it back to verify it and jumps to it, with a target description written here.
// A misreading of the protocol in the simulator shows up here before it can hide behind the
// same misreading in our client.
#include "SdpLab.h"
#include "LabSkip.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr const char* kImxUart = "/usr/bin/imx_uart";
constexpr int kRunMs = 30000;
constexpr uint32_t kLoadAddress = 0x20000400;

// The target: its name, then the transfer line (protocol variant, largest transfer, the
// address for a device configuration table, and the RAM regions: DTCM and OCRAM).
constexpr const char* kTargetConfig = "lab-rt1050\n"
                                      "hid,1024,0x20000000,0x20000000,128K,0x20200000,256K\n";

TEST(SdpSimulatorCheck, ImxUartWritesVerifiesAndJumps)
{
    if (::access(kImxUart, X_OK) != 0) KX_LAB_SKIP() << "imx-usb-loader is not installed";
    sdplab::SerialRom rom;
    // Paced at the line rate imx_uart sets; after the jump the started loader prints a line,
    // which is what imx_uart waits for.
    ASSERT_TRUE(rom.start({"--after-jump", "banner", "--quiet"})) << rom.errors();
    testsupport::TempDir dir;
    const sdplab::Bytes image = sdplab::loaderImage(kLoadAddress, 1536);
    ASSERT_TRUE(testsupport::writeFile(dir.file("target.conf"), kTargetConfig));
    ASSERT_TRUE(
        testsupport::writeFile(dir.file("loader.imx"), std::string(image.begin(), image.end())));

    const testsupport::RunResult run =
        testsupport::run({kImxUart, "--no-rtscts", "--verify", rom.pty(), dir.file("target.conf"),
                          dir.file("loader.imx")},
                         kRunMs);
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    EXPECT_EQ(rom.memory(kLoadAddress, image.size()), image);
    const std::string events = rom.events() + " ";
    EXPECT_NE(events.find(" write:0x20000400:1536:0x88888888 "), std::string::npos) << events;
    EXPECT_NE(events.find(" read:0x20000400:"), std::string::npos) << "verified: " << events;
    EXPECT_NE(events.find(" jump:0x20000400:0x20000441 "), std::string::npos) << events;
}

} // namespace
