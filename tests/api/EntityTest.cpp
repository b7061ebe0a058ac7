// Entities: typed gets and sets, byte arrays, the store operations, the system entity's
// options and the I2C entity, against a scripted module over TCP.
#include "ApiTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace apitest;
using Veltrane::Kestrelon::uei;

// Adds two entities to the connected module. The expected packets follow from their init calls:
// entity is command 5, index 2, so its requests start with 5 and carry 0x22 (0x20 | 2) as third
// byte; system is command 3, index 0, and carries 0x20.
struct EntityTest : ScriptedModuleTest {
    EntityClass entity;
    SystemClass system;
    void SetUp() override
    {
        ScriptedModuleTest::SetUp();
        entity.init(&module, 5, 2);
        system.init(&module, 0);
    }
    // Gives the newest packet the peer has received, or empty bytes when there is none. Use it
    // directly after the call under test, since a later request takes its place.
    Bytes lastRequest()
    {
        const auto all = peer.received();
        return all.empty() ? Bytes() : all.back().data;
    }
};

// Each case runs a set, compares the bytes sent, primes the responder and reads the value back.
// The second request byte is the option with 0x80 for a set or 0x40 for a get, so option 10 gives
// 0x8A and 0x4A. Values travel high byte first.
TEST_F(EntityTest, EveryValueTypeGoesBothWays)
{
    // These helpers widen each result to 32 bits so that one table column can hold every getter. A
    // negative sub picks the overload without sub-index. option and sub are captured by copy
    // because the helper's parameters are gone when the inner lambda runs.
    auto get8 = [&](uint8_t option, int sub) {
        return [&, option, sub](uint32_t* v) {
            uint8_t b = 0;
            const aErr e = sub < 0 ? entity.getUEI8(option, &b) : entity.getUEI8(option, sub, &b);
            *v = b;
            return e;
        };
    };
    auto get16 = [&](uint8_t option, int sub) {
        return [&, option, sub](uint32_t* v) {
            uint16_t w = 0;
            const aErr e = sub < 0 ? entity.getUEI16(option, &w) : entity.getUEI16(option, sub, &w);
            *v = w;
            return e;
        };
    };
    auto get32 = [&](uint8_t option, int sub) {
        return [&, option, sub](uint32_t* v) {
            return sub < 0 ? entity.getUEI32(option, v) : entity.getUEI32(option, sub, v);
        };
    };
    const struct {
        const char* name;
        std::function<aErr()> set;
        Bytes setRequest;
        std::function<aErr(uint32_t*)> get;
        Bytes getRequest;
        ueiType type;
        uint32_t value;
    } cases[] = {
        {"8-bit",
         [&] { return entity.setUEI8(10, 0xA5); },
         {5, 0x8A, 0x22, 0xA5},
         get8(10, -1),
         {5, 0x4A, 0x22},
         ueiTypeByte,
         0xA5},
        {"16-bit",
         [&] { return entity.setUEI16(11, 0xBEEF); },
         {5, 0x8B, 0x22, 0xBE, 0xEF},
         get16(11, -1),
         {5, 0x4B, 0x22},
         ueiTypeShort,
         0xBEEF},
        {"32-bit",
         [&] { return entity.setUEI32(12, 0x12345678); },
         {5, 0x8C, 0x22, 0x12, 0x34, 0x56, 0x78},
         get32(12, -1),
         {5, 0x4C, 0x22},
         ueiTypeInt,
         0x12345678},
        {"8-bit by sub-index",
         [&] { return entity.setUEI8(13, 7, 0x5A); },
         {5, 0x8D, 0x22, 7, 0x5A},
         get8(13, 7),
         {5, 0x4D, 0x22, 7},
         ueiTypeByte,
         0x5A},
        {"16-bit by sub-index",
         [&] { return entity.setUEI16(14, 7, 0x0102); },
         {5, 0x8E, 0x22, 7, 1, 2},
         get16(14, 7),
         {5, 0x4E, 0x22, 7},
         ueiTypeShort,
         0x0102},
        {"32-bit by sub-index",
         [&] { return entity.setUEI32(15, 3, 0xCAFEF00D); },
         {5, 0x8F, 0x22, 3, 0xCA, 0xFE, 0xF0, 0x0D},
         get32(15, 3),
         {5, 0x4F, 0x22, 3},
         ueiTypeInt,
         0xCAFEF00D},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.set(), aErrNone) << c.name;
        // For option 13 the payload 7, 0x5A looks like one 16-bit value, so the responder has just
        // stored 0x075A. The get would fail without the correction that follows.
        EXPECT_EQ(lastRequest(), c.setRequest) << c.name;
        // The responder cannot tell a sub-index from a value: say what the module keeps.
        responder.setValue(5, c.setRequest[1] & 0x3F, 2, c.type, c.value);
        uint32_t value = 0;
        ASSERT_EQ(c.get(&value), aErrNone) << c.name;
        EXPECT_EQ(lastRequest(), c.getRequest) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // A call carries no value, so the packet is the three header bytes alone, with 0x80 | 16 =
    // 0x90 as its option byte.
    ASSERT_EQ(entity.callUEI(16), aErrNone);
    EXPECT_EQ(lastRequest(), Bytes({5, 0x90, 0x22}));
    uint8_t* none = nullptr;
    EXPECT_EQ(entity.getUEI8(10, none), aErrParam);
}

