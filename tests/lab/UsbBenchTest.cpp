// The USB bench seen through the real libusb in this process: enumeration, descriptors,
// bulk transfers through to the virtual module, time-outs, injected faults, unplugging
// and re-enumeration.
#include "UsbBench.h"
#include "LabSkip.h"

#include "Await.h"
#include "LabTools.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Device options that name no vid are expected to appear under this vendor id, and open() skips
// devices with another one.
constexpr uint16_t kVendor = KX_USB_VENDOR_ID;
// Bit 7 of a USB endpoint address gives the direction: 0x01 is endpoint 1 towards the device, 0x81
// is endpoint 1 towards the host.
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;
constexpr unsigned kReadLength = 1024; // what the product reads with
// libusb takes a time-out of 0 as no limit, so both times must stay above 0 for a silent device to
// fail a test instead of hanging it.
constexpr unsigned kReadMs = 1000;
constexpr unsigned kWriteMs = 50;
constexpr uint8_t kModuleAddress = 4; // the virtual module's default address
// A packet is an address, the number of data bytes, then the data. The sync request {0xAD, 0}
// carries no data and is answered with {4, 0}, the module's own address.
constexpr uint8_t kSyncAddress = 0xAD;
// First data byte of a request that comes back unchanged: {4, 3, 0xF1, 0x55, 0xAA} returns the
// same five bytes.
constexpr uint8_t kEcho = 0xF1;
constexpr uint8_t kFault = 0xF0;
// Follows kFault as the second data byte: {4, 2, 0xF0, 3} makes the module close its session.
constexpr uint8_t kFaultClose = 3;

// The bench of every test: two modules (high and full speed; the second leaves the bus and
// comes back when its module ends the session), a module-shaped device with no module
// behind it whose endpoints claim a packet size of 0, and four devices the product must
// skip.
const char* const kHub = "40F5849A";
const char* const kRelay = "2181F0EE";
const char* const kZeroPacket = "0BAD0000";
// Options and values alternate. The enumeration test lists the same seven devices by hand, so a
// change here must be made there too. The last two pass the vendor and product checks in open()
// and differ from the modules by their serial text.
const std::vector<std::string> kBenchDevices = {
    "--module", std::string(kHub) + ",model=0x13",
    "--module", std::string(kRelay) + ",model=0x21,mps=64,on-close=reboot,back-ms=100",
    "--device", std::string("pid=0x0031,mps=0,class=ff/88/10,serial=") + kZeroPacket,
    "--device", "vid=0x1234,pid=0x5678,serial=40F5849C",
    "--device", "pid=0x8013,serial=40F5849B",
    "--device", "pid=0x0013,serial=1234567",
    "--device", "pid=0x0013,serial=123456789",
};

// One enumerated device in a form that can be sorted, compared and printed, so that whole lists
// can be checked with a single EXPECT_EQ.
struct Seen {
    uint16_t vid;
    uint16_t pid;
    std::string serial;
    // Orders by vendor, then product, then serial text. For product 0x0013 this gives "1234567",
    // "123456789", "40F5849A", since a prefix sorts before the longer text.
    bool operator<(const Seen& o) const
    {
        return std::tie(vid, pid, serial) < std::tie(o.vid, o.pid, o.serial);
    }
    bool operator==(const Seen& o) const
    {
        return std::tie(vid, pid, serial) == std::tie(o.vid, o.pid, o.serial);
    }
    // GoogleTest finds this operator through the argument's type and uses it to print readable ids
    // when two lists differ.
    friend std::ostream& operator<<(std::ostream& out, const Seen& s)
    {
        // Four hex digits, a colon, four more digits and the terminator need 10 bytes; 16-bit
        // values cannot need more.
        char ids[16];
        snprintf(ids, sizeof ids, "%04x:%04x", s.vid, s.pid);
        return out << ids << " \"" << s.serial << "\"";
    }
};

