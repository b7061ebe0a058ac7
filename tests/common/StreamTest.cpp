// Stream core: push-back reads, records, strings, flush, file streams.
#include "MemoryStream.h"
#include "TestSupport.h"

#include "aStream.h"

#include <gtest/gtest.h>

#include <string>

using testsupport::TempDir;

namespace {

// The vector holds exactly s.size() bytes: no terminating NUL is added, and a NUL inside the
// string is kept.
std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct StreamFixture : ::testing::Test {
    MemoryTransport t;
    aStreamRef s = nullptr;
    void SetUp() override
    {
        s = t.makeStream();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null stream.
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override
    {
        // A test may destroy the stream itself. aStream_Destroy sets s to null, so this check
        // prevents a second destroy.
        if (s) {
            EXPECT_EQ(aStream_Destroy(&s), aErrNone);
        }
    }
};

TEST_F(StreamFixture, ShortReadKeepsBytesForTheNextRead)
{
    t.feed({1, 2, 3});
    // None of the fed values is 9, so a changed buf[0] would show that part of the data had been
    // delivered.
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(aStream_Read(s, buf, 4), aErrNotReady);
    EXPECT_EQ(buf[0], 9) << "nothing is delivered on a short read";
    t.feed({4});
    ASSERT_EQ(aStream_Read(s, buf, 4), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(StreamFixture, PushBackGrowsBeyondItsFirstAllocation)
{
    std::vector<uint8_t> big(1500);
    // The product is cut to 8 bits, e.g. i = 37 gives 259, stored as 3. As 7 is odd, the pattern
    // repeats only after 256 bytes, which makes most lost or shifted blocks visible.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    t.feed(big);
    std::vector<uint8_t> out(1501);
    // One byte more than was fed, so all 1500 bytes must be held back until the last one arrives.
    EXPECT_EQ(aStream_Read(s, out.data(), out.size()), aErrNotReady);
    t.feed({0x55});
    ASSERT_EQ(aStream_Read(s, out.data(), out.size()), aErrNone);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin()));
    EXPECT_EQ(out.back(), 0x55);
}

TEST_F(StreamFixture, EndOfFileDeliversAShortRead)
{
    t.feed({7, 8});
    // The shortage is like the one in ShortReadKeepsBytesForTheNextRead, but once the transport
    // has ended no more can come: the bytes are delivered along with aErrEOF.
    t.ended = true;
    uint8_t buf[4] = {};
    EXPECT_EQ(aStream_Read(s, buf, 4), aErrEOF);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 8);
}

TEST_F(StreamFixture, WriteUsesPutForOneByteAndBlockWriteForMore)
{
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(aStream_Write(s, data, 1), aErrNone);
    EXPECT_EQ(t.puts, 1);
    EXPECT_TRUE(t.writes.empty());
    ASSERT_EQ(aStream_Write(s, data, 3), aErrNone);
    EXPECT_EQ(t.puts, 1);
    // A single entry of 3 shows that the block went out in one call and was not split.
    EXPECT_EQ(t.writes, (std::vector<size_t>{3}));
}

TEST_F(StreamFixture, RecordResumesWhenItsTerminatorIsSplitByAPause)
{
    const uint8_t term[2] = {'\r', '\n'};
    uint8_t buf[16] = {};
    // Starts at a value no record here could give, so the later check for 0 proves that the call
    // sets n even when it is not ready.
    size_t n = 99;
    // The pause falls inside the terminator. The stream must keep "abc\r" whole, since only the
    // next byte tells whether the '\r' belongs to the record or ends it.
    t.feed(bytes("abc\r"));
    EXPECT_EQ(aStream_ReadRecord(s, buf, &n, sizeof buf, term, 2), aErrNotReady);
    EXPECT_EQ(n, 0u);
    t.feed(bytes("\nxy"));
    ASSERT_EQ(aStream_ReadRecord(s, buf, &n, sizeof buf, term, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "abc");
    // "xy" has no terminator, so it is returned as a record only because the input has ended. The
    // call after it finds nothing left and reports aErrEOF.
    t.ended = true;
    ASSERT_EQ(aStream_ReadRecord(s, buf, &n, sizeof buf, term, 2), aErrNone) << "EOF ends a record";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "xy");
    EXPECT_EQ(aStream_ReadRecord(s, buf, &n, sizeof buf, term, 2), aErrEOF);
}

TEST_F(StreamFixture, RecordStopsAtCapacity)
{
    const uint8_t term = 0;
    uint8_t buf[8] = {};
    size_t n = 0;
    t.feed(bytes("abcdef"));
    // The limit is the 4 passed here, not the 8 bytes of buf. Reaching it without a terminator is
    // a success with n = 4.
    ASSERT_EQ(aStream_ReadRecord(s, buf, &n, 4, &term, 1), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "abcd");
}

TEST_F(StreamFixture, CStringsRoundTrip)
{
    ASSERT_EQ(aStream_WriteCString(s, "hello"), aErrNone);
    // Writes the text, then the terminator string including its NUL, so "key" with "=>" takes 6
    // bytes.
    ASSERT_EQ(aStream_WriteCStringRecord(s, "key", "=>"), aErrNone);
    EXPECT_EQ(t.output,
              (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 'k', 'e', 'y', '=', '>', 0}));
    t.feed(t.output);
    char text[16];
    ASSERT_EQ(aStream_ReadCString(s, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "hello");
    // Consumes "key" and "=>" but leaves the NUL after them, which the next read returns as an
    // empty string.
    ASSERT_EQ(aStream_ReadCStringRecord(s, text, sizeof text, "=>"), aErrNone);
    EXPECT_STREQ(text, "key");
    ASSERT_EQ(aStream_ReadCString(s, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "") << "the terminator string's own NUL follows the record";
    char tiny[3];
    t.feed(bytes("abcdef"));
    ASSERT_EQ(aStream_ReadCString(s, tiny, sizeof tiny), aErrNone);
    EXPECT_STREQ(tiny, "ab") << "capacity is size - 1 and the result is terminated";
}

TEST_F(StreamFixture, BadArgumentsAreRefused)
{
    uint8_t b = 0;
    size_t n = 0;
    EXPECT_EQ(aStream_Read(s, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Write(s, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s, &b, &n, 1, &b, 0), aErrParam);
    EXPECT_EQ(aStream_ReadCString(s, reinterpret_cast<char*>(&b), 0), aErrParam);
    EXPECT_EQ(aStream_Read(nullptr, &b, 1), aErrParam);
    aStreamRef none = nullptr;
    EXPECT_EQ(aStream_Destroy(&none), aErrParam);
    // With put as its only callback this stream cannot be read, so using it as the source of a
    // flush fails with aErrMode too.
    aStreamRef outputOnly = aStream_Create(nullptr, MemoryTransport::put, nullptr, nullptr, &t);
    EXPECT_EQ(aStream_Read(outputOnly, &b, 1), aErrMode);
    EXPECT_EQ(aStream_Flush(outputOnly, s), aErrMode);
    EXPECT_EQ(aStream_Destroy(&outputOnly), aErrNone);
    EXPECT_EQ(outputOnly, nullptr);
}

TEST_F(StreamFixture, DestroyCallsTheKindsDelete)
{
    ASSERT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(s, nullptr);
    // The transport belongs to the fixture and outlives the stream, so its flag can still be read
    // here.
    EXPECT_TRUE(t.deleted);
}

TEST(FileStream, FlushCopiesAFileThroughTwoStreams)
{
    TempDir dir;
    const std::string in = dir.file("in.bin"), out = dir.file("out.bin");
    // The length is given because the text contains a NUL: 9 + 1 + 6 + 1 = 17 bytes. Without it
    // the string would end after the 9 bytes of "line one\n".
    std::string content("line one\n\0binary\xff", 17);
    ASSERT_TRUE(testsupport::writeFile(in, content));
    aStreamRef src = nullptr, dst = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(in.c_str(), &src), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput(out.c_str(), &dst), aErrNone);
    // Reaching the end of the source counts as success here, not as aErrEOF.
    EXPECT_EQ(aStream_Flush(src, dst), aErrNone);
    EXPECT_EQ(aStream_Destroy(&src), aErrNone);
    EXPECT_EQ(aStream_Destroy(&dst), aErrNone);
    // Compared only after dst is destroyed, so the result does not depend on whether the stream
    // buffers its output.
    EXPECT_EQ(testsupport::readFile(out), content);
}

TEST(FileStream, CreationFailuresAreResourceErrors)
{
    // A non-null dummy, so the null check below proves that a failed creation overwrites the
    // caller's handle.
    aStreamRef s = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateFileInput("/nonexistent/dir/file", &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    // A null path or a null result pointer gives aErrResource, unlike the aErrParam of the calls
    // on an existing stream.
    EXPECT_EQ(aStream_CreateFileOutput(nullptr, &s), aErrResource);
    EXPECT_EQ(aStream_CreateFileInput("x", nullptr), aErrResource);
}

} // namespace