// The responder answers in the width that was stored, here two bytes. The typed 32-bit get must
// refuse that reply, whereas the untyped get takes the type from the reply and reports a short.
TEST_F(EntityTest, ReplyOfAnotherWidthIsRefused)
{
    responder.setValue(5, 20, 2, ueiTypeShort, 0x1234);
    uint32_t value = 0;
    EXPECT_EQ(entity.getUEI32(20, &value), aErrPacket);
    uei u{};
    ASSERT_EQ(entity.getUEI(20, &u), aErrNone);
    EXPECT_EQ(u.type, ueiTypeShort);
    EXPECT_EQ(u.shortVal, 0x1234);
}

// lone never had init called, so it has no module. Gets, sets, byte arrays, store operations and
// raw packets must all report this as an error code.
TEST_F(EntityTest, EntityWithoutModuleAnswersResource)
{
    EntityClass lone;
    uint32_t value = 0;
    size_t received = 0;
    uint8_t buffer[4];
    EXPECT_EQ(lone.getUEI32(1, &value), aErrResource);
    EXPECT_EQ(lone.setUEI8(1, 1), aErrResource);
    EXPECT_EQ(lone.getUEIBytes(1, buffer, sizeof buffer, &received), aErrResource);
    EXPECT_EQ(lone.saveEntityToStore(), aErrResource);
    EXPECT_EQ(lone.sendPacket(1, 0, nullptr), aErrResource);
}

TEST_F(EntityTest, ByteArraysTravelInChunksBothWays)
{
    // The empty array must be stored first: the responder treats a set as chunks only for a key it
    // already holds in arrays. Otherwise it would acknowledge each chunk as a plain value.
    responder.setBytes(3, 32, 0, {});
    // One byte more than a chunk's payload. A full chunk is 3 header bytes, 24 of payload and 1
    // sequence byte, which makes the 28 a packet can hold.
    Bytes name(25);
    for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('a' + i);
    ASSERT_EQ(system.setName(name.data(), name.size()), aErrNone);
    const auto sent = peer.received();
    ASSERT_EQ(sent.size(), 2u);
    Bytes first = {3, 0xA0, 0x20};
    first.insert(first.end(), name.begin(), name.begin() + 24);
    // The top bit of the sequence byte says that more chunks follow, and the low bits count from
    // 0. The second chunk therefore ends in a plain 0x01 and carries the 25th letter, 'y'.
    first.push_back(0x80);
    EXPECT_EQ(sent[0].data, first);
    EXPECT_EQ(sent[1].data, Bytes({3, 0xA0, 0x20, 'y', 0x01}));

    uint8_t buffer[64];
    size_t received = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + received), name);
}

