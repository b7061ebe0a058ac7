// A link's life cycle and queues under pressure: resets racing each other and the link's
// users, streams closed outside the table lock, a destroy that outlasts a stuck write, a
// start that times out, and full queues in both directions.
#include "aLinkManagerInternal.h"

#include "Await.h"
#include "LinkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::awaitTrue;

constexpr uint8_t kModule = 0x04;
constexpr uint8_t kTagCommand = 0x10; // first data byte of the test's packets (no heartbeat)

long sMsSince(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Writes whose second byte (the length) is 2 and third the test's tag command.
size_t sTaggedWrites(linktest::ScriptedTransport& t)
{
    return t.countWritten([](const linktest::Bytes& w) {
        return w.size() >= 3 && w[0] == kModule && w[2] == kTagCommand;
    });
}

// The transport each test's reset makes its streams over.
linktest::ScriptedTransport* gTransport = nullptr;

aErr sMakeStream(uint32_t, uint32_t, uint32_t, aStreamRef* stream)
{
    *stream = gTransport ? gTransport->makeStream() : nullptr;
    return *stream ? aErrNone : aErrResource;
}

uint32_t sNextKey()
{
    static std::atomic<uint32_t> key{0x7E570000};
    return ++key;
}

std::vector<uint8_t> sTaggedWire(uint16_t tag)
{
    const uint8_t data[3] = {kTagCommand, uint8_t(tag >> 8), uint8_t(tag)};
    aPacket* p = aPacket_CreateWithData(kModule, sizeof data, data);
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t n = 0;
    aPacket_GetBytes(p, wire, sizeof wire, &n);
    aPacket_Destroy(&p);
    return std::vector<uint8_t>(wire, wire + n);
}

aErr sPutTagged(aLinkRef link, uint16_t tag)
{
    const uint8_t data[3] = {kTagCommand, uint8_t(tag >> 8), uint8_t(tag)};
    aPacket* p = aPacket_CreateWithData(kModule, sizeof data, data);
    const aErr e = aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    return e;
}

int sTagOf(const aPacket* p)
{
    return p && p->dataSize == 3 ? (p->data[1] << 8) | p->data[2] : -1;
}

// Packets queued on link and not yet written.
uint32_t sPending(aLinkRef link)
{
    const aLinkHold hold(link);
    const aLinkGuard send(hold->sendLock);
    return hold->pending;
}

// A running link over the test's transport that reset can make again.
struct LifecycleTest : ::testing::Test {
    linktest::ScriptedTransport t;
    aLinkRef link = 0;

    void SetUp() override
    {
        t.gateTimeout = std::chrono::seconds(30); // a held write outlasts a destroy's wait
        gTransport = &t;
        aErr why = aErrNone;
        link = aLink_CreateOverInternal(INVALID, sNextKey(), 0, 0, t.makeStream(), false,
                                        sMakeStream, &why);
        ASSERT_NE(link, 0u) << aError_GetErrorText(why);
    }
    void TearDown() override
    {
        t.setGate(false);
        t.failReads = false;
        if (link) {
            EXPECT_EQ(aLink_Destroy(&link), aErrNone);
        }
        gTransport = nullptr;
    }
};

// Runs body on a thread and fails (ending the process rather than hanging it) when it does
// not end within seconds.
void sBounded(int seconds, const std::function<void()>& body)
{
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "did not end within " << seconds << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    done.get();
}

TEST_F(LifecycleTest, ResetsRacingEachOtherAndTheLinksUsersLeaveOneRunningLink)
{
    constexpr int kResetters = 4;
    constexpr int kResetsEach = 8;
    sBounded(120, [&] {
        std::atomic<bool> resetting{true};
        std::atomic<int> failedResets{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kResetters; ++i) {
            threads.emplace_back([&] {
                for (int n = 0; n < kResetsEach; ++n)
                    if (aLink_Reset(link) != aErrNone) ++failedResets;
            });
        }
        // Users: sends, waits for replies, status and the user filter, all while resets run.
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                uint16_t tag = 0;
                while (resetting) {
                    sPutTagged(link, tag++);
                    aPacket* p = aLink_AwaitPacket(link, 1);
                    aPacket_Destroy(&p);
                    aLink_GetStatus(link);
                    if (i == 0) aLink_InstallUserPacketFilter(link, nullptr, nullptr);
                    aLink_DrainPackets(link, aPacketFifo_AcceptAll, nullptr);
                }
            });
        }
        for (int i = 0; i < kResetters; ++i) threads[size_t(i)].join();
        resetting = false;
        for (size_t i = kResetters; i < threads.size(); ++i) threads[i].join();
        EXPECT_EQ(failedResets, 0);
    });
    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
    EXPECT_EQ(t.made.load(), 1 + kResetters * kResetsEach) << "each reset made one stream";
    EXPECT_EQ(t.deleted.load(), t.made.load() - 1) << "every replaced stream closed once";
    // The link still carries traffic both ways.
    t.feed(sTaggedWire(77));
    aPacket* p = aLink_AwaitPacket(link, 2000);
    EXPECT_EQ(sTagOf(p), 77);
    aPacket_Destroy(&p);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_EQ(t.deleted.load(), t.made.load());
}

