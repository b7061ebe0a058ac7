/*
 * Checks the text listings of fingerprints, builds and devices down to the exact spacing of their
 * columns. The tests hand made-up values to a printer together with a CaptureDisplay, which keeps
 * the printed lines in memory. The texts helper then checks the level of those lines and returns
 * their strings for comparison with the expected ones. In a device list the transport argument
 * decides the heading and the column header, while a device's own link type and error decide the
 * form of its row.
 */
#include "Listings.h"
#include "CaptureDisplay.h"
#include "aDefs.h"

#include "DeviceFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using Texts = std::vector<std::string>;
using testsupport::CaptureDisplay;

// The printed lines, in order (the printers write at information level only).
Texts texts(const CaptureDisplay& display)
{
    Texts out;
    for (const CaptureDisplay::Line& line : display.lines) {
        // A line at another level is reported but still returned, so the comparison in the test
        // shows the full output too.
        EXPECT_EQ(line.level, UpdaterDisplayInterface::LEVEL_INFO) << line.text;
        out.push_back(line.text);
    }
    return out;
}

const char* const kUSBHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char* const kAddressHeader = "    Device    Module   Router  Model          Firmware "
                                   "Version (Build)   [IP address]       Device Name";

TEST(Listings, FingerprintIsFourHexWordsInOrder)
{
    CaptureDisplay display;
    Fingerprint fp;
    fp.word[0] = 1;
    fp.word[1] = 0xABCDEF;
    fp.word[2] = 0xFFFFFFFF;
    fp.word[3] = 0x40F5849A;
    _display_fingerprint(display, fp);
    EXPECT_EQ(texts(display), (Texts{"[ 00000001 00ABCDEF FFFFFFFF 40F5849A ]"}));
}

TEST(Listings, BuildsPrintNewestVersionFirstPaddedAndCutTo15)
{
    CaptureDisplay display;
    // The third key has 19 digits and is cut to its first 15. Both columns are 15 wide and
    // left-aligned with a tab between them, so shorter texts are filled up with spaces.
    _display_builds(display, {{"100", "2.1.0"}, {"101", "2.2.0"}, {"1234567890123456789", "1.0.0"}},
                    0x40F5849A);
    EXPECT_EQ(texts(display),
              (Texts{"Build List for device [40F5849A]:\n", "Build          \tVersion        ",
                     "101            \t2.2.0          ", "100            \t2.1.0          ",
                     "123456789012345\t1.0.0          "}));
}

TEST(Listings, EmptyBuildListPrintsOnlyTheNotFoundLine)
{
    CaptureDisplay display;
    _display_builds(display, {}, 0xA);
    EXPECT_EQ(texts(display), (Texts{"No builds found for device [0000000A]"}));
}

TEST(Listings, DeviceListHeadingNamesTheTransport)
{
    // linkType takes plain numbers, so values that match no link, at both ends of a byte, must
    // fall back to "Unknown".
    struct {
        linkType transport;
        const char* heading;
    } cases[] = {{USB, "Discovered Devices: (USB)"},
                 {TCPIP, "Discovered Devices: (TCPIP)"},
                 {0, "Discovered Devices: (Unknown)"},
                 {255, "Discovered Devices: (Unknown)"}};
    for (const auto& c : cases) {
        CaptureDisplay display;
        _display_device_list(display, {}, c.transport);
        EXPECT_EQ(texts(display), (Texts{c.heading, "    No devices found."}));
    }
}

TEST(Listings, DeviceLinesByLinkKindAndError)
{
    DeviceInfo usb = testDevice(USB, 0x40F5849A, 4);
    DeviceInfo busy = testDevice(USB, 0x2181F0EE, 4);
    // On a USB device an error replaces everything after the serial number; the TCPIP device below
    // keeps its full row despite its error.
    busy.error = 25;
    DeviceInfo tcp = testDevice(TCPIP, 0xD272031D, 200); // a code without a name
    tcp.spec.ip_address = htonl(0x7F000001);
    tcp.error = 6; // an address line even with an error
    // 300 does not fit in a byte, so this fails if the patch number is ever narrowed.
    tcp.versionPatch = 300;
    // The name is taken from the model table and padded to 12 here, so the expected row does not
    // depend on the table's wording.
    const std::string hub = aDefs_GetModelName(4);
    char hubColumn[64];
    std::snprintf(hubColumn, sizeof hubColumn, "%-12s", hub.c_str());

    CaptureDisplay display;
    _display_device_list(display, {usb, busy, tcp}, USB);
    // The router address is printed in hex, 0x10 as 10, and the build is right-aligned in ten
    // places, which puts two spaces before 99528558.
    EXPECT_EQ(texts(display),
              (Texts{"Discovered Devices: (USB)", kUSBHeader,
                     std::string("    40F5849A  06       10      ") + hubColumn +
                         "   2.12.5 (  99528558)         bench hub",
                     "    2181F0EE  [Error (25): Device in use. Close all other Veltrane "
                     "associated applications.]",
                     "    D272031D  06       10      Unknown        2.12.300 (  99528558)        "
                     "[127.0.0.1]        bench hub"}));

    CaptureDisplay other;
    // The same USB device listed under TCPIP gets the header with the address column: the argument
    // chooses it, not the devices.
    _display_device_list(other, {usb}, TCPIP);
    EXPECT_EQ(texts(other)[1], kAddressHeader);
}

TEST(Listings, AnErrorLineSaysWhyTheDeviceCouldNotBeConnected)
{
    const std::string inUse = "Device in use. Close all other Veltrane associated applications.";
    const struct {
        aErr error;
        std::string reason;
    } cases[] = {
        {aErrPermission, "No permission to open the device. Install the udev rules or run with "
                         "access to USB devices."},
        {aErrTimeout, "Device not responding."},
        {aErrBusy, inUse},
        {aErrConnection, inUse},
        {aErrIO, inUse},
    };
    for (const auto& c : cases) {
        DeviceInfo failed = testDevice(USB, 0x2181F0EE, 4);
        failed.error = c.error;
        CaptureDisplay display;
        _display_device_list(display, {failed}, USB);
        // Index 2 is the device's row, after the heading and the column header. Three of the codes
        // share one reason, so the number in the row is what tells them apart.
        EXPECT_EQ(texts(display)[2],
                  "    2181F0EE  [Error (" + std::to_string(int(c.error)) + "): " + c.reason + "]")
            << c.error;
    }
}

TEST(Listings, LongModelNamesAreNeverCut)
{
    // Find a model whose name is longer than the 12-character column, if the table has one.
    for (int code = 0; code < 256; ++code) {
        const std::string name = aDefs_GetModelName(static_cast<uint8_t>(code));
        if (name.size() <= 12) continue;
        CaptureDisplay display;
        _display_device_list(display, {testDevice(USB, 1, static_cast<uint8_t>(code))}, USB);
        // The space after the name proves both that it is complete and that it does not run into
        // the version.
        EXPECT_NE(texts(display)[2].find(name + " "), std::string::npos);
        return;
    }
    GTEST_SKIP() << "no model name is longer than the column";
}

} // namespace