TEST_F(EntityTest, ByteArrayLongerThanTheBufferFailsOrIsTruncated)
{
    // 40 bytes arrive as one chunk of 24 and one of 16, so the buffer sizes 10 and 32 run out in
    // the first and in the second chunk.
    Bytes name(40);
    for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('A' + i % 26);
    responder.setBytes(3, 32, 0, name);
    uint8_t buffer[64];
    // Starts at a value no transfer here yields, so the zero expected below must have been written
    // by the call.
    size_t received = 99;
    // The generic get keeps nothing of a chunk that does not fit.
    EXPECT_EQ(system.getUEIBytes(32, buffer, 10, &received), aErrMemory);
    EXPECT_EQ(received, 0u);
    // The name is read truncated to the buffer (the device listing's 32 bytes).
    ASSERT_EQ(system.getName(buffer, 32, &received), aErrNone);
    // 24 bytes come from the first chunk and 8 of the 16 in the second.
    EXPECT_EQ(Bytes(buffer, buffer + received), Bytes(name.begin(), name.begin() + 32));
    // Nothing of those transfers is left to spoil the next.
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + received), name);

    // Ten bytes would fit into the 16 of words, but they make two and a half 32-bit words.
    responder.setBytes(3, 31, 0, Bytes(10, 1));
    uint32_t words[4];
    EXPECT_EQ(system.getInputPowerBehaviorConfig(words, 4, &received), aErrMemory);
}

TEST_F(EntityTest, PacketWithoutSequenceByteIsNoChunk)
{
    // A 3-byte reply has no payload and no sequence byte: it must not be read as a chunk.
    peer.setHandler([&](const Packet& p) {
        // 0x60 is the get bit 0x40 with option 32, the name; other packets are left unanswered.
        if (p.data.size() != 3 || p.data[1] != 0x60) return;
        // If this were taken for a chunk, its last byte, the index 0, would pass for a final
        // sequence byte and the name would end before "ok" arrives.
        peer.send(4, {3, 32, 0});
        UeiResponder::sendChunks(peer, 4, 3, 32, 0, {'o', 'k'});
    });
    uint8_t buffer[32];
    size_t received = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + received), Bytes({'o', 'k'}));
}

TEST_F(EntityTest, ChunksOfAFailedGetAreNotSplicedIntoTheNext)
{
    // The first get's second chunk comes only after that get has given up.
    std::atomic<int> gets{0};
    // A full first chunk whose 0x80 promises more, so the get goes on waiting for a second one.
    Bytes chunk0 = {3, 32, 0};
    chunk0.insert(chunk0.end(), 24, 'o');
    chunk0.push_back(0x80);
    // Sequence number 1 without the top bit: it would complete the first name at 24 + 6 = 30
    // bytes.
    Bytes chunk1 = {3, 32, 0, 'o', 'o', 'o', 'o', 'o', 'o', 0x01};
    peer.setHandler([&](const Packet& p) {
        if (p.data.size() != 3 || p.data[1] != 0x60) return;
        if (gets++ == 0) {
            peer.send(4, chunk0);
            return;
        }
        // The second name also has 30 bytes in chunks of 24 and 6, so length and sequence numbers
        // match those of the stale transfer. Only the letters reveal a splice.
        UeiResponder::sendChunks(peer, 4, 3, 32, 0, Bytes(30, 'n'));
    });
    uint8_t buffer[64];
    size_t received = 0;
    EXPECT_EQ(system.getName(buffer, sizeof buffer, &received), aErrTimeout);
    // The late chunk arrives, followed by a marker that shows it is queued.
    ASSERT_TRUE(peer.send(4, chunk1));
    ASSERT_TRUE(peer.send(4, {0x31}));
    uint8_t marker[28];
    uint8_t length = 1;
    const uint8_t echo[] = {0x31};
    // TCP keeps the order of sending, so once the marker has been received, the late chunk sent
    // before it has arrived too. Without this wait the next get might start too early to meet it.
    ASSERT_EQ(link().receivePacket(4, echo, &length, marker), aErrNone);

    ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + received), Bytes(30, 'n'));
}

