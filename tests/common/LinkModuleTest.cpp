// The link engine against the virtual module, over TCP and over a pseudo-terminal with the
// packetized serial framing.
#include "LinkTestSupport.h"
#include "LoopbackPort.h"
#include "TestSupport.h"
#include "VirtualModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace linktest;
using namespace testsupport;

namespace {

enum class Transport { Tcp, Pty };

// Google Test appends this to the test's name, as in
// Transports/ModuleLink.RequestGetsItsReply/Tcp, so the two names must differ and hold no
// punctuation.
std::string sName(const ::testing::TestParamInfo<Transport>& info)
{
    return info.param == Transport::Tcp ? "Tcp" : "Pty";
}

// Serial links are keyed by this identifier, so each open() over the pty takes a new one. The
// first gets 100 and leaves 101 here, which is why sSerialIds - 1 names the link opened last.
std::atomic<uint32_t> sSerialIds{100};

// Runs its tests once per Transport value, each with a module of its own and one open link. The
// tests hold on to link as an identifier even after a destroy, since its status can still be
// asked.
struct ModuleLink : ::testing::TestWithParam<Transport> {
    VirtualModule module;
    aLinkRef link = 0;

    void SetUp() override
    {
        ASSERT_TRUE(module.start());
        link = open();
        ASSERT_NE(link, 0u);
    }
    void TearDown() override
    {
        // A test that stops early may leave more than one use on the link, so uses are dropped
        // until the link is gone. The destroy clears the reference it is given, hence the copy:
        // link keeps the identifier for the status query that ends the loop.
        while (link) {
            aLinkRef id = link;
            aLink_Destroy(&id);
            link = aLink_GetStatus(link) == kLinkStatusNoStream ? 0 : link;
        }
    }
    // Makes the link for the transport under test. The serial identifier is taken afresh on each
    // call, so a second open() over the pty would not share the first link.
    aLinkRef open()
    {
        if (GetParam() == Transport::Tcp)
            return aLink_CreateTCPIP(0x1234ABCD, loopback(), module.port);
        return aLink_CreateSerial(sSerialIds++, module.ptyPath.c_str(), 115200);
    }
    // Sends the payload behind the echo command and returns the reply in wire form: address, data
    // length, data. For {9} that is the module's address, 2, kCmdEcho, 9. A failed put and a
    // time-out both give an empty result, which matches no expected reply.
    Bytes echo(const Bytes& payload)
    {
        Bytes data = {kCmdEcho};
        data.insert(data.end(), payload.begin(), payload.end());
        if (putBytes(link, kModuleAddress, data) != aErrNone) return {};
        return awaitCommand(link, kCmdEcho);
    }
    // What the module counted, asked over the link.
    bool report(ModuleReport* counters)
    {
        if (putBytes(link, kModuleAddress, {kCmdFault, kFaultReport}) != aErrNone) return false;
        // The parser takes the whole wire form, address and length bytes included, just as it does
        // when a test reads the report straight from a socket.
        const Bytes r = awaitCommand(link, kCmdFault);
        return parseModuleReport(r.data(), r.size(), counters);
    }
};

TEST_P(ModuleLink, RequestGetsItsReply)
{
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
    EXPECT_EQ(echo({1, 2, 3}), (Bytes{kModuleAddress, 4, kCmdEcho, 1, 2, 3}));
    Bytes big(27);
    // The values run 0, 9, 18 up to 234 for i = 26, so none wraps, and the zero comes right after
    // the command byte.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 9); // zeros inside, too
    // The length byte counts the command too: 27 payload bytes and the command make 28.
    Bytes expected = {kModuleAddress, 28, kCmdEcho};
    expected.insert(expected.end(), big.begin(), big.end());
    EXPECT_EQ(echo(big), expected);
}

TEST_P(ModuleLink, SyncBringsTheLinkIntoStepAndLeavesQueuesEmpty)
{
    EXPECT_EQ(aLink_Sync(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
    EXPECT_EQ(aLink_GetPacket(link), nullptr) << "surplus sync replies are discarded";
    EXPECT_EQ(echo({9}), (Bytes{kModuleAddress, 2, kCmdEcho, 9}));
}

// An idle reader in step sleeps long between inputs; a sync and a destroy must not wait
// for it to look again (without their wake either takes about a second).
TEST_P(ModuleLink, SyncAndDestroyOfAnIdleLinkDoNotWaitForItsReader)
{
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    ASSERT_EQ(aLink_Sync(link), aErrNone);
    // Gives the reader time to settle into its long sleep; without the pause the sync could meet a
    // reader that is still awake and prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    EXPECT_EQ(aLink_Sync(link), aErrNone);
    // The bound lies well below the second or so that a missed wake would cost, with room left for
    // a slow machine.
    EXPECT_LT(since(t0), 600) << "the sync waited for the idle reader";
    EXPECT_EQ(echo({7}), (Bytes{kModuleAddress, 2, kCmdEcho, 7}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t0 = Clock::now();
    aLinkRef id = link;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_LT(since(t0), 600) << "the destroy waited for the idle reader";
    // The destroy went through a copy, so link is cleared by hand to keep TearDown off it.
    link = 0;
}

TEST_P(ModuleLink, HeartbeatIsAnsweredAndNotQueued)
{
    ASSERT_EQ(putBytes(link, kModuleAddress, {kCmdFault, kFaultHeartbeat, 1}), aErrNone);
    std::string line;
    // The report request could otherwise reach the module before the link's heartbeat reply does,
    // and the counter would still read 0.
    ASSERT_TRUE(module.process->waitForLine("heartbeat replies 1", line, 5000));
    ModuleReport counters;
    ASSERT_TRUE(report(&counters));
    EXPECT_EQ(counters.heartbeatReplies, 1u);
    EXPECT_EQ(counters.wrongHeartbeatReplies, 0u) << "the reply carries the state plus 2";
    // The report's reply was already taken by awaitCommand, so anything left here would be the
    // heartbeat.
    EXPECT_EQ(aLink_GetPacket(link), nullptr) << "the heartbeat never reached the queue";
}

TEST_P(ModuleLink, ResynchronisesAfterAFramingFault)
{
    // An odd address on the wire, and a damaged reply (odd address on TCP, bad CRC on the pty).
    for (const Bytes& fault : {Bytes{kCmdFault, kFaultOdd}, Bytes{kCmdFault, kFaultCorrupt}}) {
        // Start from a quiet, in-step link with an empty log.
        ASSERT_EQ(aLink_Sync(link), aErrNone);
        ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
        uint8_t type = 0, buf[64];
        // The sync above leaves its own query in the log, which would pass for the recovery's if
        // it stayed. The length is capacity on the way in and size on the way out, so it is set
        // back to the full buffer before each read.
        for (uint32_t len = sizeof buf; aLink_PacketDebug_Read(link, &type, &len, buf) == aErrNone;)
            len = sizeof buf;
        ASSERT_EQ(putBytes(link, kModuleAddress, fault), aErrNone);
        ASSERT_EQ(putBytes(link, kModuleAddress, {kCmdEcho, 0x42}), aErrNone);
        // Lives outside the polled lambda because reading the log uses its entries up: a query
        // seen in one poll will not be there in the next.
        bool sawSyncQuery = false;
        ASSERT_TRUE(awaitTrue([&] {
            uint32_t len = sizeof buf;
            while (aLink_PacketDebug_Read(link, &type, &len, buf) == aErrNone) {
                if (type == aLINK_LOG_TYPE_SENT && len == 2 && buf[0] == aLINK_SYNC_ADDRESS)
                    sawSyncQuery = true;
                len = sizeof buf;
            }
            // Running alone is not enough, as the link also reports it before it has noticed the
            // fault. The logged sync query shows that recovery began, and the status that it
            // ended.
            return sawSyncQuery && aLink_GetStatus(link) == kLinkStatusRunning;
        })) << "fault action "
            << int(fault[1]);
        // The reply to the 0x42 echo may still arrive after the drain, or may have been
        // lost while the link was out of step: skip it if it comes.
        aLink_DrainPackets(
            link, [](const aPacket*, void*) { return true; }, nullptr);
        Bytes reply = echo({7});
        // The payloads 0x42 and 7 tell the two echoes apart. If the older one arrives first, the
        // wait is simply repeated for the newer.
        if (reply == Bytes{kModuleAddress, 2, kCmdEcho, 0x42}) reply = awaitCommand(link, kCmdEcho);
        EXPECT_EQ(reply, (Bytes{kModuleAddress, 2, kCmdEcho, 7}))
            << "fault action " << int(fault[1]);
        ASSERT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
    }
}

TEST_P(ModuleLink, PooledWritesDeliverEveryPacket)
{
    ASSERT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
    ModuleReport before, after;
    ASSERT_TRUE(report(&before));
    Bytes data(28, 0x11);
    data[0] = 0x55; // a command the module counts without answering
    for (int i = 0; i < 200; ++i) ASSERT_EQ(putBytes(link, kModuleAddress, data), aErrNone);
    // Asked after the 200 puts, so the count it returns is taken once the packets ahead of it have
    // arrived.
    ASSERT_TRUE(report(&after));
    // The first report's request is already in before.received; the second's is not, which makes
    // 200 + 1.
    EXPECT_EQ(after.received - before.received, 201u) << "200 packets and the report request";
}

TEST_P(ModuleLink, UseCountsShareOneLink)
{
    // The same keys as open() used, so that this create finds the existing link. Taking a new
    // serial identifier here would make a second link instead.
    aLinkRef again = GetParam() == Transport::Tcp
                         ? aLink_CreateTCPIP(0x1234ABCD, loopback(), module.port)
                         : aLink_CreateSerial(sSerialIds - 1, module.ptyPath.c_str(), 115200);
    ASSERT_EQ(again, link);
    ASSERT_EQ(aLink_Destroy(&again), aErrNone);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning)) << "one use remains";
    EXPECT_EQ(echo({5}), (Bytes{kModuleAddress, 2, kCmdEcho, 5}));
    // Destroyed through a copy, so that link still holds the identifier for the two checks that
    // follow.
    aLinkRef last = link;
    ASSERT_EQ(aLink_Destroy(&last), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusNoStream));
    EXPECT_EQ(aLink_Destroy(&link), aErrParam);
}

TEST_P(ModuleLink, ResetMakesTheStreamAgainWhereTheKeysAllow)
{
    // A socket is made again from the link's keys; a serial link's keys do not hold its path,
    // so reset refuses it before stopping anything and the link goes on as it was.
    const aErr expected = GetParam() == Transport::Tcp ? aErrNone : aErrParam;
    EXPECT_EQ(aLink_Reset(link), expected);
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
    // Running is only a status; the echo shows that bytes still pass both ways after the reset or
    // its refusal.
    EXPECT_EQ(echo({5}), (Bytes{kModuleAddress, 2, kCmdEcho, 5}));
}

INSTANTIATE_TEST_SUITE_P(Transports, ModuleLink, ::testing::Values(Transport::Tcp, Transport::Pty),
                         sName);

// For tests that stop the module or break its connection: each starts the module and makes its
// link itself. They take a single use, so one destroy in TearDown is enough, and link stays 0 if a
// test ends before its create.
struct SingleModuleLink : ::testing::Test {
    VirtualModule module;
    aLinkRef link = 0;
    void TearDown() override
    {
        if (link) aLink_Destroy(&link);
    }
};

TEST_F(SingleModuleLink, ResetAfterTheModuleClosedItsConnection)
{
    ASSERT_TRUE(module.start());
    link = aLink_CreateTCPIP(0x5150, loopback(), module.port);
    ASSERT_NE(link, 0u);
    std::string line;
    // The first connection's line is awaited before the fault is asked for, so that the later wait
    // for the same text stands for the reconnect.
    ASSERT_TRUE(module.process->waitForLine("connected tcp", line, 5000));
    ASSERT_EQ(putBytes(link, kModuleAddress, {kCmdFault, kFaultClose}), aErrNone);
    ASSERT_TRUE(module.process->waitForLine("closed tcp", line, 5000));
    // The reader notices the close and reconnects by itself.
    ASSERT_TRUE(module.process->waitForLine("connected tcp", line, 5000));
    ASSERT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
    ASSERT_EQ(putBytes(link, kModuleAddress, {kCmdEcho, 1}), aErrNone);
    EXPECT_EQ(awaitCommand(link, kCmdEcho), (Bytes{kModuleAddress, 2, kCmdEcho, 1}));
}

TEST_F(SingleModuleLink, AModuleThatWentAwayIsNoticedAndResetFails)
{
    ASSERT_TRUE(module.start());
    link = aLink_CreateTCPIP(0x5151, loopback(), module.port);
    ASSERT_NE(link, 0u);
    module.process->stop(); // nothing listens on the port any more
    // Hold the port, bound but not listening, so that no listener of a test running alongside
    // can take it: connecting to it is refused.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse lets the bind succeed while connections from the stopped module's port still
    // linger in the TCP stack.
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(module.port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(awaitTrue([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }));
    EXPECT_EQ(aLink_Reset(link), aErrResource) << "the socket stream cannot be made";
    // A failed reset stops the link but does not remove it: the status is Stopped and not
    // NoStream, and TearDown still has it to destroy.
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusStopped));
    // Accepts whatever packet comes, so a null result means that there was none at all.
    auto any = [](const aPacket*, void*) { return true; };
    EXPECT_EQ(aLink_AwaitFirst(link, any, nullptr, 5000), nullptr);
    ::close(holder);
}

TEST_F(SingleModuleLink, ASerialPortThatWentAwayIsNoticed)
{
    ASSERT_TRUE(module.start());
    link = aLink_CreateSerial(sSerialIds++, module.ptyPath.c_str(), 115200);
    ASSERT_NE(link, 0u);
    module.process->stop(); // the pseudo-terminal hangs up
    EXPECT_TRUE(awaitTrue([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }));
}

TEST_F(SingleModuleLink, CreateFailsWhenNothingListens)
{
    ASSERT_TRUE(module.start());
    // Starting and stopping a module yields a port number that had a listener a moment ago and has
    // none now.
    const uint16_t port = module.port;
    module.process->stop();
    EXPECT_EQ(aLink_CreateTCPIP(0x5152, loopback(), port), 0u);
    // The second attempt uses the same keys, so an entry left by the first failure would show up
    // here as a status other than NoStream.
    EXPECT_EQ(aLink_GetStatus(aLink_CreateTCPIP(0x5152, loopback(), port)),
              uint32_t(kLinkStatusNoStream));
}

} // namespace

