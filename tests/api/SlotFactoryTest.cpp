// Store slots and factory data against a scripted module that keeps one slot and factory
// blocks the way a module would; each test bends the replies it is about and checks the
// requests the link sent.
#include "ApiTestSupport.h"

namespace {

using namespace apitest;

constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;
constexpr uint8_t kHandle = 9;
constexpr uint8_t kBlock = 7;
constexpr uint8_t kGuard = 0xEE;

Bytes pattern(size_t n, uint8_t first = 0x10)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + 3 * i);
    return b;
}

uint8_t sum(Bytes::const_iterator from, Bytes::const_iterator to)
{
    uint8_t s = 0;
    for (; from != to; ++from) s = uint8_t(s + *from);
    return s;
}

// Replies as a module with one slot (store 1, slot 2, handle 9) and factory blocks; a tamper
// function (bend) may change or drop (clear) a reply before it goes out.
struct SlotFactoryTest : ScriptedModuleTest {
    uint16_t capacity = 300;
    Bytes slot;                      // the slot's data
    std::map<uint8_t, Bytes> blocks; // factory blocks

    using Tamper = std::function<void(const Bytes& request, Bytes& reply)>;
    // Replaces the tamper function; it runs on the peer's thread, also for requests that get
    // no reply, hence the lock.
    void bend(Tamper f)
    {
        std::lock_guard<std::mutex> g(tamperMutex);
        tamper = std::move(f);
    }
    // Bends the first reply to slot operation op into reply.
    void bendFirstSlotReply(uint8_t op, const Bytes& reply)
    {
        bend([op, reply, bent = false](const Bytes& r, Bytes& out) mutable {
            if (r[0] != cmdSLOT || r[1] != op || bent) return;
            bent = true;
            out = reply;
        });
    }

    std::mutex tamperMutex;
    Tamper tamper;
    size_t readAt = 0;
    Bytes incoming;

    void SetUp() override
    {
        ScriptedModuleTest::SetUp();
        peer.setHandler([this](const Packet& p) {
            Bytes reply = answer(p.data);
            {
                std::lock_guard<std::mutex> g(tamperMutex);
                if (tamper) tamper(p.data, reply);
            }
            if (!reply.empty()) peer.send(p.address, reply);
        });
    }

    Bytes answer(const Bytes& r)
    {
        if (r.size() >= 3 && r[0] == cmdSLOT) return answerSlot(r);
        if (r.size() >= 2 && r[0] == cmdFACTORY) return answerFactory(r);
        return {};
    }
    Bytes answerSlot(const Bytes& r)
    {
        const uint16_t size = uint16_t(slot.size());
        switch (r[1]) {
        case 1:
            return {r[0], r[1], r[2], r[3], uint8_t(capacity >> 8), uint8_t(capacity)};
        case 2:
            return {r[0], r[1], r[2], r[3], uint8_t(size >> 8), uint8_t(size)};
        case 3:
        case 4:
            readAt = 0;
            if (r[1] == 4) slot.clear();
            return {r[0], r[1], r[2], r[3], kHandle};
        case 6: {
            const size_t n = std::min<size_t>(25, slot.size() - readAt);
            Bytes reply = {4, 6, kHandle};
            reply.insert(reply.end(), slot.begin() + readAt, slot.begin() + readAt + n);
            readAt += n;
            return reply;
        }
        case 7:
            slot.insert(slot.end(), r.begin() + 3, r.end());
            return {4, 7, kHandle, sum(r.begin() + 3, r.end())};
        case 8:
            return {4, 8, kHandle, 0};
        }
        return {};
    }
    Bytes answerFactory(const Bytes& r)
    {
        const uint8_t block = r[1] & 0x0F;
        if (r[1] == 0x20) return {'^', 0x00};
        if (r[1] & 0x10) {
            if (r[1] & 0x40) incoming.clear();
            incoming.insert(incoming.end(), r.begin() + 2, r.end());
            blocks[block] = incoming;
            return {'^', block};
        }
        if (r[1] & 0x40) readAt = 0;
        const Bytes& data = blocks[block];
        const size_t n = std::min<size_t>(26, data.size() - readAt);
        Bytes reply = {'^', block};
        reply.insert(reply.end(), data.begin() + readAt, data.begin() + readAt + n);
        readAt += n;
        return reply;
    }

    // The requests the module got, whole.
    std::vector<Bytes> requests()
    {
        std::vector<Bytes> all;
        for (const Packet& p : peer.received()) all.push_back(p.data);
        return all;
    }
    // The operation bytes of the slot requests the module got (all, or from number first on).
    Bytes slotOps()
    {
        Bytes ops;
        for (const Packet& p : peer.received())
            if (p.data.size() >= 2 && p.data[0] == cmdSLOT) ops.push_back(p.data[1]);
        return ops;
    }
    Bytes slotOpsSince(size_t first)
    {
        const Bytes ops = slotOps();
        return Bytes(ops.begin() + std::min(first, ops.size()), ops.end());
    }
};

