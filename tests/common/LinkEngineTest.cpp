// The link engine over a scripted stream: heartbeats, resynchronisation, pooled writes, the
// packet log, the user filter and the table's bookkeeping.
#include "LinkTestSupport.h"

#include "aLinkManagerInternal.h"

#include <gtest/gtest.h>

using namespace linktest;

namespace {

using ScriptedLink = ScriptedLinkTest;

TEST_F(ScriptedLink, StartSendsForceRouteOneAndDestroySendsZero)
{
    // The route-on packet goes out through the writer thread, so it may not be there yet when the
    // test body starts.
    EXPECT_TRUE(awaitTrue([&] { return countWrites({0xAF, 0x01, 0x01}) == 1; }));
    ASSERT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_EQ(link, 0u);
    // There is no waiting here: whatever the stop flushes must be written by the time the destroy
    // returns.
    EXPECT_EQ(countWrites({0xAF, 0x01, 0x00}), 1u) << "flushed by the writer while stopping";
}

TEST_F(ScriptedLink, HeartbeatIsAnsweredAndNotQueued)
{
    // Two heartbeats in one feed: address 4, size 2, command 0, then state 1 and state 0. Each
    // reply carries the state plus 2, so 3 and 2 are expected, in either order.
    t.feed({0x04, 0x02, 0x00, 0x01, 0x04, 0x02, 0x00, 0x00});
    EXPECT_TRUE(awaitTrue([&] {
        return countWrites({0x04, 0x02, 0x00, 0x03}) == 1 &&
               countWrites({0x04, 0x02, 0x00, 0x02}) == 1;
    }));
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_F(ScriptedLink, OddAddressStartsASyncAndTwoRepliesBringItBack)
{
    // Addresses are even, so a single odd byte where an address is due puts the link out of step.
    t.feed({0x05});
    EXPECT_TRUE(awaitTrue([&] { return aLink_GetStatus(link) == kLinkStatusSyncing; }));
    // Nothing answers yet, so the link has to keep repeating its two-byte query.
    EXPECT_TRUE(awaitTrue([&] { return countWrites({0xAD, 0x00}) >= 6; }));
    // Noise first (an odd byte restarts the exchange), then two replies back to back.
    t.feed({0x07, 0x04, 0x00, 0x04, 0x00});
    // After the odd 0x07, the bytes 04 00 04 00 read as two replies with no data, which is what
    // ends the exchange.
    EXPECT_TRUE(awaitTrue([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }));
    // A packet fed after the recovery must come out whole. A sync byte left over would shift the
    // framing and spoil it.
    t.feed({0x04, 0x01, 0x77});
    aPacket* p = aLink_AwaitPacket(link, 3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wireOf(p), (Bytes{0x04, 0x01, 0x77}));
    aPacket_Destroy(&p);
}

TEST_F(ScriptedLink, AwaitFirstOnASyncingLinkReturnsAtOnce)
{
    t.feed({0x05});
    ASSERT_TRUE(awaitTrue([&] { return aLink_GetStatus(link) == kLinkStatusSyncing; }));
    const auto start = std::chrono::steady_clock::now();
    // The predicate accepts any packet, so a null result cannot come from a mismatch. The 1000 ms
    // bound tells an immediate return from one that waited out its 5000 ms.
    auto any = [](const aPacket*, void*) { return true; };
    EXPECT_EQ(aLink_AwaitFirst(link, any, nullptr, 5000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(ScriptedLink, UserFilterConsumesWhatItAccepts)
{
    // The list is filled inside the filter and read by the test body, so both sides take the mutex
    // in case the filter runs on a link thread.
    struct Seen {
        std::mutex m;
        std::vector<uint8_t> cmds;
    } seen;
    // The lambda captures nothing so that it can be passed as a plain function; its state comes in
    // through ref. Returning true keeps the packet out of the queue.
    auto filter = [](const aPacket* p, void* ref) {
        auto* s = static_cast<Seen*>(ref);
        std::lock_guard<std::mutex> g(s->m);
        s->cmds.push_back(p->data[0]);
        return p->data[0] == 0x10;
    };
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, filter, &seen), aErrNone);
    // The filter sees both packets, takes 0x10 and lets 0x20 through, so the first packet awaited
    // is the second one fed.
    t.feed({0x04, 0x01, 0x10, 0x04, 0x01, 0x20});
    aPacket* p = aLink_AwaitPacket(link, 3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x20);
    aPacket_Destroy(&p);
    // A null filter removes the installed one. The 0x10 fed next is therefore queued and adds no
    // third entry to the list checked at the end.
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
    t.feed({0x04, 0x01, 0x10});
    p = aLink_AwaitPacket(link, 3000);
    ASSERT_NE(p, nullptr) << "without the filter the packet is queued";
    aPacket_Destroy(&p);
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.cmds, (std::vector<uint8_t>{0x10, 0x20}));
}

TEST_F(ScriptedLink, PooledWritesBatchIntoWritesOfAtMost4096Bytes)
{
    // The force route must be out before the gate closes, because the test later drops the first
    // write as being that packet.
    ASSERT_TRUE(awaitTrue([&] { return countWrites({0xAF, 0x01, 0x01}) == 1; }));
    ASSERT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
    // With the gate closed, the writer stops inside a write and later packets pile up behind it,
    // which gives the pool something to batch.
    t.closeGate();
    Bytes data(28);
    for (int i = 0; i < 28; ++i) data[i] = uint8_t(i + 1);
    // On the wire each packet is address, size and 28 data bytes, 30 in all.
    ASSERT_EQ(putBytes(link, 0x04, data), aErrNone);
    ASSERT_TRUE(t.awaitWriterAtGate(3000)) << "the writer holds the first packet";
    // These 199 packets make 5970 bytes. A 4096-byte buffer takes 136 whole ones (4080 bytes), so
    // two writes can carry them: 136 and then 63. With the held packet that is three writes, one
    // under the limit checked below.
    for (int i = 0; i < 199; ++i) ASSERT_EQ(putBytes(link, 0x04, data), aErrNone);
    t.openGate();
    size_t total = 0;
    ASSERT_TRUE(awaitTrue([&] {
        // The predicate runs again on each poll, so the sum has to start over. The target is 3
        // bytes of force route plus 200 times 30, which is 6003.
        total = 0;
        for (const Bytes& w : t.written()) total += w.size();
        return total >= 3 + 200 * 30;
    }));
    auto writes = t.written();
    writes.erase(writes.begin()); // the force route
    for (const Bytes& w : writes) {
        EXPECT_LE(w.size(), size_t(aLINK_POOL_BUFFER_SIZE));
        EXPECT_EQ(w.size() % 30, 0u) << "only whole packets";
    }
    EXPECT_LE(writes.size(), 4u) << "one held packet, then 199 in at most a few writes";
}

TEST_F(ScriptedLink, PacketLogRecordsEveryPooledPacket)
{
    ASSERT_TRUE(awaitTrue([&] { return countWrites({0xAF, 0x01, 0x01}) == 1; }));
    // Enabled only after the force route is out, so that packet is missing from the expected
    // records.
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    ASSERT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
    t.closeGate();
    ASSERT_EQ(putBytes(link, 0x04, {0x01}), aErrNone);
    ASSERT_TRUE(t.awaitWriterAtGate(3000));
    for (uint8_t i = 2; i <= 5; ++i) ASSERT_EQ(putBytes(link, 0x04, {0x20, i}), aErrNone);
    t.openGate();
    // The four packets put behind the held one leave in a single write, yet the log must show five
    // records: it works per packet, not per write.
    ASSERT_TRUE(awaitTrue([&] { return t.written().size() == 3; })) << "force route, held, pool";
    std::vector<Bytes> logged;
    uint8_t type = 0, buf[64];
    // len goes in as the buffer's capacity and comes back as the record's length, so it is set
    // again before the next read.
    uint32_t len = sizeof buf;
    while (aLink_PacketDebug_Read(link, &type, &len, buf) == aErrNone) {
        EXPECT_EQ(type, aLINK_LOG_TYPE_SENT);
        logged.emplace_back(buf, buf + len);
        len = sizeof buf;
    }
    const std::vector<Bytes> expected = {{0x04, 0x01, 0x01},
                                         {0x04, 0x02, 0x20, 0x02},
                                         {0x04, 0x02, 0x20, 0x03},
                                         {0x04, 0x02, 0x20, 0x04},
                                         {0x04, 0x02, 0x20, 0x05}};
    EXPECT_EQ(logged, expected);
}

TEST_F(ScriptedLink, PacketLogRecordsBothDirections)
{
    ASSERT_TRUE(awaitTrue([&] { return countWrites({0xAF, 0x01, 0x01}) == 1; }));
    // Disabling a log that was not enabled is refused, and so is a new size while the log runs.
    // The size therefore has to be set before enabling.
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNotReady);
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(link, 1024), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 2048), aErrBusy);
    ASSERT_EQ(putBytes(link, 0x04, {0x31, 0x32}), aErrNone);
    // Waiting for the write before feeding the answer keeps the sent record ahead of the received
    // one.
    ASSERT_TRUE(awaitTrue([&] { return countWrites({0x04, 0x02, 0x31, 0x32}) == 1; }));
    t.feed({0x04, 0x01, 0x33});
    aPacket* p = aLink_AwaitPacket(link, 3000);
    ASSERT_NE(p, nullptr);
    aPacket_Destroy(&p);
    const char marker[] = "START";
    // sizeof counts the terminating zero, so the marker is a record of 6 bytes, as the expected
    // list shows.
    ASSERT_EQ(aLink_PacketDebug_Write(link, aLINK_LOG_TYPE_MARKER, sizeof marker,
                                      reinterpret_cast<const uint8_t*>(marker)),
              aErrNone);

    std::vector<std::pair<uint8_t, Bytes>> records;
    for (;;) {
        uint8_t type = 0, buf[64];
        uint32_t len = sizeof buf;
        const aErr e = aLink_PacketDebug_Read(link, &type, &len, buf);
        // Not found means the log has been read to its end; another error fails the test.
        if (e == aErrNotFound) break;
        ASSERT_EQ(e, aErrNone);
        records.emplace_back(type, Bytes(buf, buf + len));
    }
    const std::vector<std::pair<uint8_t, Bytes>> expected = {
        {1, {0x04, 0x02, 0x31, 0x32}},
        {2, {0x04, 0x01, 0x33}},
        {3, {'S', 'T', 'A', 'R', 'T', 0}},
    };
    EXPECT_EQ(records, expected);
}