TEST_F(EntityTest, LongByteArraySetWaitsFourSecondsForItsAcknowledgement)
{
    // A set of 1000 bytes waits the 1000 ms of one reply; one of more than 1000 bytes waits
    // 4000 ms. The module acknowledges the long set only once the link has shown that 1000 ms
    // went by after its last chunk: a get sent after that chunk, which nothing answers, has
    // timed out.
    std::mutex m;
    std::condition_variable lastChunkCame;
    bool lastChunk = false;
    peer.setHandler([&](const Packet& p) {
        // 0xA1 is the set bit 0x80 with option 33, and a clear top bit in the final byte marks the
        // last chunk. The handler only notes it and acknowledges nothing, so the test decides when
        // the reply goes out.
        if (p.data.size() >= 4 && p.data[1] == 0xA1 && (p.data.back() & 0x80) == 0) {
            std::lock_guard<std::mutex> g(m);
            lastChunk = true;
            lastChunkCame.notify_all();
        }
    });
    // The temporary vector lives until the end of the full expression, hence for the whole call.
    // 1000 bytes make 41 chunks of 24 and one of 16.
    EXPECT_EQ(entity.setUEIBytes(33, Bytes(1000, 7).data(), 1000), aErrTimeout);

    {
        std::lock_guard<std::mutex> g(m);
        // The first set's last chunk has already raised the flag. It must be lowered before the
        // second set starts, or the wait below would return at once.
        lastChunk = false;
    }
    aErr longSet = aErrUnknown;
    // The set blocks until its acknowledgement, so it needs a thread of its own while the test
    // times the reply. longSet is read only after the join and needs no lock.
    std::thread setter([&] { longSet = entity.setUEIBytes(33, Bytes(1001, 7).data(), 1001); });
    bool came = false;
    {
        std::unique_lock<std::mutex> g(m);
        came = lastChunkCame.wait_for(g, testsupport::kAwaitBound, [&] { return lastChunk; });
    }
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_TRUE(came) << "the long set's last chunk";
    uint8_t value = 0;
    EXPECT_EQ(entity.getUEI8(34, &value), aErrTimeout) << "nothing answers option 34";
    // The acknowledgement is option 33 with both top bits set, 0xC0 | 33 = 0xE1, and the bare
    // index 2. The setter gets it only if it is still waiting after the get's timeout.
    peer.send(4, {5, 0xE1, 2});
    setter.join();
    EXPECT_EQ(longSet, aErrNone);
}

TEST_F(EntityTest, StoreOperationsNameTheEntityToTheStoreEntity)
{
    // Acknowledges any request as the store entity, command 92: option byte 0x80 comes back as
    // 0xC0, 0x81 as 0xC1 and 0x82 as 0xC2.
    peer.setHandler([&](const Packet& p) { peer.send(4, {92, uint8_t(p.data[1] | 0xC0), 0}); });
    SystemClass second;
    second.init(&module, 2);
    ASSERT_EQ(second.saveEntityToStore(), aErrNone);
    // The payload names the entity to act on as a 32-bit value, command 3 and index 2: 0x00000302.
    // The index in the header is the store's own, 0.
    EXPECT_EQ(lastRequest(), Bytes({92, 0x80, 0x20, 0, 0, 3, 2}));
    ASSERT_EQ(second.resetEntityToFactoryDefaults(), aErrNone);
    EXPECT_EQ(lastRequest(), Bytes({92, 0x81, 0x20, 0, 0, 3, 2}));
    ASSERT_EQ(second.loadEntityFromStore(), aErrNone);
    EXPECT_EQ(lastRequest(), Bytes({92, 0x82, 0x20, 0, 0, 3, 2}));
}

