// The UEI wire encoding, reply reading, stream samples and the callback queue, as plain
// functions.
#include "LocklessQueue.h"
#include "Link.h"
#include "uei.h"

#include "PacketPtr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace Veltrane::Kestrelon;
using Bytes = std::vector<uint8_t>;
using testsupport::PacketPtr;

// Checks the encoding and decoding functions and the queue without any connection. The request
// tests build a uei with request(), turn it into packets and compare the bytes; the reply and
// sample tests go the other way and wrap handwritten bytes with packet(). Values of more than one
// byte are big-endian in both directions. The queue is filled and emptied on one thread first, and
// then shared by a producer and a consumer.
Bytes dataOf(const aPacket* p)
{
    return Bytes(p->data, p->data + p->dataSize);
}

// data() of an empty vector may be null, so an empty packet passes the address of a static byte
// instead, with the size still 0.
PacketPtr packet(uint8_t address, const Bytes& data)
{
    static const uint8_t kNone = 0;
    return PacketPtr(
        aPacket_CreateWithData(address, data.size(), data.empty() ? &kNone : data.data()));
}

// Builds a set request for module 4, option 9, index 1. The flags give the bytes that the tests
// expect: 0x80 | 9 is 0x89 for the option, and 0x20 | 1 is 0x21 for the specifier. The value is
// cut to the width of type. For ueiTypeBytes it is not stored at all, and the caller has to fill
// in bytesVal before cutting chunks.
uei request(ueiType type, uint32_t value)
{
    uei u{};
    u.module = 4;
    u.command = cmdSYSTEM;
    u.option = ueiOPTION_SET | 9;
    u.specifier = ueiSPECIFIER_REQUEST | 1;
    u.type = type;
    u.intVal = 0;
    if (type == ueiTypeByte) u.byteVal = uint8_t(value);
    if (type == ueiTypeShort) u.shortVal = uint16_t(value);
    if (type == ueiTypeInt) u.intVal = value;
    return u;
}

TEST(UeiRequest, EncodesEachValueTypeBigEndianWithAndWithoutSubindex)
{
    struct Case {
        ueiType type;
        bool sub;
        Bytes data;
    } cases[] = {
        {ueiTypeNone, false, {3, 0x89, 0x21}},
        {ueiTypeByte, false, {3, 0x89, 0x21, 0xA5}},
        {ueiTypeShort, false, {3, 0x89, 0x21, 0xBE, 0xEF}},
        {ueiTypeInt, false, {3, 0x89, 0x21, 0x12, 0x34, 0x56, 0x78}},
        {ueiTypeNone, true, {3, 0x89, 0x21, 7}},
        {ueiTypeByte, true, {3, 0x89, 0x21, 7, 0xA5}},
        {ueiTypeShort, true, {3, 0x89, 0x21, 7, 0xBE, 0xEF}},
        {ueiTypeInt, true, {3, 0x89, 0x21, 7, 0x12, 0x34, 0x56, 0x78}},
    };
    const uint32_t values[] = {0, 0xA5, 0xBEEF, 0x12345678};
    for (const Case& c : cases) {
        // The type's own number picks the value, which needs byte and short to be numbered 1 and
        // 2; int is sent to slot 3 explicitly.
        const uint32_t v = values[c.type == ueiTypeInt ? 3 : c.type];
        // The subindex 7 is passed every time, but appears as the fourth byte only when sub is
        // true.
        PacketPtr p(ueiCreateRequest(request(c.type, v), c.sub, 7));
        ASSERT_TRUE(p) << c.type;
        EXPECT_EQ(p->address, 4);
        EXPECT_EQ(dataOf(p.get()), c.data) << "type " << c.type << " sub " << c.sub;
    }
    // A byte array does not go through ueiCreateRequest, which returns null for it; ueiCreateChunk
    // builds its packets.
    EXPECT_FALSE(PacketPtr(ueiCreateRequest(request(ueiTypeBytes, 0), false, 0)));
}