Bytes concat(const Bytes& header, Bytes::const_iterator from, Bytes::const_iterator to)
{
    Bytes all = header;
    all.insert(all.end(), from, to);
    return all;
}

TEST_F(SlotFactoryTest, LoadSendsChunksOf25BytesEachAcknowledgedWithItsSumThenCloses)
{
    const Bytes data = pattern(50);
    ASSERT_EQ(link().loadStoreSlot(4, kStore, kSlot, data.data(), data.size()), aErrNone);
    EXPECT_EQ(slot, data);
    const std::vector<Bytes> expected = {
        {4, 4, kStore, kSlot},
        concat({4, 7, kHandle}, data.begin(), data.begin() + 25),
        concat({4, 7, kHandle}, data.begin() + 25, data.end()),
        {4, 8, kHandle},
    };
    EXPECT_EQ(requests(), expected);
}

TEST_F(SlotFactoryTest, LoadEndsAtTheFirstFailureAndClosesEveryOpenedSlot)
{
    const struct {
        const char* name;
        uint8_t op;  // the reply to bend: the first one to this operation
        Bytes reply; // empty: no reply
        aErr result;
        Bytes ops; // the slot operations sent
    } cases[] = {
        {"sum differs", 7, {4, 7, kHandle, 0x00}, aErrIO, {4, 7, 8}},
        {"write refused", 7, {4, 0x87, kHandle, aErrWrite}, aErrWrite, {4, 7, 8}},
        {"write reply too long", 7, {4, 7, kHandle, 0x00, 0x00}, aErrIO, {4, 7, 8}},
        {"no write reply", 7, {}, aErrTimeout, {4, 7, 8}},
        {"close refused", 8, {4, 0x88, kHandle, aErrBusy}, aErrBusy, {4, 7, 7, 8}},
        {"close reply short", 8, {4, 8, kHandle}, aErrIO, {4, 7, 7, 8}},
        {"no close reply", 8, {}, aErrNone, {4, 7, 7, 8}},
        {"open refused", 4, {4, 0x84, kStore, kSlot, aErrPermission}, aErrPermission, {4}},
        {"open without handle", 4, {4, 4, kStore, kSlot}, aErrMedia, {4}},
    };
    const Bytes data = pattern(50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = slotOps().size();
        bendFirstSlotReply(c.op, c.reply);
        EXPECT_EQ(link().loadStoreSlot(4, kStore, kSlot, data.data(), data.size()), c.result);
        EXPECT_EQ(slotOpsSince(before), c.ops);
    }
}

TEST_F(SlotFactoryTest, UnloadCopiesOnlyWhatFitsAndReportsASlotLargerThanTheBuffer)
{
    slot = pattern(60);
    const struct {
        size_t bufferLength;
        aErr result;
        size_t reads;
    } cases[] = {
        {100, aErrNone, 3},   {60, aErrNone, 3},   {30, aErrOverrun, 2},
        {25, aErrOverrun, 1}, {0, aErrOverrun, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufferLength);
        const size_t before = slotOps().size();
        Bytes buffer(c.bufferLength + 8, kGuard);
        size_t unloaded = 99;
        EXPECT_EQ(
            link().unloadStoreSlot(4, kStore, kSlot, buffer.data(), c.bufferLength, &unloaded),
            c.result);
        const size_t copied = std::min(c.bufferLength, slot.size());
        EXPECT_EQ(unloaded, copied);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied),
                  Bytes(slot.begin(), slot.begin() + copied));
        EXPECT_EQ(Bytes(buffer.begin() + copied, buffer.end()),
                  Bytes(buffer.size() - copied, kGuard));
        Bytes ops = {2, 3};
        ops.insert(ops.end(), c.reads, 6);
        ops.push_back(8);
        EXPECT_EQ(slotOpsSince(before), ops);
    }
}

