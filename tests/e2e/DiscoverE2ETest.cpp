// The discover command (-D) of the real program: modules on the USB bench, modules on the
// network inside a private namespace pair, and devices on the bus behind a router. Whole
// output lines are compared.
#include "LabE2E.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using testsupport::RunResult;

namespace {

// USB listings have no address column. The other header, with [IP address], is used for the
// network search and also for a router scan, where the column stays blank.
const std::string kUsbHeader = "    Device    Module   Router  Model          Firmware Version "
                               "(Build)    Device Name";
const std::string kOtherHeader = "    Device    Module   Router  Model          Firmware Version "
                                 "(Build)   [IP address]       Device Name";

// The lines after the listing's header, sorted (enumeration order is the bus's own).
std::vector<std::string> sDeviceLines(const std::vector<std::string>& lines, size_t header)
{
    // min() keeps the start inside the vector when the output is too short: with 2 lines and
    // header 2 it gives 2, an empty range, where header + 1 would point past the end.
    std::vector<std::string> devices(lines.begin() + std::min(lines.size(), header + 1),
                                     lines.end());
    while (!devices.empty() && devices.back().empty()) devices.pop_back();
    // Device lines begin with the eight-digit serial number, so this orders them by serial, and
    // the expected lists must be written in that order.
    std::sort(devices.begin(), devices.end());
    return devices;
}

using DiscoverE2E = LabE2E;

// A module that opens but answers nothing, or only what cannot be a reply to the link's
// start-up, is not responding; it is not in use.
TEST_F(DiscoverE2E, UsbListsTheFamilysModulesAndShowsSilentAndGarbledOnesAsNotResponding)
{
    // Three modules of the family and one device with another vendor number are plugged in. The
    // expected list has three lines, so the fourth device has to be left out without a message.
    if (!startBench({"--module", "40F5849A,model=0x13,args=--name 'bench hub' --build 12345",
                     "--module", "2181F0EE,model=0x21,args=--silent-after 1", "--module",
                     "2181F0F0,model=0x21,args=--sync-address 7 --corrupt-every 1", "--device",
                     "vid=0x1234,pid=0x5678,serial=0BADF00D"}))
        GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram({"-D", "-t", "USB"});
    // Modules that do not respond are shown in the list but do not make the command fail.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = outputLines(r.out);
    const std::vector<std::string> head = {"Searching for Kestrelon devices",
                                           "Discovered Devices: (USB)", kUsbHeader};
    // The size is asserted first because the next check takes begin() + 3, which must not pass the
    // end.
    ASSERT_GE(lines.size(), head.size()) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), head);
    EXPECT_EQ(sDeviceLines(lines, 2),
              (std::vector<std::string>{
                  "    2181F0EE  [Error (18): Device not responding.]",
                  "    2181F0F0  [Error (18): Device not responding.]",
                  "    40F5849A  04       04      KX-Hub-C8      2.15.3 (     12345)         "
                  "bench hub",
              }))
        << r.out;
}