// A chunk is three header bytes, up to 24 bytes of payload and a sequence byte, 28 in all when
// full. In the sequence byte 0x80 says that more chunks follow, and the low seven bits number the
// chunk.
TEST(UeiRequest, CutsByteArraysIntoSequencedChunksOf24)
{
    Bytes data(1001);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    struct Case {
        size_t length;
        std::vector<size_t> payloads; // of the first chunks (all when complete)
        std::vector<uint8_t> sequences;
        size_t chunks;
    } cases[] = {
        {0, {0}, {0x00}, 1},
        {1, {1}, {0x00}, 1},
        {24, {24}, {0x00}, 1},
        {25, {24, 1}, {0x80, 0x01}, 2},
        {48, {24, 24}, {0x80, 0x01}, 2},
        {1001, {24, 24}, {0x80, 0x81}, 42},
    };
    for (const Case& c : cases) {
        uei u = request(ueiTypeBytes, 0);
        u.bytesVal.buffer = data.data();
        u.bytesVal.length = c.length;
        // The count rounds up but is at least one: 0 bytes still need a chunk, 25 need two, and
        // 1001 need 42, since 41 full chunks carry only 984.
        ASSERT_EQ(ueiChunkCount(c.length), c.chunks) << c.length;
        size_t offset = 0;
        for (size_t n = 0; n < c.payloads.size(); ++n) {
            PacketPtr p(ueiCreateChunk(u, n));
            ASSERT_TRUE(p);
            ASSERT_EQ(p->dataSize, 3 + c.payloads[n] + 1) << c.length << " chunk " << n;
            EXPECT_EQ(Bytes(p->data, p->data + 3), Bytes({3, 0x89, 0x21}));
            EXPECT_EQ(Bytes(p->data + 3, p->data + 3 + c.payloads[n]),
                      Bytes(data.begin() + offset, data.begin() + offset + c.payloads[n]));
            EXPECT_EQ(p->data[p->dataSize - 1], c.sequences[n]) << c.length << " chunk " << n;
            // The next payload must start where this one ended, so that the chunks together cover
            // the array without gaps.
            offset += c.payloads[n];
        }
        // Numbers start at 0, so the count itself is the first number past the end and gives null.
        EXPECT_FALSE(PacketPtr(ueiCreateChunk(u, c.chunks)));
    }
    // The last chunk of 1001 bytes: 17 bytes, number 41, no continuation; chunk 128 of a long
    // array counts from 0 again.
    uei u = request(ueiTypeBytes, 0);
    u.bytesVal.buffer = data.data();
    u.bytesVal.length = 1001;
    PacketPtr last(ueiCreateChunk(u, 41));
    EXPECT_EQ(last->dataSize, 3 + 17 + 1);
    EXPECT_EQ(last->data[last->dataSize - 1], 41);
    // This makes 130 full chunks, so chunk 128 is not the last one and must still carry the
    // continuation bit.
    Bytes big(24 * 130);
    u.bytesVal.buffer = big.data();
    u.bytesVal.length = big.size();
    // The payload is full, so the sequence byte is at 3 + 24 = 27. The number 128 does not fit in
    // seven bits and wraps to 0, which leaves only 0x80.
    EXPECT_EQ(PacketPtr(ueiCreateChunk(u, 128))->data[27], 0x80);
}

