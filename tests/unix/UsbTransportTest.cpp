// The USB transport against the lab's USB bench: opening by serial number, the 511-byte
// rule, the error tolerance, the kernel-driver node, and the shared context's refresh.
#include "UsbTestBench.h"

#include "Await.h"
#include "Pty.h"

#include "unix_streamusb.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace usbtest;

namespace {

// Owns one transport handle for a scope, so a failed ASSERT still destroys it. It must not be
// copied, since both copies would destroy the same handle. Passing false makes a transport for the
// kernel driver's node instead of libusb.
struct Device {
    kxusb_handle h = nullptr;
    explicit Device(bool libusb = true) : h(kxusb_create_usb(libusb)) {}
    ~Device()
    {
        if (h) kxusb_destroy(&h);
    }
};

// A request the virtual module answers: the sync query gets [its address, 0] back.
const Bytes kSyncQuery = {0xAD, 0x00};

// Reads n bytes through the transport, allowing for reads that find nothing yet.
Bytes sRead(kxusb_handle h, size_t n)
{
    Bytes got;
    // At the start, 20 empty reads in a row end the loop. A byte sets tries to 0 and the loop step
    // makes it 1, so 19 empty reads are allowed after that.
    for (int tries = 0; got.size() < n && tries < 20; ++tries) {
        uint8_t b = 0;
        const aErr e = kxusb_get_from_device(h, &b);
        if (e == aErrNone) {
            got.push_back(b);
            tries = 0;
        } else if (e != aErrNotReady) {
            // Any other error ends the read with what has arrived, and the short result then fails
            // the caller's comparison.
            break;
        }
    }
    return got;
}

// Turns the bench's reply into a list: "ok 511 511 178" gives {511, 511, 178}, in the order the
// transfers were made.
std::vector<int> sOutSizes(testsupport::UsbBench& bench, const std::string& name)
{
    std::istringstream answer(bench.command("out-sizes " + name));
    std::string ok;
    answer >> ok;
    std::vector<int> sizes;
    for (int size; answer >> size;) sizes.push_back(size);
    return sizes;
}

// Follows a transport through created, ready and closed for both packet sizes. The address in the
// reply proves that the serial number led to the right module.
TEST_F(UsbTest, OpensTheModuleWithTheSerialNumberAndReachesIt)
{
    struct Case {
        uint32_t serial;
        uint8_t address;
    } cases[] = {{kHub, kHubAddress}, {kRelay, kRelayAddress}};
    for (const Case& c : cases) {
        Device d;
        ASSERT_NE(d.h, nullptr);
        EXPECT_EQ(kxusb_state(d.h), kKxusbStateCreated);
        ASSERT_EQ(kxusb_open_kestrelon_device(d.h, serialText(c.serial).c_str()), aErrNone);
        EXPECT_EQ(kxusb_state(d.h), kKxusbStateReady);
        ASSERT_EQ(kxusb_write_to_device(d.h, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
        EXPECT_EQ(sRead(d.h, 2), (Bytes{c.address, 0})) << serialText(c.serial);
        EXPECT_EQ(kxusb_close_kestrelon_device(d.h), aErrNone);
        EXPECT_EQ(kxusb_state(d.h), kKxusbStateClosed);
        uint8_t b;
        // After a close a read reports a connection error, not aErrNotReady, so a polling loop can
        // tell a closed transport from a quiet one.
        EXPECT_EQ(kxusb_get_from_device(d.h, &b), aErrConnection);
    }
}

TEST_F(UsbTest, RefusesModulesItCannotUse)
{
    struct Case {
        std::string serial;
        aErr expected;
    } cases[] = {
        {serialText(kNobody), aErrNotFound},
        {"40F5849B", aErrNotFound}, // product id with bit 15 set
        {"40F5849C", aErrNotFound}, // another vendor
        {serialText(kZeroPacket), aErrConfiguration},
    };
    for (const Case& c : cases) {
        Device d;
        EXPECT_EQ(kxusb_open_kestrelon_device(d.h, c.serial.c_str()), c.expected) << c.serial;
        // A refused open must not leave the transport looking usable.
        EXPECT_NE(kxusb_state(d.h), kKxusbStateReady) << c.serial;
    }
    // Closing a transport that was never opened depends on its kind: the kernel one accepts it,
    // the libusb one reports aErrMode.
    Device kernel(false);
    EXPECT_EQ(kxusb_close_kestrelon_device(kernel.h), aErrNone) << "never opened";
    Device libusb;
    EXPECT_EQ(kxusb_close_kestrelon_device(libusb.h), aErrMode) << "no open handle";
    kxusb_handle none = nullptr;
    EXPECT_EQ(kxusb_destroy(&none), aErrParam);
}

// The same 1200 bytes go to both modules. With 512-byte packets the chunks are 511 + 511 + 178;
// with 64-byte packets they are 18 * 64 = 1152 and then 48.
TEST_F(UsbTest, WritesInChunksOfThePacketSizeButNever512)
{
    struct Case {
        uint32_t serial;
        std::vector<int> sizes;
    } cases[] = {
        {kHub, {511, 511, 178}},
        {kRelay, std::vector<int>(18, 64)},
    };
    cases[1].sizes.push_back(48);
    for (const Case& c : cases) {
        Device d;
        ASSERT_EQ(kxusb_open_kestrelon_device(d.h, serialText(c.serial).c_str()), aErrNone);
        // Clears the bench's record after the open, so the sizes read below belong to this write
        // alone.
        ASSERT_EQ(bench.command("clear " + serialText(c.serial)).rfind("ok", 0), 0u);
        // Forty 30-byte packets the module takes as unknown requests.
        Bytes data;
        // Each packet is a two-byte header and 28 bytes of data, so its second byte is 28. Forty
        // of them make 1200 bytes, which does not divide evenly by either chunk size and so leaves
        // a short last chunk.
        for (int i = 0; i < 40; ++i) {
            Bytes packet(30, uint8_t(i));
            packet[0] = 0x10;
            packet[1] = 28;
            data.insert(data.end(), packet.begin(), packet.end());
        }
        ASSERT_EQ(data.size(), 1200u);
        EXPECT_EQ(kxusb_write_to_device(d.h, data.data(), data.size()), aErrNone);
        EXPECT_EQ(sOutSizes(bench, serialText(c.serial)), c.sizes);
    }
}

// A single failed transfer looks like an empty read to the caller; only an unbroken run of five
// turns the transport to failed.
TEST_F(UsbTest, ToleratesFourReadFailuresInARowAndFailsOnTheFifth)
{
    const std::string name = serialText(kHub);
    Device d;
    ASSERT_EQ(kxusb_open_kestrelon_device(d.h, name.c_str()), aErrNone);
    uint8_t b = 0;

    ASSERT_EQ(bench.command("fail-in " + name + " 4").rfind("ok", 0), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kxusb_get_from_device(d.h, &b), aErrNotReady) << i;
    EXPECT_EQ(kxusb_state(d.h), kKxusbStateReady);
    ASSERT_EQ(kxusb_write_to_device(d.h, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
    EXPECT_EQ(sRead(d.h, 2), (Bytes{kHubAddress, 0})) << "a success ends the run of failures";

    // These failures start a new count. Had the good reads above not reset it, the first failure
    // here would already be the fifth and the loop would see aErrIO.
    ASSERT_EQ(bench.command("fail-in " + name + " 5").rfind("ok", 0), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kxusb_get_from_device(d.h, &b), aErrNotReady) << i;
    EXPECT_EQ(kxusb_get_from_device(d.h, &b), aErrIO);
    EXPECT_EQ(kxusb_state(d.h), kKxusbStateFailed);
    // The failed state stays: later reads and writes report aErrIO until the transport is closed
    // and opened again.
    EXPECT_EQ(kxusb_get_from_device(d.h, &b), aErrIO);
    EXPECT_EQ(kxusb_write_to_device(d.h, kSyncQuery.data(), kSyncQuery.size()), aErrIO);

    // Opening again makes it usable.
    ASSERT_EQ(kxusb_close_kestrelon_device(d.h), aErrNone);
    ASSERT_EQ(kxusb_open_kestrelon_device(d.h, name.c_str()), aErrNone);
    ASSERT_EQ(kxusb_write_to_device(d.h, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
    EXPECT_EQ(sRead(d.h, 2), (Bytes{kHubAddress, 0}));
}

TEST_F(UsbTest, AStalledOutEndpointIsClearedAndTheWriteGoesThrough)
{
    const std::string name = serialText(kHub);
    Device d;
    ASSERT_EQ(kxusb_open_kestrelon_device(d.h, name.c_str()), aErrNone);
    // One stall is set up, and the test calls the write just once, so clearing the endpoint and
    // sending again must happen inside that call.
    ASSERT_EQ(bench.command("stall-out " + name + " 1").rfind("ok", 0), 0u);
    ASSERT_EQ(kxusb_write_to_device(d.h, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
    EXPECT_EQ(sRead(d.h, 2), (Bytes{kHubAddress, 0}));
}

TEST_F(UsbTest, TheSharedContextIsKeptWhileATransportUsesIt)
{
    {
        // The inner scope destroys the transport before the second exit, which succeeds only when
        // no transport uses the context.
        Device d;
        ASSERT_EQ(kxusb_open_kestrelon_device(d.h, serialText(kHub).c_str()), aErrNone);
        // The refused exit must leave the context untouched, which the exchange below proves.
        EXPECT_EQ(Kestrelon_libusb_exit(), aErrBusy);
        ASSERT_EQ(kxusb_write_to_device(d.h, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
        EXPECT_EQ(sRead(d.h, 2), (Bytes{kHubAddress, 0})) << "still usable";
    }
    EXPECT_EQ(Kestrelon_libusb_exit(), aErrNone);
    EXPECT_NE(Kestrelon_libusb_context(), nullptr) << "made anew on the next use";
}

TEST_F(UsbTest, ARefreshUnderAnOpenTransportKeepsItAndStillSeesADeviceThatCameBack)
{
    const std::string relay = serialText(kRelay);
    {
        Device hub;
        ASSERT_EQ(kxusb_open_kestrelon_device(hub.h, serialText(kHub).c_str()), aErrNone);
        // Kept to show that the refresh leaves the same context in place, not an equal new one.
        libusb_context* const context = Kestrelon_libusb_context();
        const int before = bench.address(relay);
        ASSERT_EQ(bench.command("replug " + relay + " 50").rfind("ok", 0), 0u);
        // The address must be both nonzero and changed. Waiting for nonzero alone could pass
        // before the relay has left, while it still has its old number.
        ASSERT_TRUE(testsupport::awaitTrue([&] {
            const int now = bench.address(relay);
            return now != 0 && now != before;
        })) << "the relay came back with another device number";

        // Starts as the opposite of the expected answer, so the refresh has to write it; the flag
        // further down starts false for the same reason.
        bool renewed = true;
        EXPECT_EQ(Kestrelon_libusb_refresh(&renewed), aErrNone);
        EXPECT_FALSE(renewed);
        EXPECT_EQ(Kestrelon_libusb_context(), context);
        ASSERT_EQ(kxusb_write_to_device(hub.h, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
        EXPECT_EQ(sRead(hub.h, 2), (Bytes{kHubAddress, 0})) << "the open transport still works";
        // libusb's monitor took the departure and the arrival into the kept context's list.
        Device back;
        ASSERT_EQ(kxusb_open_kestrelon_device(back.h, relay.c_str()), aErrNone);
        ASSERT_EQ(kxusb_write_to_device(back.h, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
        EXPECT_EQ(sRead(back.h, 2), (Bytes{kRelayAddress, 0}));
    }
    // Both transports were destroyed at the end of the scope above, so this refresh may replace
    // the context.
    bool renewed = false;
    EXPECT_EQ(Kestrelon_libusb_refresh(&renewed), aErrNone);
    EXPECT_TRUE(renewed) << "with no user left the context is ended, as before";
    // The flag is optional: null is accepted.
    EXPECT_EQ(Kestrelon_libusb_refresh(nullptr), aErrNone);
}

TEST_F(UsbTest, TheStreamUsesTheKernelNodeWhenItExistsAndNeverLibusb)
{
    testsupport::Pty pty(true);
    ASSERT_TRUE(pty.ok());
    // The node's name carries the serial number as eight hex digits. Linking that name to a
    // pseudo-terminal lets the test play the module from the master end, and the relay, which has
    // no such link, counts as having no driver.
    const std::string node = bench.umockdevDir() + "/dev/kestrelon." + serialText(kHub);
    ASSERT_EQ(symlink(pty.path().c_str(), node.c_str()), 0) << node;
    EXPECT_TRUE(kxusb_is_kernel_driver_installed(kHub));
    EXPECT_FALSE(kxusb_is_kernel_driver_installed(kRelay));

    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kHub, &stream), aErrNone);
    const Bytes out = {0x04, 0x01, 0x7E};
    ASSERT_EQ(aStream_Write(stream, out.data(), out.size()), aErrNone);
    Bytes seen(out.size());
    size_t got = 0;
    // The three bytes may arrive in pieces, so the loop gathers them, waiting up to five seconds
    // for each piece.
    while (got < seen.size()) {
        pollfd p = {pty.master(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        const ssize_t n = read(pty.master(), seen.data() + got, seen.size() - got);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    EXPECT_EQ(seen, out);
    const uint8_t in[2] = {0x55, 0xAA};
    ASSERT_EQ(write(pty.master(), in, sizeof in), ssize_t(sizeof in));
    uint8_t back[2] = {};
    // A read that finds too little input yet fails and is tried again.
    ASSERT_TRUE(testsupport::awaitTrue(
        [&] { return aStream_Read(stream, back, sizeof back) == aErrNone; }));
    EXPECT_EQ(Bytes(back, back + 2), Bytes(in, in + 2));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // The hub is also on the libusb bench, so an empty list of transfers shows that the write took
    // the node alone.
    EXPECT_TRUE(sOutSizes(bench, serialText(kHub)).empty()) << "nothing went through libusb";
    unlink(node.c_str());
}

// The kernel node's path: a descriptor numbered 0 is an open node like any other, a wake
// ends a read's wait at once, and a node that takes nothing fails a write at its deadline.
TEST_F(UsbTest, TheKernelNodeWakesOnRequestAndBoundsAWriteAndMayBeDescriptorZero)
{
    testsupport::Pty pty(true);
    ASSERT_TRUE(pty.ok());
    const std::string node = bench.umockdevDir() + "/dev/kestrelon." + serialText(kHub);
    ASSERT_EQ(symlink(pty.path().c_str(), node.c_str()), 0) << node;

    // The node opens as descriptor 0 while standard input is closed.
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    // An open returns the lowest free descriptor, so with 0 closed the node gets 0. Code that took
    // 0 to mean "not open" would fail the write below.
    close(0);
    aStreamRef stream = nullptr;
    const aErr opened = aStream_CreateUSB(kHub, &stream);
    ASSERT_EQ(opened, aErrNone);
    const Bytes out = {0x04, 0x01, 0x7E};
    EXPECT_EQ(aStream_Write(stream, out.data(), out.size()), aErrNone) << "descriptor 0 is open";

    using Clock = std::chrono::steady_clock;
    // The wake comes before the read, so it has to be remembered until a read starts.
    ASSERT_EQ(aStream_Wake(stream), aErrNone);
    uint8_t b = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady);
    // Half the idle wait separates a read ended by the wake from one that ran out its time, as
    // both return aErrNotReady.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(KXUSB_KERNEL_IDLE_WAIT_MS / 2))
        << "the wake did not end the wait";

    // Nobody reads the other end: the node fills and the write gives up at its deadline.
    const Bytes big(1 << 20, 0x55);
    // 1 << 20 is 1048576 bytes, far more than a terminal buffers when nobody reads the master end.
    t0 = Clock::now();
    EXPECT_EQ(aStream_Write(stream, big.data(), big.size()), aErrIO);
    const auto took = Clock::now() - t0;
    // The lower bound shows that the write kept trying until about its deadline, with 50 ms
    // allowed for timing; the upper one leaves two seconds for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(KXUSB_KERNEL_WRITE_TIMEOUT_MS - 50));
    EXPECT_LT(took, std::chrono::milliseconds(KXUSB_KERNEL_WRITE_TIMEOUT_MS + 2000));

    // The stream goes first because it holds descriptor 0. Restoring standard input before that
    // would let the destroy close the restored descriptor.
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    dup2(savedInput, 0);
    close(savedInput);
    unlink(node.c_str());
}

// Over libusb a read waits on an IN transfer for up to KXUSB_READ_TIMEOUT_MS; a wake before
// it or during it ends it at once.
TEST_F(UsbTest, AWakeEndsALibusbReadsWaitBeforeOrDuringTheTransfer)
{
    using Clock = std::chrono::steady_clock;
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kHub, &stream), aErrNone);
    uint8_t b = 0;
    ASSERT_EQ(aStream_Wake(stream), aErrNone);
    auto t0 = Clock::now();
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(KXUSB_READ_TIMEOUT_MS / 4));

    std::atomic<bool> done{false};
    aErr during = aErrUnknown;
    t0 = Clock::now();
    // The result is stored before done is set, and the main thread reads it only after the join.
    std::thread reader([&] {
        during = aStream_Read(stream, &b, 1);
        done = true;
    });
    // An EXPECT, so that a failure still reaches the join; returning with the thread joinable
    // would end the process.
    EXPECT_TRUE(testsupport::awaitTrue(
        [&] {
            // Waking on every poll covers both orders: a wake before the read begins is kept for
            // it, and a later one cancels the transfer. The limit of half the read timeout keeps a
            // transfer that merely timed out from passing.
            aStream_Wake(stream);
            return done.load();
        },
        std::chrono::milliseconds(KXUSB_READ_TIMEOUT_MS / 2)))
        << "the wake did not end the transfer";
    reader.join();
    EXPECT_EQ(during, aErrNotReady);
    // Still usable after the cancelled transfer.
    ASSERT_EQ(aStream_Write(stream, kSyncQuery.data(), kSyncQuery.size()), aErrNone);
    Bytes back(2);
    // A wake left over from the loop above can end a read early, and the reply may take a moment,
    // so the read is repeated until both bytes are there.
    EXPECT_TRUE(testsupport::awaitTrue(
        [&] { return aStream_Read(stream, back.data(), back.size()) == aErrNone; }));
    EXPECT_EQ(back, (Bytes{kHubAddress, 0}));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// Serial number 0 and a null result pointer are refused as bad parameters, apart from the errors
// for a module that is absent or has no usable interface.
TEST_F(UsbTest, StreamCreationReportsWhyItFailed)
{
    aStreamRef stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(kHub, nullptr), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(kNobody, &stream), aErrNotFound);
    // A failed creation leaves the caller's stream null, so there is nothing to destroy.
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateUSB(kZeroPacket, &stream), aErrConfiguration);
}

} // namespace