// Closing a stream may block (a link-server client's close waits for its peer); meanwhile
// every other link of the process must go on, so no stream is closed under the table lock.
TEST_F(LifecycleTest, ClosingAStreamDoesNotHoldUpOtherLinks)
{
    linktest::ScriptedTransport other;
    aLinkRef bystander = aLink_Create(other.makeStream());
    ASSERT_NE(bystander, 0u);
    struct Case {
        const char* name;
        std::function<void()> replaceStream;
    };
    const Case cases[] = {
        {"reset", [&] { EXPECT_EQ(aLink_Reset(link), aErrNone); }},
        {"init of a stopped link",
         [&] {
             const aLinkRef id = aLinkTable_Add(INVALID, sNextKey(), 0, 0, nullptr);
             ASSERT_EQ(aLink_Init(id, t.makeStream()), id);
             EXPECT_EQ(aLink_Init(id, t.makeStream()), id);
             aLinkRef mine = id;
             t.deleteDelayMs = 0;
             aLink_Destroy(&mine);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.deleteDelayMs = 600;
        std::thread replacing(c.replaceStream);
        ASSERT_TRUE(awaitTrue([&] { return t.inDelete.load(); }, std::chrono::milliseconds(5000)));
        const auto t0 = Clock::now();
        EXPECT_EQ(aLink_GetStatus(bystander), uint32_t(kLinkStatusRunning));
        EXPECT_LT(sMsSince(t0), 300) << "another link waited for the close";
        replacing.join();
        t.deleteDelayMs = 0;
    }
    aLink_Destroy(&bystander);
}

// A caller stuck in its own write holds the record past destroy's bound: destroy returns
// after the bound, and the caller finishes on a record that is still there, which the last
// hold then frees (ASan sees any use after free, LeakSanitizer anything left behind).
TEST_F(LifecycleTest, ADestroyThatOutlastsAStuckWriteReturnsAndLeavesTheRecordToIt)
{
    // Once the start's own packet is out, a put on the idle link is written by its caller.
    ASSERT_TRUE(awaitTrue([&] { return sPending(link) == 0; }));
    t.setGate(true);
    aErr putResult = aErrUnknown;
    std::thread stuck([&] { putResult = sPutTagged(link, 1); });
    ASSERT_TRUE(t.awaitAtGate(1));
    const auto t0 = Clock::now();
    aLinkRef id = link;
    link = 0;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    const long took = sMsSince(t0);
    EXPECT_GE(took, long(aLINK_QUIESCE_WAIT_MS) - 100);
    EXPECT_LT(took, long(aLINK_QUIESCE_WAIT_MS) + 3000) << "destroy waited for the write";
    EXPECT_EQ(t.deleted.load(), 0) << "the stream stays while the write uses it";
    t.setGate(false);
    stuck.join();
    EXPECT_EQ(putResult, aErrNone);
    EXPECT_EQ(t.deleted.load(), 1) << "the last hold closed it";
}

TEST_F(LifecycleTest, AStartThatTimesOutStopsWhatItStartedAndSaysSo)
{
    t.failReads = true; // the reader never stays in step: never Running for long
    const aLinkRef id = aLinkTable_Add(INVALID, sNextKey(), 0, 0, nullptr);
    ASSERT_EQ(aLink_Init(id, t.makeStream()), id);
    // The reader marks the link in step as it begins and only then meets the failing read,
    // so a start may catch that moment and succeed (rarely, on a loaded machine): such a
    // link is made afresh. Every start that times out must leave the link stopped (its
    // threads ended, the running flag cleared), so that the next start starts afresh
    // instead of finding it running.
    int timeouts = 0;
    for (int attempt = 0; attempt < 20 && timeouts < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const aErr e = aLink_Start(id);
        if (e == aErrNone) {
            ASSERT_EQ(aLink_Init(id, t.makeStream()), id);
            continue;
        }
        ASSERT_EQ(e, aErrTimeout);
        EXPECT_EQ(aLink_GetStatus(id), uint32_t(kLinkStatusStopped));
        ++timeouts;
    }
    EXPECT_EQ(timeouts, 2);
    aLinkRef mine = id;
    EXPECT_EQ(aLink_Destroy(&mine), aErrNone);
}

TEST_F(LifecycleTest, AStalledTransportRefusesPacketsPastCapacityAndLosesNoneItAccepted)
{
    ASSERT_TRUE(awaitTrue([&] { return sPending(link) == 0; }));
    t.setGate(true);
    // Written by the calling thread itself (an idle link), and held at the gate.
    std::thread first([&] { EXPECT_EQ(sPutTagged(link, 0), aErrNone); });
    ASSERT_TRUE(t.awaitAtGate(1));
    int accepted = 1;
    aErr e = aErrNone;
    for (uint16_t tag = 1; tag < 3 * aPACKETFIFO_CAPACITY && e == aErrNone; ++tag) {
        e = sPutTagged(link, tag);
        if (e == aErrNone) ++accepted;
    }
    EXPECT_EQ(e, aErrOverrun);
    EXPECT_GE(accepted, aPACKETFIFO_CAPACITY);
    EXPECT_LE(accepted, aPACKETFIFO_CAPACITY + 2); // the writer holds one, the caller one
    t.setGate(false);
    first.join();
    EXPECT_TRUE(awaitTrue([&] { return sTaggedWrites(t) == size_t(accepted); },
                          std::chrono::milliseconds(10000)))
        << sTaggedWrites(t) << " of " << accepted << " written";
}

TEST_F(LifecycleTest, AReaderThatFallsBehindDropsTheOldestCountsThemAndLogsItOnce)
{
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    constexpr int kOver = 5;
    std::vector<uint8_t> bytes;
    for (int tag = 0; tag < aPACKETFIFO_CAPACITY + kOver; ++tag) {
        const auto wire = sTaggedWire(uint16_t(tag));
        bytes.insert(bytes.end(), wire.begin(), wire.end());
    }
    t.feed(bytes);
    ASSERT_TRUE(awaitTrue([&] { return aLink_GetDroppedPackets(link) == kOver; },
                          std::chrono::milliseconds(20000)))
        << aLink_GetDroppedPackets(link);
    aPacket* p = aLink_GetPacket(link);
    EXPECT_EQ(sTagOf(p), kOver) << "the oldest went first";
    aPacket_Destroy(&p);
    aLink_DrainPackets(link, aPacketFifo_AcceptAll, nullptr);
    t.feed(sTaggedWire(9999));
    p = aLink_AwaitPacket(link, 2000);
    EXPECT_EQ(sTagOf(p), 9999) << "the newest is never lost";
    aPacket_Destroy(&p);

    int markers = 0;
    uint8_t type = 0;
    uint8_t record[255];
    uint32_t length = sizeof record;
    while (aLink_PacketDebug_Read(link, &type, &length, record) == aErrNone) {
        if (type == aLINK_LOG_TYPE_MARKER &&
            std::string(reinterpret_cast<char*>(record), length).find("DROPPED") !=
                std::string::npos)
            ++markers;
        length = sizeof record;
    }
    EXPECT_EQ(markers, 1);
    EXPECT_EQ(aLink_GetDroppedPackets(0), 0u);
}

} // namespace