// The number of bytes after the header decides the type: one is a byte, two a short, four an int.
// Replies that differ in address, command, option byte or index are not accepted, and neither are
// stream samples. An error reply is accepted, because it does answer the request.
TEST(UeiReply, ReadsValuesErrorsAndRefusesWhatAnswersNobody)
{
    struct Case {
        const char* name;
        uint8_t address;
        Bytes data;
        bool accepted;
        ueiType type; // when accepted and not an error
        uint32_t value;
        aErr error;
    } cases[] = {
        {"no value", 4, {3, 9, 1}, true, ueiTypeNone, 0, aErrNone},
        {"byte", 4, {3, 9, 1, 0xA5}, true, ueiTypeByte, 0xA5, aErrNone},
        {"short", 4, {3, 9, 1, 0xBE, 0xEF}, true, ueiTypeShort, 0xBEEF, aErrNone},
        {"int", 4, {3, 9, 1, 0x12, 0x34, 0x56, 0x78}, true, ueiTypeInt, 0x12345678, aErrNone},
        {"odd length keeps the type", 4, {3, 9, 1, 1, 2, 3}, true, ueiTypeBytes, 0, aErrNone},
        {"request bit ignored", 4, {3, 9, 0x21, 7}, true, ueiTypeByte, 7, aErrNone},
        {"error reply",
         4,
         {3, 9, 0x81, aErrUnimplemented},
         true,
         ueiTypeBytes,
         0,
         aErrUnimplemented},
        {"error code 0", 4, {3, 9, 0x81, 0}, true, ueiTypeBytes, 0, aErrUnknown},
        {"unknown error code", 4, {3, 9, 0x81, 200}, true, ueiTypeBytes, 0, aErrUnknown},
        {"error without code", 4, {3, 9, 0x81}, false, ueiTypeBytes, 0, aErrNone},
        {"stream sample",
         4,
         {3, 9, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0},
         false,
         ueiTypeBytes,
         0,
         aErrNone},
        {"other module", 6, {3, 9, 1, 7}, false, ueiTypeBytes, 0, aErrNone},
        {"other command", 4, {4, 9, 1, 7}, false, ueiTypeBytes, 0, aErrNone},
        {"other option byte", 4, {3, 0x49, 1, 7}, false, ueiTypeBytes, 0, aErrNone},
        {"other index", 4, {3, 9, 2, 7}, false, ueiTypeBytes, 0, aErrNone},
        {"too short", 4, {3, 9}, false, ueiTypeBytes, 0, aErrNone},
    };
    for (const Case& c : cases) {
        uei u{};
        u.module = 4;
        u.command = 3;
        // Replies carry the option without the get or set bit, so the request is described the
        // same way here. The whole byte is compared, which is why 0x49 is refused.
        u.option = 9;
        u.specifier = 1;
        u.type = ueiTypeBytes; // what an accepted odd-length reply leaves alone
        PacketPtr p = packet(c.address, c.data);
        ASSERT_EQ(ueiAcceptReply(p.get(), &u), c.accepted) << c.name;
        if (!c.accepted) continue;
        EXPECT_EQ(ueiReplyError(u), c.error) << c.name;
        // Type and value are checked only for replies without an error.
        if (c.error != aErrNone) continue;
        EXPECT_EQ(u.type, c.type) << c.name;
        if (c.type == ueiTypeByte) {
            EXPECT_EQ(u.byteVal, c.value) << c.name;
        }
        if (c.type == ueiTypeShort) {
            EXPECT_EQ(u.shortVal, c.value) << c.name;
        }
        if (c.type == ueiTypeInt) {
            EXPECT_EQ(u.intVal, c.value) << c.name;
        }
    }
}

TEST(UeiReply, WaitsLongerOnlyForByteArraysAbove1000Bytes)
{
    uei u{};
    u.type = ueiTypeBytes;
    u.bytesVal.length = 1000;
    EXPECT_EQ(ueiReplyTimeout(u), 1000u);
    u.bytesVal.length = 1001;
    EXPECT_EQ(ueiReplyTimeout(u), 4000u);
    // An int of 5000 is above the 1000 limit, but only the length of a byte array lengthens the
    // wait.
    u.type = ueiTypeInt;
    u.intVal = 5000;
    EXPECT_EQ(ueiReplyTimeout(u), 1000u);
}

TEST(StreamKey, PacksElementsAndReadsThemBack)
{
    const uint64_t key = Link::createStreamKey(4, 3, 9, 1, 7);
    // From the high byte down the key holds subindex 7, module 4, command 3, option 9 and index 1.
    // The order differs from that of the arguments.
    EXPECT_EQ(key, 0x0704030901ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 9);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 1);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 7);
    // A number that names none of the five elements reads as 0.
    EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
}

