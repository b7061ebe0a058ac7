// COBS, CRC-8/MAXIM and the packetized stream's frames.
#include "MemoryStream.h"

#include "aStream_CobsEncoding.h"
#include "cobs.h"
#include "crc8.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The CRC carries no hidden state: the running value goes in as the first argument of aCrc8_Update
// and comes back as the result, so a caller can checksum data that arrives in pieces.
TEST(Crc8, MatchesTheMaximCheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(aCrc8_Compute(reinterpret_cast<const uint8_t*>(text), 9), 0xA1);
    // Splitting the text as 4 + 5 bytes must give the same 0xA1 as one pass over all nine.
    EXPECT_EQ(aCrc8_Update(aCrc8_Compute(reinterpret_cast<const uint8_t*>(text), 4),
                           reinterpret_cast<const uint8_t*>(text) + 4, 5),
              0xA1);
    // Zero bytes give the starting value 0, and the null pointer must not be read.
    EXPECT_EQ(aCrc8_Compute(nullptr, 0), 0);
}

// The values cycle through first to first + 199. With first = 1 they run 1..200 and start again at
// 1, so the run holds no zero, which would end a COBS block early and spoil the expected encodings
// below.
Bytes sRun(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i % 200);
    return b;
}

TEST(Cobs, EncodesAndDecodesTheStandardCases)
{
    struct Case {
        Bytes raw, encoded;
    };
    // 254 bytes is the most one block can hold. Its code 0xFF means 254 data bytes with no zero
    // implied after them, so the encoding ends there, with no extra 0x01 block.
    Bytes full = sRun(254, 1);
    Bytes fullEncoded = {0xFF};
    fullEncoded.insert(fullEncoded.end(), full.begin(), full.end());
    // One byte more needs a second block. Index 254 gives 1 + 254 % 200 = 55, so the encoding is
    // the full block followed by 0x02, 55.
    Bytes over = sRun(255, 1);
    Bytes overEncoded = fullEncoded;
    overEncoded.insert(overEncoded.end(), {0x02, over.back()});
    const Case cases[] = {
        {{}, {0x01}},
        {{0x00}, {0x01, 0x01}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        {full, fullEncoded},
        {over, overEncoded},
    };
    for (const Case& c : cases) {
        Bytes out(aCOBS_MAX_ENCODED(c.raw.size()));
        size_t n = 0;
        ASSERT_EQ(aCobs_Encode(c.raw.data(), c.raw.size(), out.data(), out.size(), &n), aErrNone);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.encoded) << "raw size " << c.raw.size();
        // The extra byte keeps the destination pointer non-null for the empty case, since decoding
        // into null is refused with aErrParam.
        Bytes back(c.raw.size() + 1);
        ASSERT_EQ(aCobs_Decode(c.encoded.data(), c.encoded.size(), back.data(), back.size(), &n),
                  aErrNone);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), c.raw);
    }
}

TEST(Cobs, DecodeRefusesBadInput)
{
    uint8_t out[8];
    // Starts non-zero so that the check for 0 below shows a failed decode resets the count.
    size_t n = 7;
    // The code 0x05 promises four data bytes, but only two follow.
    const uint8_t beyond[] = {0x05, 0x11, 0x22};
    EXPECT_EQ(aCobs_Decode(beyond, sizeof beyond, out, sizeof out, &n), aErrPacket);
    EXPECT_EQ(n, 0u);
    // A zero can't occur inside an encoded block; here it sits among the two bytes that 0x03
    // covers.
    const uint8_t zero[] = {0x03, 0x00, 0x22};
    EXPECT_EQ(aCobs_Decode(zero, sizeof zero, out, sizeof out, &n), aErrPacket);
    // Decodes to the four bytes 11 22 00 33, and encodes, being free of zeros, to six. Neither
    // fits in two bytes.
    const uint8_t ok[] = {0x03, 0x11, 0x22, 0x02, 0x33};
    EXPECT_EQ(aCobs_Decode(ok, sizeof ok, out, 2, &n), aErrOverrun);
    EXPECT_EQ(aCobs_Encode(ok, sizeof ok, out, 2, &n), aErrOverrun);
    EXPECT_EQ(aCobs_Decode(ok, sizeof ok, nullptr, 8, &n), aErrParam);
}

// Each test gets a fresh stream over a MemoryTransport, which is the reference passed to all four
// callbacks. Frames written land in t.output, and frames to be read are put in with t.feed.
struct CobsStreamFixture : ::testing::Test {
    MemoryTransport t;
    aStreamRef s = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(aStream_CreateCobsEncoding(MemoryTransport::get, MemoryTransport::put,
                                             MemoryTransport::write, MemoryTransport::del, &t, &s),
                  aErrNone);
    }
    void TearDown() override
    {
        // Destroying the encoding stream must also reach the transport's own delete callback.
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
        EXPECT_TRUE(t.deleted);
    }
    // Reads until the transport is dry; collects delivered bytes and aErrPacket counts.
    Bytes drain(int* badFrames = nullptr)
    {
        Bytes got;
        // The bound turns a stream that never runs dry into a failed comparison instead of a hang.
        // Errors use up passes too, and aErrNotReady ends the loop only once the input is empty.
        for (int i = 0; i < 1000; ++i) {
            uint8_t b = 0;
            const aErr e = aStream_Read(s, &b, 1);
            if (e == aErrNone)
                got.push_back(b);
            else if (e == aErrPacket && badFrames)
                ++*badFrames;
            else if (e == aErrNotReady && t.input.empty())
                break;
        }
        return got;
    }
};