// unique_ptr skips the deleter for a null pointer, so an empty Handle is fine. Handles are locals
// of the test bodies and so are closed before TearDown ends the context they belong to.
struct HandleCloser {
    void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

// Gives "" both for a device without a serial string and for a failed read; callers cannot tell
// the two apart.
std::string sSerialOf(libusb_device_handle* h, const libusb_device_descriptor& d)
{
    // A string descriptor is at most 255 bytes, 2 of them header, which leaves at most 126 UTF-16
    // units. The ASCII form therefore fits with its terminator.
    unsigned char text[256] = {};
    // In a device descriptor, string index 0 means that there is no such string.
    if (!d.iSerialNumber) return "";
    const int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
    return n < 0 ? "" : std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

class UsbBenchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = testsupport::preloadMissing();
        if (!missing.empty()) KX_LAB_SKIP() << missing;
        if (!bench.start(kBenchDevices)) {
            if (bench.unavailable())
                KX_LAB_SKIP() << "umockdev for Python is not installed: " << bench.errors();
            FAIL() << "the USB bench did not start: " << bench.errors();
        }
        bench.pointLibusbHere();
        ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
    }

    void TearDown() override
    {
        // The context ends while the bench is still running, so libusb does not see its devices
        // vanish during its own shutdown.
        if (ctx) libusb_exit(ctx);
        ctx = nullptr;
        // An unclean exit of the bench fails the test even when its body passed.
        if (bench.pid() > 0) {
            EXPECT_EQ(bench.stop(), 0) << bench.errors();
        }
    }

    // Every device on the bus with its serial-number string ("" when it has none).
    std::vector<Seen> enumerate()
    {
        std::vector<Seen> seen;
        libusb_device** list = nullptr;
        // A negative count reports an error: the loop then does not run, list stays null and the
        // result is empty.
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            libusb_device_handle* h = nullptr;
            // Stays in the result when opening fails, so that such a device shows up as a mismatch
            // and is not taken for one without a serial number.
            std::string serial = "(not opened)";
            if (libusb_open(list[i], &h) == LIBUSB_SUCCESS) {
                serial = sSerialOf(h, d);
                libusb_close(h);
            }
            seen.push_back({d.idVendor, d.idProduct, serial});
        }
        // The 1 also drops the list's reference to each device. A device that is still open is
        // kept alive by its handle.
        if (list) libusb_free_device_list(list, 1);
        // Sorted so that comparisons do not depend on the order in which libusb lists the devices.
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    // The family device with this serial number, opened (null when there is none).
    Handle open(const std::string& serial)
    {
        Handle found;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            libusb_device_handle* h = nullptr;
            // The cheap descriptor checks come first, so a device of another vendor or with
            // product bit 15 set is not opened at all. After a failed open there is no handle to
            // close.
            if (d.idVendor != kVendor || (d.idProduct & 0x8000) ||
                libusb_open(list[i], &h) != LIBUSB_SUCCESS)
                continue;
            // Ownership passes to found on a match, which also ends the loop; a handle that does
            // not match is closed here, or it would leak.
            if (sSerialOf(h, d) == serial)
                found.reset(h);
            else
                libusb_close(h);
        }
        if (list) libusb_free_device_list(list, 1);
        return found;
    }

    // Null when the device is missing and also when its interface cannot be claimed, for instance
    // because another handle holds it. Bulk transfers need the claim, so tests that move data
    // start here.
    Handle openClaimed(const std::string& serial)
    {
        Handle h = open(serial);
        if (h && libusb_claim_interface(h.get(), 0) != LIBUSB_SUCCESS) h.reset();
        return h;
    }

    // Device number of the module on the bus as libusb lists it (0: not listed).
    int listedAddress(const std::string& serial)
    {
        // Opens the device just to read its serial number, and the handle closes on return. A
        // device that is listed but cannot be opened therefore also counts as 0, which suits the
        // polling loops that wait for a device to go or come back.
        Handle h = open(serial);
        return h ? libusb_get_device_address(libusb_get_device(h.get())) : 0;
    }

    static int write(libusb_device_handle* h, const Bytes& bytes)
    {
        int sent = 0;
        // libusb takes a non-const buffer for both directions, hence the copy.
        Bytes copy = bytes;
        const int r = libusb_bulk_transfer(h, kOut, copy.data(), static_cast<int>(copy.size()),
                                           &sent, kWriteMs);
        // A transfer that succeeds but sends too few bytes becomes LIBUSB_ERROR_OTHER, so callers
        // need to compare with LIBUSB_SUCCESS and nothing else.
        return r == LIBUSB_SUCCESS && sent != static_cast<int>(bytes.size()) ? LIBUSB_ERROR_OTHER
                                                                             : r;
    }

    // Returns libusb's code and leaves in the buffer just the bytes that arrived, even when the
    // read failed. The 1024 bytes asked for are a multiple of both packet sizes, 512 and 64, so a
    // full last packet cannot overflow the buffer.
    static int read(libusb_device_handle* h, Bytes& into, unsigned timeoutMs = kReadMs)
    {
        into.assign(kReadLength, 0);
        int got = 0;
        const int r = libusb_bulk_transfer(h, kIn, into.data(), kReadLength, &got, timeoutMs);
        into.resize(static_cast<size_t>(got));
        return r;
    }

    // Sends a packet and returns the module's answer (empty on any failure).
    static Bytes ask(libusb_device_handle* h, const Bytes& packet)
    {
        Bytes reply;
        // The read is not tried after a failed write, so a failure there does not cost another
        // second of waiting.
        if (write(h, packet) != LIBUSB_SUCCESS || read(h, reply) != LIBUSB_SUCCESS) return {};
        return reply;
    }

    testsupport::UsbBench bench;
    // Null until libusb_init succeeds; TearDown relies on that.
    libusb_context* ctx = nullptr;
};