TEST(StreamSample, DecodesEachKindAndRefusesOthers)
{
    const Bytes stamp = {0, 0, 0, 1, 0, 0, 0, 2}; // 2^32 + 2
    // Lays out a sample as header, kind, optional subindex, eight bytes of time stamp, value and a
    // closing 0. An int without subindex takes 4 + 8 + 4 + 1 = 17 bytes. In the third byte, 0x41
    // is the stream flag 0x40 with index 1.
    auto sample = [&](uint8_t kind, bool sub, const Bytes& value) {
        Bytes d = {3, 9, 0x41, kind};
        if (sub) d.push_back(6);
        d.insert(d.end(), stamp.begin(), stamp.end());
        d.insert(d.end(), value.begin(), value.end());
        d.push_back(0);
        return d;
    };
    // The kinds with a subindex are the plain ones plus 4, so 1, 2 and 3 become 5, 6 and 7.
    struct Case {
        const char* name;
        Bytes data;
        aErr result;
        Link::STREAM_PACKET kind;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {"byte", sample(1, false, {0xA5}), aErrNone, Link::STREAM_PACKET_BYTE, 0xA5, 0},
        {"short", sample(2, false, {0xBE, 0xEF}), aErrNone, Link::STREAM_PACKET_SHORT, 0xBEEF, 0},
        {"int", sample(3, false, {1, 2, 3, 4}), aErrNone, Link::STREAM_PACKET_INT, 0x01020304, 0},
        {"sub byte", sample(5, true, {0xA5}), aErrNone, Link::STREAM_PACKET_SUBINDEX_BYTE, 0xA5, 6},
        {"sub short", sample(6, true, {0xBE, 0xEF}), aErrNone, Link::STREAM_PACKET_SUBINDEX_SHORT,
         0xBEEF, 6},
        {"sub int", sample(7, true, {1, 2, 3, 4}), aErrNone, Link::STREAM_PACKET_SUBINDEX_INT,
         0x01020304, 6},
        {"wrong length", sample(3, false, {1, 2}), aErrPacket, Link::STREAM_PACKET_INT, 0, 0},
        {"byte array", {3, 9, 0x41, 1, 2, 0x80}, aErrSize, Link::STREAM_PACKET_BYTES, 0, 0},
        {"kind 0", sample(0, false, {1}), aErrUnknown, Link::STREAM_PACKET_NONE, 0, 0},
        {"not a stream packet", {3, 9, 0x01, 1, 0, 0}, aErrPacket, Link::STREAM_PACKET_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        PacketPtr p = packet(4, c.data);
        // The kind is read separately because it is reported even for packets that getStreamSample
        // refuses: the int with two value bytes is still STREAM_PACKET_INT.
        Link::STREAM_PACKET kind;
        Link::getStreamPacketType(p.get(), &kind);
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(Link::isStreamSample(p.get()), c.result == aErrNone) << c.name;
        uint64_t ts = 0;
        uint32_t value = 0;
        // The 0xEE shows that a sample without a subindex stores 0 here and does not leave the
        // variable alone.
        uint8_t sub = 0xEE;
        ASSERT_EQ(Link::getStreamSample(p.get(), &ts, &value, &sub), c.result) << c.name;
        if (c.result != aErrNone) continue;
        EXPECT_EQ(ts, (1ull << 32) + 2) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(sub, c.subindex) << c.name;
    }
}

// With 500 slots, 499 pushes succeed and the next returns false. The pops then give 0 to 498 in
// the order pushed, and one more pop returns false.
TEST(LocklessQueue, HoldsOneLessThanItsSlotsInOrder)
{
    Veltrane::LocklessQueue_SPSC<int> q(500);
    for (int i = 0; i < 499; ++i) {
        int v = i;
        ASSERT_TRUE(q.push(v)) << i;
    }
    int extra = 499;
    EXPECT_FALSE(q.push(extra));
    for (int i = 0; i < 499; ++i) {
        int v = -1;
        ASSERT_TRUE(q.pop(v));
        EXPECT_EQ(v, i);
    }
    int v;
    EXPECT_FALSE(q.pop(v));
}

TEST(LocklessQueue, CarriesValuesFromOneThreadToAnother)
{
    // Eight slots hold seven values at once, so 20000 values force the slots to be reused many
    // times while both threads run.
    Veltrane::LocklessQueue_SPSC<std::vector<int>> q(8);
    constexpr int kCount = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kCount;) {
            // The vector is built anew for each try, so a refused push cannot affect the next one.
            // The pair i and -i would show a value mixed from two pushes.
            std::vector<int> v = {i, -i};
            // Only a successful push moves on to the next number, so a full queue delays values
            // and loses none.
            if (q.push(v))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    int next = 0;
    while (next < kCount) {
        std::vector<int> v;
        if (!q.pop(v)) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_EQ(v, std::vector<int>({next, -next})); // not fatal: the producer must finish
        ++next;
    }
    // Reached only after all the values are popped, when the producer has no push left to retry.
    // Leaving the test before the join would destroy a joinable std::thread, which ends the
    // program.
    producer.join();
}

} // namespace