// A user without access to a module's device node (no udev rule for it) sees the module
// listed with the reason and the hint, and the modules it may open as usual.
TEST_F(DiscoverE2E, UsbListsAModuleTheUserMayNotOpenWithTheHintToInstallTheUdevRules)
{
    // The second call runs only once the bench has started, and it names the module the user may
    // open; 2181F0EE is left out and must show the permission error.
    if (!startBench({"--module", "40F5849A,model=0x13,args=--name 'bench hub' --build 12345",
                     "--module", "2181F0EE,model=0x21"}) ||
        !shareBenchWithUnprivilegedUser({"40F5849A"}))
        GTEST_SKIP() << skipWhy;
    const RunResult r = runProgramUnprivileged({"-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = outputLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out << r.err;
    EXPECT_EQ(lines[2], kUsbHeader) << r.out;
    EXPECT_EQ(sDeviceLines(lines, 2),
              (std::vector<std::string>{
                  "    2181F0EE  [Error (12): No permission to open the device. Install the udev "
                  "rules or run with access to USB devices.]",
                  "    40F5849A  04       04      KX-Hub-C8      2.15.3 (     12345)         "
                  "bench hub",
              }))
        << r.out << r.err;
}

TEST_F(DiscoverE2E, TcpipListsModulesOnTheNetworkWithTheirAddresses)
{
    if (!startBench({}) || !makeLab()) GTEST_SKIP() << skipWhy;
    // The two versions lie on either side of a limit: 2.10.4 shows its name and 2.10.3 does not.
    // Model 19 is the 0x13 of the USB tests, so both print as KX-Hub-C8.
    ASSERT_NE(lab->startModule({"--serial", "11111111", "--model", "19", "--version", "2.10.4",
                                "--build", "7", "--name", "new one"}),
              nullptr);
    ASSERT_NE(lab->startModule({"--serial", "22222222", "--model", "14", "--address", "8",
                                "--version", "2.10.3", "--build", "4000000000", "--name", "old"}),
              nullptr);
    const RunResult r = runProgram({"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = outputLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], "Discovered Devices: (TCPIP)");
    EXPECT_EQ(lines[2], kOtherHeader);
    const std::string address = "[" + lab->labAddressText() + "]";
    char padded[32];
    snprintf(padded, sizeof padded, "%-17s", address.c_str());
    // The build is right-aligned in ten places. 4000000000 fills them all and is above the largest
    // signed 32-bit value, 2147483647, so a signed number would print wrongly. Its line ends in
    // two spaces, the gap before the empty name.
    EXPECT_EQ(sDeviceLines(lines, 2),
              (std::vector<std::string>{
                  "    11111111  04       04      KX-Hub-C8      2.10.4 (         7)        " +
                      std::string(padded) + "  new one",
                  "    22222222  08       08      KX-Switch-S2   2.10.3 (4000000000)        " +
                      std::string(padded) + "  ",
              }))
        << r.out << "\nthe module older than 2.10.4 keeps an empty name";
}

TEST_F(DiscoverE2E, WithoutATransportUsbIsSearchedAndThenTheNetwork)
{
    if (!startBench({"--module", "40F5849A"}) || !makeLab()) GTEST_SKIP() << skipWhy;
    ASSERT_NE(lab->startModule({"--serial", "11111111"}), nullptr);
    const RunResult r = runProgram({"-D"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = outputLines(r.out);
    // Seven lines are the opening line plus, for USB and then for the network, a title, a column
    // header and one module.
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[1], "Discovered Devices: (USB)");
    EXPECT_EQ(lines[2], kUsbHeader);
    // A prefix test on the serial is enough, as the columns are covered by the tests for each
    // transport.
    EXPECT_EQ(lines[3].rfind("    40F5849A  ", 0), 0u) << r.out;
    EXPECT_EQ(lines[4], "Discovered Devices: (TCPIP)");
    EXPECT_EQ(lines[5], kOtherHeader);
    EXPECT_EQ(lines[6].rfind("    11111111  ", 0), 0u) << r.out;
}

TEST_F(DiscoverE2E, RouterScanListsTheDevicesOnItsBus)
{
    // Bus addresses are given in decimal and listed in hexadecimal, so 174 appears as AE. The
    // router's own address 2 fills the Router column of both devices found behind it.
    const std::string router =
        "D272031D,model=0x12,args=--address 2 "
        "--bus-device address=6,serial=2181F0EE,model=13,version=2.15.0,build=11,name=left "
        "--bus-device address=174,serial=2181F0EF,model=21,version=2.10.1,build=22 "
        "--bus-device address=252,serial=2181F0F0,serial-error=6";
    if (!startBench({"--module", router}) || !makeLab()) GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram({"-D", "-r", "D272031D"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = outputLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    // No -t is given with -r, and the title then shows the transport as Unknown.
    EXPECT_EQ(lines[1], "Discovered Devices: (Unknown)");
    EXPECT_EQ(lines[2], kOtherHeader);
    EXPECT_EQ(sDeviceLines(lines, 2),
              (std::vector<std::string>{
                  "    2181F0EE  06       02      KX-Relay-8     2.15.0 (        11)         ",
                  "    2181F0EF  AE       02      KX-Load-1      2.10.1 (        22)         ",
              }))
        << r.out << "\nthe device whose serial number cannot be read is left out";
}

TEST_F(DiscoverE2E, AnUnknownRouterGivesAnEmptyListAndFails)
{
    // The bench does hold a module, but with another serial, so the failure is about the router
    // asked for and not about an empty bus.
    if (!startBench({"--module", "40F5849A"}) || !makeLab()) GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram({"-D", "-r", "0BADBEEF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Router 0BADBEEF was not found\n");
    // The title is still printed on failure, and the line for an empty list takes the place of the
    // column header.
    const std::vector<std::string> lines = outputLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], "Discovered Devices: (Unknown)");
    EXPECT_EQ(lines[2], "    No devices found.");
}

} // namespace