namespace {

TEST(VirtualModuleProgram, HelpAndRefusedOptions)
{
    const std::string program = testsupport::buildDir() + "/lab/virtual_module";
    const auto help = testsupport::run({program, "--help"}, 5000);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: virtual_module"), std::string::npos);
    // The first list is spelled out as a vector so that the braces have a type to deduce. The
    // cases are a bad value, a port above 65535, an unknown option, and both transports switched
    // off together.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--address", "5"},
                                                {"--port", "70000"},
                                                {"--bogus"},
                                                {"--no-tcp", "--no-pty"}}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), bad.begin(), bad.end());
        const auto r = testsupport::run(argv, 5000);
        EXPECT_EQ(r.status, 1) << bad[0];
        EXPECT_FALSE(r.err.empty()) << bad[0];
    }
}

// The module's echo replies come back in the order of the requests.
TEST(VirtualModuleProgram, DropsEverySecondEchoWhenAsked)
{
    VirtualModule module;
    ASSERT_TRUE(module.start({"--drop-every", "2", "--delay-ms", "20"}));
    aLinkRef link = aLink_CreateTCPIP(0x5153, loopback(), module.port);
    ASSERT_NE(link, 0u);
    for (uint8_t i = 1; i <= 3; ++i)
        ASSERT_EQ(putBytes(link, kModuleAddress, {kCmdEcho, i}), aErrNone);
    ASSERT_EQ(putBytes(link, kModuleAddress, {kCmdFault, kFaultReport}), aErrNone);
    // Picks the report by its command and leaves the echo replies queued for the checks below.
    const Bytes r = awaitCommand(link, kCmdFault);
    ModuleReport counters;
    ASSERT_TRUE(parseModuleReport(r.data(), r.size(), &counters));
    // Of the echoes 1, 2 and 3, only the second falls on a multiple of two.
    EXPECT_EQ(counters.droppedEchoes, 1u);

    // Captures nothing, so that it converts to the plain function pointer the link takes; the
    // wanted payload travels through ref.
    auto echoOf = [](const aPacket* p, void* ref) {
        return p->dataSize == 2 && p->data[0] == kCmdEcho &&
               p->data[1] == *static_cast<uint8_t*>(ref);
    };
    auto answered = [&](uint8_t payload) {
        aPacket* p = aLink_AwaitFirst(link, echoOf, &payload, 3000);
        const bool got = p != nullptr;
        aPacket_Destroy(&p);
        return got;
    };
    EXPECT_TRUE(answered(1));
    EXPECT_TRUE(answered(3));
    uint8_t second = 2;
    EXPECT_EQ(aLink_DrainPackets(link, echoOf, &second), 0u)
        << "its reply would have come before the third's";
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

// Driven over a plain connection, so that the replies are the test's and not the link's.
TEST(VirtualModuleProgram, CountsOnlyAHeartbeatReplyWithTheSentStatePlusTwo)
{
    VirtualModule module;
    ASSERT_TRUE(module.start({"--no-pty"}));
    const int fd = connectLoopback(module.port);
    ASSERT_GE(fd, 0);
    auto send = [fd](const Bytes& wire) { return writeAll(fd, wire.data(), wire.size()); };
    // Asks for a report and reads exactly its fixed size, so the next read starts on a packet
    // boundary. Each step runs only if the one before it succeeded.
    auto counted = [&](ModuleReport* counters) {
        uint8_t wire[kReportWireSize];
        return send({kModuleAddress, 2, kCmdFault, kFaultReport}) &&
               readExactly(fd, wire, sizeof wire, 5000) &&
               parseModuleReport(wire, sizeof wire, counters);
    };
    ASSERT_TRUE(send({kModuleAddress, 3, kCmdFault, kFaultHeartbeat, 1}));
    uint8_t heartbeat[4] = {};
    // The heartbeat has to be read off before the first report, or its four bytes would be taken
    // for the start of that report.
    ASSERT_TRUE(readExactly(fd, heartbeat, sizeof heartbeat, 5000));
    ASSERT_EQ(Bytes(heartbeat, heartbeat + 4), (Bytes{kModuleAddress, 2, kCmdHeartbeat, 1}));

    struct Case {
        uint8_t state;
        bool right;
        const char* what;
    };
    // The heartbeat carried state 1, so 3 is the right reply, and 0xFF is 1 - 2 wrapped to a byte.
    // The order matters: the three wrong replies do not use the heartbeat up, since 3 still counts
    // after them, but the right one does, so the same 3 counts as wrong the second time.
    const Case cases[] = {
        {1, false, "the heartbeat's own state"}, {2, false, "state plus 1"},
        {0xFF, false, "state minus 2"},          {3, true, "state plus 2"},
        {3, false, "the same reply again"},
    };
    ModuleReport before;
    ASSERT_TRUE(counted(&before));
    for (const Case& c : cases) {
        ASSERT_TRUE(send({kModuleAddress, 2, kCmdHeartbeat, c.state}));
        ModuleReport after;
        // The report request follows the reply on the same connection, so the module has dealt
        // with the reply by the time it counts.
        ASSERT_TRUE(counted(&after)) << c.what;
        EXPECT_EQ(after.heartbeatReplies - before.heartbeatReplies, c.right ? 1u : 0u) << c.what;
        EXPECT_EQ(after.wrongHeartbeatReplies - before.wrongHeartbeatReplies, c.right ? 0u : 1u)
            << c.what;
        // Moves the baseline on, so that each case is judged by its own reply. Against the first
        // baseline the last case would still show the right reply of the case before it.
        before = after;
    }
    close(fd);
}

} // namespace
