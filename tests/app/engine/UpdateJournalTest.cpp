// The update journal: what is written is read back whole, only the module's own journal is
// taken, a loader matches where the module was, and the file digest is SHA-256.
#include "TestSupport.h"
#include "UpdateJournal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Checks the journal that records an unfinished update in a store directory, one subdirectory per
// serial number. The tests start from the journal built here, written for a module on TCP/IP, and
// change single fields where a case needs it. One group goes through the disk with writeJournal,
// readJournal, readJournals and removeJournal; another compares journals with link specs in memory
// through journalMatches. The line break in the reason is deliberate, as the read-back test relies
// on it.
UpdateJournal sJournal()
{
    UpdateJournal j;
    j.serialNumber = 0x40F5849A;
    j.model = "KX-Hub-A4";
    j.file = "/store/40F5849A/555.bird";
    j.sha256 = "ab";
    j.build = 555;
    j.phase = "firmware";
    j.reason = "The firmware transfer failed\nagain";
    j.link = "TCPIP";
    j.ipAddress = "198.18.3.2";
    j.ipPort = 4000;
    return j;
}

TEST(UpdateJournal, IsReadBackAsWrittenAndGoesWhenRemoved)
{
    testsupport::TempDir store;
    // The module's subdirectory is made before the journal is written into it.
    std::filesystem::create_directories(store.path() + "/40F5849A");
    ASSERT_TRUE(writeJournal(store.path(), sJournal()));

    UpdateJournal read;
    ASSERT_TRUE(readJournal(store.path(), 0x40F5849A, read));
    EXPECT_EQ(read.model, "KX-Hub-A4");
    EXPECT_EQ(read.file, "/store/40F5849A/555.bird");
    EXPECT_EQ(read.build, 555u);
    // A line break inside a value would split it over two lines of the file, so it comes back as a
    // space.
    EXPECT_EQ(read.reason, "The firmware transfer failed again") << "one line per key";
    EXPECT_EQ(read.ipAddress, "198.18.3.2");
    EXPECT_EQ(read.ipPort, 4000u);
    // The phase "firmware" is enough for loaderStarted() to hold.
    EXPECT_TRUE(read.loaderStarted());
    EXPECT_EQ(readJournals(store.path()).size(), 1u);

    removeJournal(store.path(), 0x40F5849A);
    EXPECT_FALSE(readJournal(store.path(), 0x40F5849A, read));
}

TEST(UpdateJournal, AJournalNamingAnotherModuleIsNotTaken)
{
    testsupport::TempDir store;
    std::filesystem::create_directories(store.path() + "/40F5849A");
    // The directory carries the requested serial number but the content names 11111111, so the
    // content decides. The temporary stream is closed at the end of the statement, before the file
    // is read.
    std::ofstream(store.path() + "/40F5849A/.journal") << "serial=11111111\nphase=firmware\n";
    UpdateJournal read;
    EXPECT_FALSE(readJournal(store.path(), 0x40F5849A, read));
}

TEST(UpdateJournal, ALoaderMatchesOnlyWhereTheModuleWas)
{
    auto tcp = [](const char* address, uint32_t port) {
        linkSpec spec{};
        spec.type = TCPIP;
        // inet_addr gives the address in network byte order, while the port is set as a plain
        // number.
        spec.ip_address = inet_addr(address);
        spec.ip_port = port;
        return spec;
    };
    linkSpec usb{};
    usb.type = USB;
    linkSpec bus{};
    bus.type = USB;
    bus.module = 6;
    bus.router_serial_num = 0xD272031D;
    linkSpec otherBus = bus;
    otherBus.router_serial_num = 0xD272031E;
    // The link field stays "TCPIP" here, yet the routed journal must match a spec of type USB:
    // with a router set, the router's serial number and the module address decide.
    UpdateJournal routed = sJournal();
    routed.router = 0xD272031D;
    routed.moduleAddress = 6;
    UpdateJournal onUsb = sJournal();
    onUsb.link = "USB";
    auto usbAt = [](const char* port) {
        linkSpec spec{};
        spec.type = USB;
        // port_name is a fixed buffer, so the port names used here must stay short.
        std::strcpy(spec.port_name, port);
        return spec;
    };
    UpdateJournal atPort = onUsb;
    atPort.usbPort = "1-4.2";
    // Port paths compare whole: "1-4" is no match for "1-4.2". A journal with a port also refuses
    // a spec whose port_name is empty, while a journal without one takes any USB port.
    const struct {
        const char* what;
        UpdateJournal journal;
        linkSpec spec;
        bool matches;
    } cases[] = {
        {"same address and port", sJournal(), tcp("198.18.3.2", 4000), true},
        {"another port", sJournal(), tcp("198.18.3.2", 4001), false},
        {"another address", sJournal(), tcp("198.18.4.2", 4000), false},
        {"USB for a TCP/IP journal", sJournal(), usb, false},
        {"any USB loader for a USB journal without a port", onUsb, usbAt("1-3"), true},
        {"the same USB port path", atPort, usbAt("1-4.2"), true},
        {"another USB port path", atPort, usbAt("1-4.3"), false},
        {"a USB port path's prefix", atPort, usbAt("1-4"), false},
        {"a USB loader whose port is not known", atPort, usb, false},
        {"the bus address behind the router", routed, bus, true},
        {"another bus address", routed, usb, false},
        {"the same bus address behind another router", routed, otherBus, false},
    };
    for (const auto& c : cases) EXPECT_EQ(journalMatches(c.journal, c.spec), c.matches) << c.what;
}

TEST(UpdateJournal, TheFileDigestIsSha256)
{
    testsupport::TempDir dir;
    std::ofstream(dir.path() + "/abc") << "abc";
    // This is the standard SHA-256 test vector for the three bytes "abc", so the file must have no
    // trailing newline.
    EXPECT_EQ(fileSha256(dir.path() + "/abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that cannot be read gives an empty digest, not the digest of empty content.
    EXPECT_EQ(fileSha256(dir.path() + "/missing"), "");
}

} // namespace