TEST_F(SlotFactoryTest, UnloadEndsAtTheFirstFailureAndClosesEveryOpenedSlot)
{
    slot = pattern(60);
    const struct {
        const char* name;
        uint8_t op;
        Bytes reply;
        aErr result;
        Bytes ops;
    } cases[] = {
        {"slot ended early", 6, {4, 6, kHandle}, aErrUnknown, {2, 3, 6, 8}},
        {"read refused", 6, {4, 0x86, kHandle, aErrRead}, aErrRead, {2, 3, 6, 8}},
        {"close refused", 8, {4, 0x88, kHandle, aErrBusy}, aErrBusy, {2, 3, 6, 6, 6, 8}},
        {"size refused", 2, {4, 0x82, kStore, kSlot, aErrNotFound}, aErrNotFound, {2}},
        {"open refused", 3, {4, 0x83, kStore, kSlot, aErrBusy}, aErrBusy, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = slotOps().size();
        bendFirstSlotReply(c.op, c.reply);
        uint8_t buffer[100];
        size_t unloaded = 99;
        EXPECT_EQ(link().unloadStoreSlot(4, kStore, kSlot, buffer, sizeof buffer, &unloaded),
                  c.result);
        EXPECT_EQ(unloaded, 0u);
        EXPECT_EQ(slotOpsSince(before), c.ops);
    }
}

TEST_F(SlotFactoryTest, CapacityAndSizeComeFromSixByteRepliesForTheirOwnSlot)
{
    slot = pattern(0x123);
    const struct {
        const char* name;
        bool capacity; // else size
        Bytes reply;   // empty: the module's own
        aErr result;
        size_t value;
    } cases[] = {
        {"capacity", true, {}, aErrNone, 300},
        {"size", false, {}, aErrNone, 0x123},
        {"refused", true, {4, 0x81, kStore, kSlot, aErrRange}, aErrRange, 0},
        {"refused without a code", false, {4, 0x82, kStore, kSlot, 0}, aErrUnknown, 0},
        {"short reply", false, {4, 2, kStore, kSlot, 1}, aErrUnknown, 0},
        {"long reply", true, {4, 1, kStore, kSlot, 1, 2, 3}, aErrUnknown, 0},
        {"only another slot answers", true, {4, 1, kStore, 3, 0, 1}, aErrTimeout, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bend([bent = c.reply](const Bytes&, Bytes& reply) {
            if (!bent.empty()) reply = bent;
        });
        size_t value = 99;
        const aErr e = c.capacity ? link().storeSlotCapacity(4, kStore, kSlot, &value)
                                  : link().storeSlotSize(4, kStore, kSlot, &value);
        EXPECT_EQ(e, c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(requests().back(), Bytes({4, uint8_t(c.capacity ? 1 : 2), kStore, kSlot}));
    }
    bend([](const Bytes&, Bytes& reply) { reply.clear(); });
    size_t size = 99;
    EXPECT_EQ(link().storeSlotSize(4, kStore, kSlot, &size), aErrTimeout);
}

TEST_F(SlotFactoryTest, BadArgumentsAndAddressesSendNothing)
{
    Link unconnected;
    uint8_t buffer[4] = {};
    size_t n = 0;
    struct Call {
        const char* name;
        std::function<aErr(Link&, uint8_t module)> run;
    };
    const Call calls[] = {
        {"capacity", [&](Link& l, uint8_t m) { return l.storeSlotCapacity(m, 1, 2, &n); }},
        {"size", [&](Link& l, uint8_t m) { return l.storeSlotSize(m, 1, 2, &n); }},
        {"load", [&](Link& l, uint8_t m) { return l.loadStoreSlot(m, 1, 2, buffer, 4); }},
        {"unload", [&](Link& l, uint8_t m) { return l.unloadStoreSlot(m, 1, 2, buffer, 4, &n); }},
        {"get factory", [&](Link& l, uint8_t m) { return l.getFactoryData(m, 15, buffer, 4, &n); }},
        {"set factory", [&](Link& l, uint8_t m) { return l.setFactoryData(m, 15, buffer, 4); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(link(), 0), aErrPacket);
        EXPECT_EQ(c.run(link(), 5), aErrPacket);
        EXPECT_EQ(c.run(unconnected, 4), aErrConnection);
    }
    EXPECT_EQ(link().storeSlotCapacity(4, 1, 2, nullptr), aErrParam);
    EXPECT_EQ(link().storeSlotSize(4, 1, 2, nullptr), aErrParam);
    EXPECT_EQ(link().loadStoreSlot(4, 1, 2, nullptr, 0), aErrParam);
    EXPECT_EQ(link().unloadStoreSlot(4, 1, 2, nullptr, 4, &n), aErrParam);
    EXPECT_EQ(link().unloadStoreSlot(4, 1, 2, buffer, 4, nullptr), aErrParam);
    EXPECT_EQ(link().getFactoryData(4, 0, nullptr, 4, &n), aErrParam);
    EXPECT_EQ(link().getFactoryData(4, 0, buffer, 4, nullptr), aErrParam);
    EXPECT_EQ(link().setFactoryData(4, 0, nullptr, 4), aErrParam);
    // Block 16 would go out as the write flag.
    EXPECT_EQ(link().getFactoryData(4, 16, buffer, 4, &n), aErrParam);
    EXPECT_EQ(link().setFactoryData(4, 16, buffer, 4), aErrParam);
    EXPECT_EQ(link().setFactoryData(4, 0, buffer, 0x10000), aErrParam);
    EXPECT_TRUE(requests().empty());
}

TEST_F(SlotFactoryTest, FactoryBlockWrittenThenReadBackEndsEachTransferWithItsCount)
{
    const Bytes data = pattern(30);
    ASSERT_EQ(link().setFactoryData(4, kBlock, data.data(), data.size()), aErrNone);
    EXPECT_EQ(blocks[kBlock], data);
    uint8_t buffer[64];
    size_t received = 0;
    ASSERT_EQ(link().getFactoryData(4, kBlock, buffer, sizeof buffer, &received), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + received), data);
    const std::vector<Bytes> expected = {
        concat({'^', 0x57}, data.begin(), data.begin() + 26),
        concat({'^', 0x17}, data.begin() + 26, data.end()),
        {'^', 0x20, 0, 30},
        {'^', 0x47},
        {'^', 0x07},
        {'^', 0x20, 0, 30},
    };
    EXPECT_EQ(requests(), expected);
}

TEST_F(SlotFactoryTest, EmptyFactoryBlockIsWrittenWithOneEmptyFirstPacket)
{
    blocks[kBlock] = pattern(3);
    ASSERT_EQ(link().setFactoryData(4, kBlock, nullptr, 0), aErrNone);
    EXPECT_TRUE(blocks[kBlock].empty());
    const std::vector<Bytes> expected = {{'^', 0x57}, {'^', 0x20, 0, 0}};
    EXPECT_EQ(requests(), expected);
}

TEST_F(SlotFactoryTest, FactoryReadOverrunsOnlyWhenTheDataExceedTheBuffer)
{
    const struct {
        size_t blockSize;
        size_t bufferLength;
        aErr result;
        size_t requests; // including the end of the transfer
    } cases[] = {
        {30, 30, aErrNone, 3},    {30, 29, aErrOverrun, 2}, {26, 26, aErrNone, 3},
        {26, 25, aErrOverrun, 1}, {0, 0, aErrNone, 2},      {52, 52, aErrNone, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blockSize << " into " << c.bufferLength);
        blocks[kBlock] = pattern(c.blockSize);
        const size_t before = requests().size();
        Bytes buffer(c.bufferLength + 8, kGuard);
        size_t received = 99;
        EXPECT_EQ(link().getFactoryData(4, kBlock, buffer.data(), c.bufferLength, &received),
                  c.result);
        EXPECT_EQ(Bytes(buffer.begin() + c.bufferLength, buffer.end()), Bytes(8, kGuard));
        if (c.result == aErrNone) {
            EXPECT_EQ(received, c.blockSize);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.blockSize), blocks[kBlock]);
        } else {
            EXPECT_EQ(received, 0u);
        }
        EXPECT_EQ(requests().size() - before, c.requests);
        if (c.result == aErrNone) {
            EXPECT_EQ(requests().back(), Bytes({'^', 0x20, 0, uint8_t(c.blockSize)}));
        }
    }
}

TEST_F(SlotFactoryTest, FactoryRepliesWithTheErrorFlagGiveTheModulesCode)
{
    const Bytes data = pattern(10);
    blocks[kBlock] = data;
    const struct {
        const char* name;
        bool write;
        uint8_t flags; // byte 1 of the request whose reply is bent
        Bytes reply;
        aErr result;
    } cases[] = {
        {"read refused", false, 0x47, {'^', 0x87, aErrNotFound}, aErrNotFound},
        {"read end refused", false, 0x20, {'^', 0x80, aErrWrite}, aErrWrite},
        {"write refused", true, 0x57, {'^', 0x87, aErrPermission}, aErrPermission},
        {"write reply too long", true, 0x57, {'^', kBlock, 0}, aErrSize},
        {"write end refused", true, 0x20, {'^', 0x80, aErrMedia}, aErrMedia},
        {"write end refused without a code", true, 0x20, {'^', 0x80}, aErrUnknown},
        {"another block's reply only", false, 0x47, {'^', 6, 1, 2}, aErrTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bend([flags = c.flags, bent = c.reply](const Bytes& r, Bytes& reply) {
            if (r[1] == flags) reply = bent;
        });
        uint8_t buffer[32];
        size_t received = 0;
        EXPECT_EQ(c.write ? link().setFactoryData(4, kBlock, data.data(), data.size())
                          : link().getFactoryData(4, kBlock, buffer, sizeof buffer, &received),
                  c.result);
    }
}

} // namespace