// Runs every getter in the table against a value stored under its option number alone, then checks
// the exact bytes of the setters. A method tied to a wrong option fails by its value or by its
// request.
TEST_F(EntityTest, SystemAccessorsReadTheirOptions)
{
    using Get = std::function<aErr(uint32_t*)>;
    // The three adapters give member functions with different result types one signature. They
    // hold the system entity by reference, so the table must not outlive it.
    auto g8 = [](aErr (SystemClass::*f)(uint8_t*), SystemClass& s) -> Get {
        return [f, &s](uint32_t* v) {
            uint8_t b = 0;
            aErr e = (s.*f)(&b);
            *v = b;
            return e;
        };
    };
    auto g32 = [](aErr (SystemClass::*f)(uint32_t*), SystemClass& s) -> Get {
        return [f, &s](uint32_t* v) { return (s.*f)(v); };
    };
    auto gs = [](aErr (SystemClass::*f)(int32_t*), SystemClass& s) -> Get {
        return [f, &s](uint32_t* v) {
            int32_t i = 0;
            aErr e = (s.*f)(&i);
            *v = uint32_t(i);
            return e;
        };
    };
    SystemClass& s = system;
    const struct {
        uint8_t option;
        ueiType type;
        Get get;
    } cases[] = {
        {1, ueiTypeByte, g8(&SystemClass::getModule, s)},
        {2, ueiTypeByte, g8(&SystemClass::getRouter, s)},
        {3, ueiTypeByte, g8(&SystemClass::getHBInterval, s)},
        {4, ueiTypeByte, g8(&SystemClass::getLED, s)},
        {6, ueiTypeByte, g8(&SystemClass::getBootSlot, s)},
        {7, ueiTypeInt, g32(&SystemClass::getVersion, s)},
        {8, ueiTypeByte, g8(&SystemClass::getModel, s)},
        {9, ueiTypeInt, g32(&SystemClass::getSerialNumber, s)},
        {12, ueiTypeInt, g32(&SystemClass::getInputVoltage, s)},
        {13, ueiTypeByte, g8(&SystemClass::getModuleHardwareOffset, s)},
        {14, ueiTypeByte, g8(&SystemClass::getModuleBaseAddress, s)},
        {15, ueiTypeByte, g8(&SystemClass::getModuleSoftwareOffset, s)},
        {16, ueiTypeByte, g8(&SystemClass::getRouterAddressSetting, s)},
        {21, ueiTypeInt, g32(&SystemClass::getInputCurrent, s)},
        {22, ueiTypeInt, g32(&SystemClass::getUptime, s)},
        {23, ueiTypeInt, gs(&SystemClass::getMaximumTemperature, s)},
        {25, ueiTypeInt, gs(&SystemClass::getUnregulatedVoltage, s)},
        {26, ueiTypeInt, gs(&SystemClass::getUnregulatedCurrent, s)},
        {27, ueiTypeInt, gs(&SystemClass::getTemperature, s)},
        {28, ueiTypeInt, gs(&SystemClass::getMinimumTemperature, s)},
        {29, ueiTypeByte, g8(&SystemClass::getInputPowerSource, s)},
        {30, ueiTypeByte, g8(&SystemClass::getInputPowerBehavior, s)},
        {33, ueiTypeInt, g32(&SystemClass::getPowerLimit, s)},
        {34, ueiTypeInt, g32(&SystemClass::getPowerLimitMax, s)},
        {35, ueiTypeInt, g32(&SystemClass::getPowerLimitState, s)},
        {38, ueiTypeByte, g8(&SystemClass::getLinkInterface, s)},
        {40, ueiTypeInt, g32(&SystemClass::getHardwareVersion, s)},
        {41, ueiTypeInt, g32(&SystemClass::getErrors, s)},
        {42, ueiTypeByte, g8(&SystemClass::getLEDMaxBrightness, s)},
        {43, ueiTypeInt, g32(&SystemClass::getBuild, s)},
        {45, ueiTypeInt, g32(&SystemClass::getProtocolFeatures, s)},
    };
    for (const auto& c : cases) {
        // Values differ by option, so a mix-up shows. Bytes stay below 256 (option 42 gives 142),
        // while the 32-bit values have the top bit set: option 23 gives 0xFFFFFF17, or -233
        // through a signed getter, and must survive the cast back.
        const uint32_t value = c.type == ueiTypeByte ? 100u + c.option : 0xFFFFFF00u + c.option;
        responder.setValue(3, c.option, 0, c.type, value);
        uint32_t got = 0;
        ASSERT_EQ(c.get(&got), aErrNone) << "option " << int(c.option);
        EXPECT_EQ(got, value) << "option " << int(c.option);
        EXPECT_EQ(lastRequest(), Bytes({3, uint8_t(0x40 | c.option), 0x20}));
    }
    // Rows with three request bytes are calls without an argument. The power limit row shows the
    // byte order: 256 is sent as 0, 0, 1, 0.
    const struct {
        Bytes request;
        std::function<aErr()> call;
    } sets[] = {
        {{3, 0x82, 0x20, 6}, [&] { return s.setRouter(6); }},
        {{3, 0x83, 0x20, 1}, [&] { return s.setHBInterval(1); }},
        {{3, 0x84, 0x20, 1}, [&] { return s.setLED(1); }},
        {{3, 0x86, 0x20, 1}, [&] { return s.setBootSlot(1); }},
        {{3, 0x8A, 0x20}, [&] { return s.save(); }},
        {{3, 0x8B, 0x20}, [&] { return s.reset(); }},
        {{3, 0x8F, 0x20, 2}, [&] { return s.setModuleSoftwareOffset(2); }},
        {{3, 0x94, 0x20, 1}, [&] { return s.routeToMe(1); }},
        {{3, 0x98, 0x20}, [&] { return s.logEvents(); }},
        {{3, 0x9E, 0x20, 2}, [&] { return s.setInputPowerBehavior(2); }},
        {{3, 0xA2, 0x20, 0, 0, 1, 0}, [&] { return s.setPowerLimitMax(256); }},
        {{3, 0xA5, 0x20}, [&] { return s.resetDeviceToFactoryDefaults(); }},
        {{3, 0xA6, 0x20, 1}, [&] { return s.setLinkInterface(1); }},
        {{3, 0xAA, 0x20, 9}, [&] { return s.setLEDMaxBrightness(9); }},
    };
    // The responder acknowledges a set whatever its value, so success proves little and the
    // comparison of bytes is the real check.
    for (const auto& c : sets) {
        ASSERT_EQ(c.call(), aErrNone) << int(c.request[1]);
        EXPECT_EQ(lastRequest(), c.request);
    }
}