TEST_F(ScriptedLink, PacketLogRingDropsOldestAndRefusesWhatCanNeverFit)
{
    // The link's own packets would be logged too and would push records out of so small a ring.
    ASSERT_TRUE(awaitTrue([&] {
        return countWrites({0xAF, 0x01, 0x01}) == 1;
    })) << "traffic is over";
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(link, 32), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, aLINK_LOG_MAX_SIZE + 1), aErrParam);
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    const Bytes ten(10, 0xAB);
    // A record costs 2 bytes besides its data, so 30 bytes would fill all 32 and leave none free.
    // The buffer passed holds only 10 bytes, so the refusal must come before the data is read.
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, 30, ten.data()), aErrOverrun) << "size - 2";
    for (uint8_t i = 1; i <= 3; ++i) {
        Bytes rec(10, i);
        ASSERT_EQ(aLink_PacketDebug_Write(link, 3, 10, rec.data()), aErrNone);
    }
    // 3 records of 12 bytes cannot share 32 bytes (one must stay free): the first went.
    uint8_t type = 0, buf[16];
    uint32_t len = 4;
    EXPECT_EQ(aLink_PacketDebug_Read(link, &type, &len, buf), aErrOverrun);
    EXPECT_EQ(len, 10u) << "the record stays and its length is reported";
    // The refused read left 10 in len, so the real capacity is restored. The same record is then
    // read again, and it is the second one written.
    len = sizeof buf;
    ASSERT_EQ(aLink_PacketDebug_Read(link, &type, &len, buf), aErrNone);
    EXPECT_EQ(buf[0], 2);
    len = sizeof buf;
    ASSERT_EQ(aLink_PacketDebug_Read(link, &type, &len, buf), aErrNone);
    EXPECT_EQ(buf[0], 3);
    len = sizeof buf;
    EXPECT_EQ(aLink_PacketDebug_Read(link, &type, &len, buf), aErrNotFound);
}