TEST_F(CobsStreamFixture, PacketsTravelAsTheirKnownFrames)
{
    struct Case {
        Bytes packet, frame;
    };
    // A frame is the COBS form of address, length, data and CRC, then a 0x00 delimiter. In the
    // last case AD 00 gets the CRC 0x67, and AD 00 67 becomes 02 AD 02 67.
    const Case cases[] = {
        {{0x04, 0x03, 0x0A, 0x0B, 0x0C}, {0x07, 0x04, 0x03, 0x0A, 0x0B, 0x0C, 0x7D, 0x00}},
        {{0x04, 0x02, 0x00, 0x02}, {0x03, 0x04, 0x02, 0x03, 0x02, 0xFD, 0x00}},
        {{0xAD, 0x00}, {0x02, 0xAD, 0x02, 0x67, 0x00}},
    };
    for (const Case& c : cases) {
        t.output.clear();
        t.writes.clear();
        ASSERT_EQ(aStream_Write(s, c.packet.data(), c.packet.size()), aErrNone);
        EXPECT_EQ(t.output, c.frame);
        EXPECT_EQ(t.writes.size(), 1u) << "one underlying write per frame";
        t.feed(c.frame);
        EXPECT_EQ(drain(), c.packet);
        // The same packet put one byte at a time goes out as the same one frame.
        t.output.clear();
        t.writes.clear();
        // The stream has to hold bytes back until the count given in the length byte is reached,
        // or one packet would go out as several frames.
        for (uint8_t b : c.packet) ASSERT_EQ(aStream_Write(s, &b, 1), aErrNone);
        EXPECT_EQ(t.output, c.frame);
        EXPECT_EQ(t.writes.size(), 1u);
    }
}

TEST_F(CobsStreamFixture, WriteFramesEachCompletedPacketAndKeepsTheRest)
{
    // Holds 04 01 55, then the empty packet 06 00, then 08 02, which still lacks its two data
    // bytes. That makes two frames now and a third once AA BB arrives.
    const Bytes two = {0x04, 0x01, 0x55, 0x06, 0x00, 0x08, 0x02};
    ASSERT_EQ(aStream_Write(s, two.data(), two.size()), aErrNone);
    EXPECT_EQ(t.writes.size(), 2u);
    const Bytes rest = {0xAA, 0xBB};
    ASSERT_EQ(aStream_Write(s, rest.data(), rest.size()), aErrNone);
    EXPECT_EQ(t.writes.size(), 3u) << "the packet begun in the first write completes here";
    const Bytes zeroAddress = {0x00, 0x00};
    EXPECT_EQ(aStream_Write(s, zeroAddress.data(), zeroAddress.size()), aErrPacket);
}

TEST_F(CobsStreamFixture, LargestPacketRoundTrips)
{
    // 2 header bytes, 28 data bytes and the CRC make 31; COBS adds one code byte, giving 32 before
    // the delimiter.
    Bytes packet = {0x08, 28};
    for (int i = 0; i < 28; ++i) packet.push_back(uint8_t(i));
    ASSERT_EQ(aStream_Write(s, packet.data(), packet.size()), aErrNone);
    EXPECT_EQ(t.output.size(), 33u) << "32-byte frame plus delimiter";
    t.feed(t.output);
    EXPECT_EQ(drain(), packet);
}

TEST_F(CobsStreamFixture, BadFramesAreDroppedWholeAndTheNextIsClean)
{
    // The right CRC for this packet is 0x7D.
    const Bytes badCrc = {0x07, 0x04, 0x03, 0x0A, 0x0B, 0x0C, 0x7E, 0x00};
    // The length byte says 9, but only two data bytes and a CRC follow it.
    const Bytes badLength = {0x06, 0x04, 0x09, 0x0A, 0x0B, 0x0C, 0x00};
    // The code 0x09 promises eight bytes, and the delimiter comes after one.
    const Bytes beyond = {0x09, 0x04, 0x00};
    const Bytes good = {0x02, 0xAD, 0x02, 0x67, 0x00};
    for (const Bytes* bad : {&badCrc, &badLength, &beyond}) {
        t.feed(*bad);
        t.feed(good);
        int badFrames = 0;
        EXPECT_EQ(drain(&badFrames), (Bytes{0xAD, 0x00}));
        EXPECT_EQ(badFrames, 1);
    }
    Bytes noise(100, 0x11); // longer than any frame: dropped, then the next frame is clean
    // The delimiter is what lets the reader find the start of the next frame. The whole run counts
    // as one bad frame, not one per byte.
    noise.push_back(0x00);
    t.feed(noise);
    t.feed(good);
    int badFrames = 0;
    EXPECT_EQ(drain(&badFrames), (Bytes{0xAD, 0x00}));
    EXPECT_EQ(badFrames, 1);
}

} // namespace