TEST_F(EntityTest, I2CTransfersCheckTheirLengths)
{
    I2CClass i2c;
    i2c.init(&module, 1);
    // Speed is an ordinary option that the fixture's responder stores and returns, so this part
    // must run before the handler is replaced below.
    ASSERT_EQ(i2c.setSpeed(2), aErrNone);
    // The responder would acknowledge any value, so this refusal comes from the class itself.
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    uint8_t speed = 0;
    ASSERT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 2);

    // Each reply: 8, index, address, count, status, data; count is scripted per test.
    uint8_t count = 0, status = 0;
    Bytes data;
    // The handler reads count, status and data by reference, so each step below scripts its reply
    // by changing them before the call.
    peer.setHandler([&](const Packet& p) {
        if (p.data.size() < 4 || p.data[0] != 8) return;
        // Four bytes with a 1 in third place are a pull-up request; a transfer has at least five,
        // as the read and write requests below show.
        if (p.data[2] == 1 && p.data.size() == 4) { // pull-up
            peer.send(4, {8, p.data[1], 1, 0, status});
            return;
        }
        Bytes reply = {8, p.data[1], p.data[2], count, status};
        reply.insert(reply.end(), data.begin(), data.end());
        peer.send(4, reply);
    });
    uint8_t buffer[32] = {};
    // A reply has five bytes ahead of its data, so 24 would make 29, one over the 28 a packet
    // holds. 23 fills it exactly.
    EXPECT_EQ(i2c.read(0xA0, 24, buffer), aErrSize);
    data = Bytes(23, 0x5A);
    count = 23;
    ASSERT_EQ(i2c.read(0xA0, 23, buffer), aErrNone);
    // The read goes out with the low bit of the address set, 0xA1 for 0xA0; the write further down
    // keeps 0xA0.
    EXPECT_EQ(lastRequest(), Bytes({8, 1, 0xA1, 23, 2}));
    EXPECT_EQ(Bytes(buffer, buffer + 23), data);

    // A count beyond what the reply holds copies only what it holds.
    data = {1, 2, 3};
    count = 200;
    // The fill pattern shows which bytes the read has touched: three arrive, and the fourth and
    // later must still be 0xEE although the reply claims 200.
    std::fill(buffer, buffer + sizeof buffer, 0xEE);
    EXPECT_EQ(i2c.read(0xA0, 5, buffer), aErrIO);
    EXPECT_EQ(Bytes(buffer, buffer + 6), Bytes({1, 2, 3, 0xEE, 0xEE, 0xEE}));

    const Bytes out = {9, 8, 7};
    count = 0;
    data.clear();
    ASSERT_EQ(i2c.write(0xA0, 3, out.data()), aErrNone);
    EXPECT_EQ(lastRequest(), Bytes({8, 1, 0xA0, 3, 2, 9, 8, 7}));
    // The limit of 23 holds for writes too, whose requests also have five bytes ahead of the data.
    EXPECT_EQ(i2c.write(0xA0, 24, buffer), aErrSize);
    // The top bit of the status marks a failure and the remaining bits carry the error code, which
    // the call returns.
    status = 0x80 | aErrIO;
    EXPECT_EQ(i2c.write(0xA0, 3, out.data()), aErrIO);
    // Failure with no code in the low bits: this must not turn into aErrNone, so aErrUnknown is
    // expected.
    status = 0x80;
    EXPECT_EQ(i2c.setPullup(true), aErrUnknown);
    status = 0;
    ASSERT_EQ(i2c.setPullup(true), aErrNone);
    EXPECT_EQ(lastRequest(), Bytes({8, 1, 1, 1}));
}

} // namespace