TEST_F(UsbBenchTest, EnumerationListsModulesAndOtherDevicesWithTheirSerialStrings)
{
    const std::vector<Seen> expected = {
        {kVendor, 0x0013, kHub},        // a module
        {kVendor, 0x0021, kRelay},      // a full-speed module
        {kVendor, 0x0031, kZeroPacket}, // packet size 0
        {0x1234, 0x5678, "40F5849C"},   // another vendor
        {kVendor, 0x8013, "40F5849B"},  // product id with bit 15 set
        {kVendor, 0x0013, "1234567"},   // serial text one short
        {kVendor, 0x0013, "123456789"}, // serial text one long
    };
    // Both sides go through the same ordering, so the table above can stay in the order of
    // kBenchDevices.
    std::vector<Seen> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(enumerate(), sorted);
    // The bench's own account agrees: one line per device, each on bus 1 with its number.
    ASSERT_EQ(bench.devices().size(), expected.size());
    // A set drops duplicates, so seven entries for seven devices prove that the numbers are
    // distinct.
    std::set<int> addresses;
    for (const testsupport::BenchDevice& d : bench.devices()) {
        EXPECT_EQ(d.bus, 1) << d.name;
        addresses.insert(d.address);
    }
    EXPECT_EQ(addresses.size(), expected.size());
}

TEST_F(UsbBenchTest, ModulesHaveTheVendorInterfaceWithBulkEndpointsOfTheirPacketSize)
{
    const struct {
        const char* serial;
        uint16_t maxPacket;
        uint8_t speed;
    } cases[] = {{kHub, 512, LIBUSB_SPEED_HIGH},
                 {kRelay, 64, LIBUSB_SPEED_FULL},
                 {kZeroPacket, 0, LIBUSB_SPEED_HIGH}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        Handle h = open(c.serial);
        ASSERT_TRUE(h);
        libusb_device* dev = libusb_get_device(h.get());
        EXPECT_EQ(libusb_get_device_speed(dev), c.speed);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), LIBUSB_SUCCESS);
        // This and the next two count checks are assertions because the lines after them index
        // into the arrays.
        ASSERT_EQ(config->bNumInterfaces, 1);
        ASSERT_EQ(config->interface[0].num_altsetting, 1);
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        EXPECT_EQ(alt.bInterfaceClass, 0xFF);
        EXPECT_EQ(alt.bInterfaceSubClass, 0x88);
        EXPECT_EQ(alt.bInterfaceProtocol, 0x10);
        ASSERT_EQ(alt.bNumEndpoints, 2);
        for (int e = 0; e < 2; ++e) {
            // The low two bits of bmAttributes hold the transfer type.
            EXPECT_EQ(alt.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
            EXPECT_EQ(alt.endpoint[e].wMaxPacketSize, c.maxPacket);
        }
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, kOut);
        EXPECT_EQ(alt.endpoint[1].bEndpointAddress, kIn);
        libusb_free_config_descriptor(config);
    }
}