TEST(LinkTable, UnknownIdentifiersAnswerWithoutFailingHard)
{
    aLinkRef none = 987654;
    EXPECT_EQ(aLink_GetStatus(none), uint32_t(kLinkStatusNoStream));
    // The force route reports an unknown link as not found, while the calls below report a bad
    // parameter.
    EXPECT_EQ(aLink_ForceRoute(none, 1), aErrNotFound);
    EXPECT_EQ(aLink_Start(none), aErrParam);
    EXPECT_EQ(aLink_Sync(none), aErrParam);
    EXPECT_EQ(aLink_Reset(none), aErrParam);
    EXPECT_EQ(aLink_PutPacket(none, nullptr), aErrParam);
    EXPECT_EQ(aLink_GetPacket(none), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(none, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(
                  none, [](const aPacket*, void*) { return true; }, nullptr),
              0u);
    EXPECT_EQ(aLink_InstallUserPacketFilter(none, nullptr, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(none, true), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(none), aErrParam);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    // A destroy clears the caller's variable even when it is refused. This check comes after the
    // others because none is 0 from here on.
    EXPECT_EQ(aLink_Destroy(&none), aErrParam);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    // The creating calls have no error code to return; 0 is their one sign of failure.
    EXPECT_EQ(aLink_Create(nullptr), 0u);
    EXPECT_EQ(aLink_CreateSerial(1, "/nonexistent/tty", 115200), 0u);
    EXPECT_EQ(aLink_CreateClient(loopback(), 1, 0), 0u) << "no server client in this build";
    EXPECT_EQ(aLink_CreateUSB(0x1234), 0u) << "no USB transport in this build";
}

TEST(LinkTable, IdentifiersIncreaseAndAreNeverReused)
{
    ScriptedTransport a, b;
    aLinkRef first = aLink_Create(a.makeStream());
    ASSERT_NE(first, 0u);
    // The destroy sets first to 0, so the number is copied for the comparison below.
    const aLinkRef firstId = first;
    ASSERT_EQ(aLink_Destroy(&first), aErrNone);
    aLinkRef second = aLink_Create(b.makeStream());
    EXPECT_GT(second, firstId);
    EXPECT_EQ(aLink_Reset(second), aErrParam) << "a caller's stream cannot be made again";
    EXPECT_EQ(aLink_GetStatus(second), uint32_t(kLinkStatusRunning)) << "and the link keeps going";
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}

} // namespace
