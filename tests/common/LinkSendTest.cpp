// The link's send path: a packet put on an idle link is written by the calling thread, and
// packets never overtake one another, whichever thread writes them.
#include "LinkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace linktest;

namespace {

struct LinkSend : ScriptedLinkTest {
    void SetUp() override
    {
        ScriptedLinkTest::SetUp();
        if (HasFatalFailure()) return;
        // Start-up traffic (the force route) is over before a test begins.
        ASSERT_TRUE(awaitTrue([&] { return t.written().size() == 1; }));
    }
};

TEST_F(LinkSend, AnIdleLinkWritesOnTheCallersThread)
{
    // The writer may still be finishing with the force route: put until it is idle.
    EXPECT_TRUE(awaitTrue([&] {
        EXPECT_EQ(putBytes(link, 0x04, {0x11}), aErrNone);
        // Written before the put returned, by this thread.
        const auto writes = t.written();
        const auto by = t.writtenBy();
        return writes.back() == Bytes{0x04, 0x01, 0x11} && by.back() == std::this_thread::get_id();
    }));
    EXPECT_NE(t.writtenBy()[0], std::this_thread::get_id())
        << "the force route went through the writer";
}

TEST_F(LinkSend, PacketsPutDuringAWriteQueueBehindIt)
{
    t.closeGate();
    std::thread first([&] { EXPECT_EQ(putBytes(link, 0x04, {0x01}), aErrNone); });
    ASSERT_TRUE(t.awaitWriterAtGate(3000));
    // A heartbeat's reply and further puts queue up; the puts return without waiting.
    t.feed({0x04, 0x02, 0x00, 0x01});
    ASSERT_EQ(putBytes(link, 0x04, {0x02}), aErrNone);
    ASSERT_EQ(putBytes(link, 0x04, {0x03}), aErrNone);
    EXPECT_EQ(t.written().size(), 1u) << "nothing passed the held write";
    t.openGate();
    first.join();
    ASSERT_TRUE(awaitTrue([&] { return t.written().size() == 5; }));
    auto writes = t.written();
    writes.erase(writes.begin());
    const Bytes reply{0x04, 0x02, 0x00, 0x03};
    auto at = std::find(writes.begin(), writes.end(), reply);
    ASSERT_NE(at, writes.end()) << "the heartbeat was answered";
    writes.erase(at); // it races the puts: its place among them is not fixed
    EXPECT_EQ(writes,
              (std::vector<Bytes>{{0x04, 0x01, 0x01}, {0x04, 0x01, 0x02}, {0x04, 0x01, 0x03}}));
}

TEST_F(LinkSend, DestroyWaitsForAWriteOnTheCallersThread)
{
    t.closeGate();
    std::thread sender([&] { EXPECT_EQ(putBytes(link, 0x04, {0x01}), aErrNone); });
    ASSERT_TRUE(t.awaitWriterAtGate(3000));
    const aLinkRef id = link;
    std::thread opener([&] {
        // Out of the table at once, then stopping: the writer waits behind the held write.
        EXPECT_TRUE(awaitTrue([&] { return aLink_GetStatus(id) == kLinkStatusNoStream; }));
        t.openGate();
    });
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    opener.join();
    sender.join();
    const auto writes = t.written();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], (Bytes{0x04, 0x01, 0x01}));
    EXPECT_EQ(writes[2], (Bytes{0xAF, 0x01, 0x00})) << "the stream outlived the caller's write";
}

TEST_F(LinkSend, ConcurrentSendersKeepTheirOwnOrder)
{
    constexpr int kSenders = 3, kEach = 300;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(putBytes(link, 0x04, {uint8_t(0x10 + s), uint8_t(i >> 8), uint8_t(i)}),
                          aErrNone);
        });
    for (int i = 0; i < 20; ++i) t.feed({0x04, 0x02, 0x00, uint8_t(i & 1)});
    for (std::thread& s : senders) s.join();
    ASSERT_TRUE(awaitTrue([&] { return t.written().size() >= size_t(1 + kSenders * kEach + 20); }));
    std::map<uint8_t, int> next;
    int replies = 0;
    const auto writes = t.written();
    for (size_t w = 1; w < writes.size(); ++w) {
        const Bytes& b = writes[w];
        ASSERT_GE(b.size(), 4u);
        if (b[2] == 0x00) {
            ++replies;
            continue;
        }
        ASSERT_EQ(b.size(), 5u);
        const int seq = (b[3] << 8) | b[4];
        EXPECT_EQ(seq, next[b[2]]) << "sender " << int(b[2] - 0x10);
        next[b[2]] = seq + 1;
    }
    EXPECT_EQ(replies, 20);
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[uint8_t(0x10 + s)], kEach);
}

} // namespace