TEST_F(UsbBenchTest, RequestsReachTheVirtualModuleAndItsRepliesComeBack)
{
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    EXPECT_EQ(ask(h.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
    const Bytes echo = {kModuleAddress, 3, kEcho, 0x55, 0xAA};
    EXPECT_EQ(ask(h.get(), echo), echo);
    // Two requests in one transfer: both replies arrive (in one or two reads).
    Bytes both = echo;
    // Makes one transfer of 5 + 2 = 7 bytes; the module has to split it into two packets by their
    // count bytes.
    both.insert(both.end(), {kSyncAddress, 0});
    ASSERT_EQ(write(h.get(), both), LIBUSB_SUCCESS);
    Bytes replies, more;
    // Collects until all 7 bytes are there. A failed read ends the loop, so a missing reply shows
    // up as a short result after one time-out.
    while (replies.size() < echo.size() + 2 && read(h.get(), more) == LIBUSB_SUCCESS)
        replies.insert(replies.end(), more.begin(), more.end());
    Bytes expected = echo;
    expected.insert(expected.end(), {kModuleAddress, 0});
    EXPECT_EQ(replies, expected);
}

TEST_F(UsbBenchTest, InterfaceClaimedThroughOneHandleIsBusyForAnother)
{
    Handle first = openClaimed(kHub);
    ASSERT_TRUE(first);
    Handle second = open(kHub);
    ASSERT_TRUE(second);
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_ERROR_BUSY);
    // Giving up the interface is enough: the first handle stays open while the second claims the
    // interface and uses it.
    ASSERT_EQ(libusb_release_interface(first.get(), 0), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_SUCCESS);
    EXPECT_EQ(ask(second.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
}

TEST_F(UsbBenchTest, ReadWithNothingToReadTimesOutInTheTimeAskedAndLosesNoLaterReply)
{
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    const unsigned timeoutMs = 300;
    Bytes nothing;
    const auto begin = Clock::now();
    EXPECT_EQ(read(h.get(), nothing, timeoutMs), LIBUSB_ERROR_TIMEOUT);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    EXPECT_TRUE(nothing.empty());
    // With 300 ms asked, 295 to 799 ms pass; the 5 ms allow for rounding and timer differences.
    EXPECT_GE(tookMs, timeoutMs - 5);
    EXPECT_LT(tookMs, timeoutMs + 500); // generous: a loaded machine, sanitizers
    // The discarded URB must not swallow the next reply.
    EXPECT_EQ(ask(h.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
}

TEST_F(UsbBenchTest, BenchRecordsTheLengthOfEachOutTransfer)
{
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    // 1200 bytes sent the way the product must on a 512-byte endpoint, then one large
    // transfer, which must arrive whole (not cut into 16 KiB URBs).
    for (size_t length : {511u, 511u, 178u, 40000u})
        ASSERT_EQ(write(h.get(), Bytes(length, 0)), LIBUSB_SUCCESS) << length;
    // The first three sizes add up to 1200, and each is below 512, so each transfer ends with a
    // short packet. Cut at 16384 bytes, the 40000 would show up as three entries.
    EXPECT_EQ(bench.command("out-sizes " + std::string(kHub)), "ok 511 511 178 40000");
    EXPECT_EQ(bench.command("clear " + std::string(kHub)), "ok");
    EXPECT_EQ(bench.command("out-sizes " + std::string(kHub)), "ok");
}

TEST_F(UsbBenchTest, InjectedInFailuresEndTheNextReadsWithTheirLibusbError)
{
    // Two different kernel errors map to LIBUSB_ERROR_IO, so the cases cover four errors but three
    // libusb codes.
    const struct {
        const char* error;
        int expected;
    } cases[] = {{"EPROTO", LIBUSB_ERROR_IO},
                 {"EILSEQ", LIBUSB_ERROR_IO},
                 {"EOVERFLOW", LIBUSB_ERROR_OVERFLOW},
                 {"EPIPE", LIBUSB_ERROR_PIPE}};
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The 2 is the number of reads to fail: both reads below get the error, and the exchange
        // after them works again without any reset.
        ASSERT_EQ(bench.command("fail-in " + std::string(kHub) + " 2 " + c.error), "ok");
        Bytes reply;
        EXPECT_EQ(read(h.get(), reply), c.expected);
        EXPECT_EQ(read(h.get(), reply), c.expected);
        EXPECT_EQ(ask(h.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
    }
}

TEST_F(UsbBenchTest, InjectedInFailureEndsAReadThatIsAlreadyWaiting)
{
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    int result = 0;
    // The read blocks, so it needs its own thread. Its 10 s limit leaves time to see it waiting
    // and to inject the error; result is read after join(), which makes the access safe from a
    // data race.
    std::thread reader([&] {
        Bytes reply;
        result = read(h.get(), reply, 10000);
    });
    // Kept in a variable and asserted after join(): a failed ASSERT here would return while the
    // thread is still joinable, and destroying it would then end the whole program.
    const bool waiting = testsupport::awaitTrue([&] { return bench.pendingIn(kHub) == 1; });
    EXPECT_EQ(bench.command("fail-in " + std::string(kHub) + " 1"), "ok");
    reader.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(result, LIBUSB_ERROR_IO);
}

TEST_F(UsbBenchTest, StalledEndpointStaysHaltedUntilCleared)
{
    const struct {
        const char* command;
        uint8_t endpoint;
    } cases[] = {{"stall-out", kOut}, {"stall-in", kIn}};
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The count of 1 stalls a single transfer, yet the second one fails too, because the
        // endpoint stays halted until the host clears it.
        ASSERT_EQ(bench.command(std::string(c.command) + " " + kHub + " 1"), "ok");
        auto transfer = [&] {
            Bytes reply;
            // The same lambda drives either direction; the content of the ten bytes does not
            // matter, as they are meant to be refused.
            return c.endpoint == kOut ? write(h.get(), Bytes(10, 0)) : read(h.get(), reply);
        };
        EXPECT_EQ(transfer(), LIBUSB_ERROR_PIPE);
        EXPECT_EQ(transfer(), LIBUSB_ERROR_PIPE); // still halted
        ASSERT_EQ(libusb_clear_halt(h.get(), c.endpoint), LIBUSB_SUCCESS);
        EXPECT_EQ(ask(h.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
    }
    // Stalled transfers never reached the module: only the two requests did.
    EXPECT_EQ(bench.command("out-sizes " + std::string(kHub)), "ok 2 2");
}

TEST_F(UsbBenchTest, UnplugEndsAWaitingReadAndLaterCallsWithNoDevice)
{
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    int result = 0;
    std::thread reader([&] {
        Bytes reply;
        result = read(h.get(), reply, 10000);
    });
    const bool waiting = testsupport::awaitTrue([&] { return bench.pendingIn(kHub) == 1; });
    const auto begin = Clock::now();
    EXPECT_EQ(bench.command("unplug " + std::string(kHub)), "ok");
    reader.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
    // The read could wait for 10 s, so ending within 5 s shows that the unplugging woke it.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)); // ended, not timed out
    EXPECT_EQ(write(h.get(), {kSyncAddress, 0}), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(h.get(), 0), LIBUSB_ERROR_NO_DEVICE);
    h.reset();
    // Polled, because libusb may notice the removal some time after the command has returned.
    EXPECT_TRUE(testsupport::awaitTrue([&] { return listedAddress(kHub) == 0; }));
    // The answer starts with "ok ", so position 3 makes the hub the first device listed; "=-"
    // stands where a device on the bus has its bus and number.
    EXPECT_EQ(bench.command("devices").find(std::string(kHub) + "=-"), 3u);
}

TEST_F(UsbBenchTest, ReplugBringsTheModuleBackWithANewDeviceNumberAndSession)
{
    const int before = listedAddress(kHub);
    ASSERT_GT(before, 0);
    ASSERT_EQ(bench.command("replug " + std::string(kHub) + " 100"), "ok");
    int after = 0;
    ASSERT_TRUE(testsupport::awaitTrue([&] {
        after = listedAddress(kHub);
        // Both conditions are needed: the old number may still be listed just after the command,
        // and 0 is seen while the module is away.
        return after != 0 && after != before;
    }));
    EXPECT_EQ(bench.address(kHub), after);
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    EXPECT_EQ(ask(h.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
}

TEST_F(UsbBenchTest, ModuleEndingItsSessionLeavesAfterItsLastReplyAndComesBack)
{
    const int before = listedAddress(kRelay);
    ASSERT_GT(before, 0);
    Handle h = openClaimed(kRelay);
    ASSERT_TRUE(h);
    // An echo, then a request that makes the module close its session (as a reset does):
    // the echo is still delivered before the device leaves the bus.
    const Bytes echo = {kModuleAddress, 2, kEcho, 0x42};
    Bytes both = echo;
    both.insert(both.end(), {kModuleAddress, 2, kFault, kFaultClose});
    // Both packets go out in one transfer, so the module already has the closing request when it
    // answers the echo.
    ASSERT_EQ(write(h.get(), both), LIBUSB_SUCCESS);
    Bytes reply;
    EXPECT_EQ(read(h.get(), reply), LIBUSB_SUCCESS);
    EXPECT_EQ(reply, echo);
    EXPECT_EQ(read(h.get(), reply), LIBUSB_ERROR_NO_DEVICE);
    // The old handle stays tied to the device that left; the module that returns has a new number
    // and must be opened afresh.
    h.reset();
    int after = 0;
    ASSERT_TRUE(testsupport::awaitTrue([&] {
        after = listedAddress(kRelay);
        return after != 0 && after != before;
    }));
    h = openClaimed(kRelay);
    ASSERT_TRUE(h);
    EXPECT_EQ(ask(h.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
}

TEST_F(UsbBenchTest, BadControlCommandsAreRefusedWithAReason)
{
    const std::string hub = kHub;
    // The commands are built at run time and so need std::string, unlike the tables of literals in
    // the other tests.
    const struct {
        std::string command;
        const char* answer; // the start of the answer
    } cases[] = {
        {"frobnicate", "error unknown command frobnicate"},
        {"unplug 00000000", "error no device 00000000"},
        {"plug " + hub, "error 40F5849A is on the bus"},
        {"fail-in " + hub, "error fail-in takes 2 to 3 argument(s)"},
        {"fail-in " + hub + " many", "error not a number: many"},
        {"fail-in " + hub + " 1 EBOGUS", "error unknown error EBOGUS"},
        {"stall-out " + hub + " -1", "error negative: -1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bench.command(c.command).rfind(c.answer, 0), 0u) << c.command;
    // None of them changed the device.
    EXPECT_EQ(bench.command("devices").rfind(hub + "=1/", 3), 3u);
    Handle h = openClaimed(kHub);
    ASSERT_TRUE(h);
    EXPECT_EQ(ask(h.get(), {kSyncAddress, 0}), (Bytes{kModuleAddress, 0}));
}

// Any failure of stat counts as absent, not just a missing file.
bool sPathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Tries a real connection and drops it at once. A loopback port without a listener refuses
// immediately, so no time-out is needed; a failed socket() also ends up as false, because connect
// then fails.
bool sLoopbackPortOpen(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// The bench as a program, without libusb.
TEST(UsbBenchProgram, ShellModePrintsTheEnvironmentAndStoppingRemovesEverything)
{
    testsupport::UsbBench bench;
    if (!bench.start({"--shell", "--module", kHub})) {
        if (bench.unavailable()) KX_LAB_SKIP() << "umockdev for Python is not installed";
        FAIL() << bench.errors();
    }
    const std::vector<std::string>& lines = bench.lines();
    const std::string preload = "export LD_PRELOAD=libumockdev-preload.so.0";
    const std::string dir = "export UMOCKDEV_DIR=" + bench.umockdevDir();
    EXPECT_NE(std::find(lines.begin(), lines.end(), preload), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), dir), lines.end());
    const std::string envFile =
        bench.umockdevDir().substr(0, bench.umockdevDir().rfind('/')) + "/env";
    EXPECT_EQ(testsupport::readFile(envFile), preload + "\n" + dir + "\n");
    ASSERT_EQ(bench.devices().size(), 1u);
    const int modulePort = bench.devices()[0].modulePort;
    ASSERT_TRUE(sLoopbackPortOpen(modulePort));
    ASSERT_TRUE(sPathExists(bench.umockdevDir() + "/dev/bus/usb"));

    EXPECT_EQ(bench.stop(), 0) << bench.errors();
    EXPECT_FALSE(sPathExists(envFile.substr(0, envFile.rfind('/'))));
    EXPECT_FALSE(sLoopbackPortOpen(modulePort));
}

TEST(UsbBenchProgram, HelpAndBadOptions)
{
    const std::string script = testsupport::sourceDir() + "/lab/usb_bench/usb_bench.py";
    const struct {
        // Help goes to standard output with status 0, while wrong options give status 2 and a
        // message on standard error; the status thus selects the stream searched below.
        std::vector<std::string> args;
        int status;
        const char* text; // in standard output (status 0) or standard error
    } cases[] = {
        {{"--help"}, 0, "replug NAME [MS]"},
        {{"--frobnicate"}, 2, "unknown option"},
        {{"--module", "40F5849A,speed=9"}, 2, "unknown key"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = testsupport::python3();
        argv.push_back(script);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The limit of 20 s keeps a script that fails to exit from blocking the test run.
        const testsupport::RunResult r = testsupport::run(argv, 20000);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos);
    }
}

} // namespace
