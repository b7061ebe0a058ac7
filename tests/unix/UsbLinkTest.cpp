// Links and discovery over USB against the lab's USB bench: a link that exchanges packets,
// sharing by serial number, why a link cannot be made, unplugging under a running link,
// coming back after a re-enumeration, and enumeration that reports only the family's modules.
#include "UsbTestBench.h"

#include "Await.h"
#include "PacketPtr.h"
#include "VirtualModule.h"

#include "aLink.h"
#include "discover.h"
#include "unix_streamusb.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

using namespace usbtest;

namespace {

// Sends an echo request and waits for the module's echo.
bool sEcho(aLinkRef link, uint8_t address, uint8_t tag)
{
    // The third byte is the tag's complement, so tag 1 travels as 0x01, 0xFE after the command
    // byte.
    const uint8_t data[3] = {testsupport::kCmdEcho, tag, uint8_t(~tag)};
    aPacket* p = aPacket_CreateWithData(address, sizeof data, data);
    const aErr put = aLink_PutPacket(link, p);
    // Destroyed before the result is looked at, so the early return for a failed put leaks
    // nothing.
    aPacket_Destroy(&p);
    if (put != aErrNone) return false;
    testsupport::PacketPtr reply(aLink_AwaitPacket(link, 5000));
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t n = 0;
    if (!reply || aPacket_GetBytes(reply.get(), wire, sizeof wire, &n) != aErrNone) return false;
    // Five bytes are the two header bytes and the three of data. For the relay and tag 9, index 0
    // holds address 6, index 2 the command and index 3 the 9. Only the first packet to arrive is
    // examined, so another packet ahead of the echo makes this false.
    return n == 5 && wire[0] == address && wire[2] == testsupport::kCmdEcho && wire[3] == tag;
}

struct Found {
    uint32_t serial, model, type, usbId, module;
    std::string port;
    // Orders by serial and model alone, which is enough to line up two lists for comparison;
    // equality below compares all six fields.
    bool operator<(const Found& o) const
    {
        return std::tie(serial, model) < std::tie(o.serial, o.model);
    }
    bool operator==(const Found& o) const
    {
        return std::tie(serial, model, type, usbId, module, port) ==
               std::tie(o.serial, o.model, o.type, o.usbId, o.module, o.port);
    }
};

// Enumeration callback; ref must point to a vector of Found. Setting success counts the module,
// and returning true asks for the next one.
bool sCollect(const linkSpec* spec, bool* success, void* ref)
{
    // strnlen bounds the port name by its field, so a name that fills the field without a
    // terminator is not read past its end.
    static_cast<std::vector<Found>*>(ref)->push_back(
        {spec->serial_num, spec->model, spec->type, spec->usb_id, spec->module,
         std::string(spec->port_name, strnlen(spec->port_name, sizeof spec->port_name))});
    *success = true;
    return true;
}

// Counts the first module and returns false, which ends the enumeration there.
bool sTakeFirst(const linkSpec*, bool* success, void*)
{
    *success = true;
    return false;
}

TEST_F(UsbTest, ALinkToAModuleExchangesPacketsAndIsSharedBySerialNumber)
{
    aLinkRef link = aLink_CreateUSB(kRelay);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
    for (uint8_t tag = 1; tag <= 3; ++tag) EXPECT_TRUE(sEcho(link, kRelayAddress, tag)) << int(tag);
    // A second create for the same serial returns the same link and takes another hold on it, so
    // each create needs its own destroy.
    aLinkRef again = aLink_CreateUSB(kRelay);
    EXPECT_EQ(again, link);
    EXPECT_EQ(aLink_Destroy(&again), aErrNone);
    EXPECT_TRUE(sEcho(link, kRelayAddress, 9)) << "one destroy leaves it running";
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_EQ(aLink_CreateUSB(kNobody), 0u);
}

// The relay sits on port 1-2. An empty path accepts it wherever it is, while 1-2.1 shows that the
// whole path must match, not just its beginning.
TEST_F(UsbTest, ALinkAtAPortPathOpensOnlyTheModuleThere)
{
    const struct {
        const char* port;
        aErr why;
    } cases[] = {{"1-2", aErrNone}, {"", aErrNone}, {"1-1", aErrNotFound}, {"1-2.1", aErrNotFound}};
    for (const auto& c : cases) {
        // Starts as a value no case expects, so a call that leaves it unset fails the check.
        aErr why = aErrUnknown;
        aLinkRef link = aLink_CreateUSBAt(kRelay, c.port, &why);
        EXPECT_EQ(why, c.why) << c.port;
        EXPECT_EQ(link != 0, c.why == aErrNone) << c.port;
        if (link) {
            EXPECT_TRUE(sEcho(link, kRelayAddress, 1)) << c.port;
            EXPECT_EQ(aLink_Destroy(&link), aErrNone);
        }
    }
}

TEST_F(UsbTest, ALinkThatCannotBeMadeSaysWhy)
{
    // Another opener claimed the hub's interface first (as another program would).
    aStreamRef holder = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kHub, &holder), aErrNone);
    const struct {
        const char* name;
        uint32_t serial;
        aErr why;
    } cases[] = {
        {"no such module", kNobody, aErrNotFound},
        {"no usable interface", kZeroPacket, aErrConfiguration},
        {"claimed elsewhere", kHub, aErrBusy},
    };
    for (const auto& c : cases) {
        aErr why = aErrNone;
        EXPECT_EQ(aLink_CreateUSB(c.serial, &why), 0u) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    EXPECT_EQ(aStream_Destroy(&holder), aErrNone);

    aErr why = aErrUnknown;
    aLinkRef link = aLink_CreateUSB(kHub, &why);
    EXPECT_NE(link, 0u) << "free again";
    EXPECT_EQ(why, aErrNone);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

TEST_F(UsbTest, UnpluggingUnderALinkIsAnErrorAndTheModuleCanBeReachedWhenItReturns)
{
    const std::string name = serialText(kHub);
    aLinkRef link = aLink_CreateUSB(kHub);
    ASSERT_NE(link, 0u);
    ASSERT_TRUE(sEcho(link, kHubAddress, 1));
    // rfind at position 0 tests that the bench's reply begins with "ok".
    ASSERT_EQ(bench.command("unplug " + name).rfind("ok", 0), 0u);
    // The link finds out about the unplugging on its own time, so the status is polled.
    EXPECT_TRUE(testsupport::awaitTrue([&] {
        return aLink_GetStatus(link) != uint32_t(kLinkStatusRunning);
    })) << "the link noticed";
    // A failed link must still be destroyed. It also has to go before the exit below, which is
    // refused as busy while a transport uses the shared context.
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);

    ASSERT_EQ(bench.command("plug " + name).rfind("ok", 0), 0u);
    // A fresh view of the bus, as the update flow takes while a module re-enumerates.
    ASSERT_EQ(Kestrelon_libusb_exit(), aErrNone);
    // The module may not be back on the bus at once, so creation is retried until it gives a link.
    ASSERT_TRUE(testsupport::awaitTrue([&] {
        link = aLink_CreateUSB(kHub);
        return link != 0;
    }));
    EXPECT_TRUE(sEcho(link, kHubAddress, 2));
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

TEST_F(UsbTest, EnumerationReportsOnlyTheFamilysModulesWithEightDigitSerialsAndTheirPorts)
{
    std::vector<Found> found;
    // Of the seven devices on the bench, four are left out: another vendor, a product id with bit
    // 15 set, and serials of seven and nine digits. The device whose packet size is 0 is counted
    // although it cannot be opened.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &found, 0), 3);
    std::sort(found.begin(), found.end());
    const std::vector<Found> expected = {
        {kZeroPacket, 0x31, USB, kZeroPacket, 0, "1-3"},
        {kRelay, 0x21, USB, kRelay, 0, "1-2"},
        {kHub, 0x13, USB, kHub, 0, "1-1"},
    };
    std::vector<Found> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(found, sorted);

    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sTakeFirst, nullptr, 0), 1) << "stops at once";

    // The caller owns the returned spec and releases it with aLinkSpec_Destroy.
    linkSpec* spec = aDiscovery_FindModule(USB, kRelay, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->serial_num, kRelay);
    EXPECT_EQ(spec->model, 0x21u);
    aLinkSpec_Destroy(&spec);
    EXPECT_EQ(aDiscovery_FindModule(USB, kNobody, 0), nullptr);
    // Which module comes first is not fixed here, so only a nonzero serial is required.
    spec = aDiscovery_FindFirstModule(USB, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_NE(spec->serial_num, 0u);
    aLinkSpec_Destroy(&spec);
}

} // namespace
