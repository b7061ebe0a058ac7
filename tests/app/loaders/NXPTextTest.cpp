// The ISP client's texts: uuencoded lines, return-code names, status and number lines, sums,
// and the rules for line rates and reply waits.
#include "LogCapture.h"
#include "NXPSerial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The buffer holds one full line plus its NUL, and the count check fails the test if the encoder
// did not take all the data. Callers therefore pass at most one line's worth of bytes.
std::string sEncode(const std::vector<uint8_t>& data)
{
    char line[NXPSerialClass::UU_LINE_MAX + 1];
    const size_t used = NXPSerialClass::uuencode(data.data(), data.size(), line, sizeof line);
    EXPECT_EQ(used, data.size());
    return line;
}

size_t sDecode(const std::string& line, uint8_t* out, size_t room)
{
    return NXPSerialClass::uudecode(line.data(), line.size(), out, room);
}

TEST(NXPUuencode, ZeroBytesAreWrittenAsBackquotes)
{
    EXPECT_EQ(sEncode({0, 0, 0}), "#````");
    // Even empty input yields a line: its count character alone, where a count of 0 is written as
    // a backquote.
    EXPECT_EQ(sEncode({}), "`");
    EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
    EXPECT_EQ(NXPSerialClass::uuchar(1), '!');
    EXPECT_EQ(NXPSerialClass::uuchar(63), '_');
}

TEST(NXPUuencode, KnownLines)
{
    // The count 3 becomes '#' (32 + 3). The 24 bits of 0x43 0x61 0x74 split into 16, 54, 5 and 52,
    // and adding 32 to each gives '0', 'V', '%' and 'T'.
    EXPECT_EQ(sEncode({'C', 'a', 't'}), "#0V%T");
    // A short group is filled up with zero bytes: 0xFF splits into 63, 48, 0 and 0, hence '_', 'P'
    // and two backquotes. Only the count tells the decoder that one byte is real.
    EXPECT_EQ(sEncode({0xFF}), "!_P``");
    EXPECT_EQ(sEncode({1, 2, 3, 4}), "$`0(#!```");
}

TEST(NXPUuencode, EveryLengthUpToALineDecodesToItself)
{
    for (size_t n = 1; n <= NXPSerialClass::MAX_BYTES_PER_LINE; ++n) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 37 + n);
        const std::string line = sEncode(data);
        // One count character, then four characters for each started group of three: 4 bytes make
        // 1 + 4 * 2 = 9.
        EXPECT_EQ(line.size(), 1 + 4 * ((n + 2) / 3)) << n;
        std::vector<uint8_t> back(n);
        EXPECT_EQ(sDecode(line, back.data(), back.size()), n);
        EXPECT_EQ(back, data) << n;
    }
}

TEST(NXPUuencode, EncoderTakesAtMostOneLineAndNeedsItsRoom)
{
    std::vector<uint8_t> data(50, 0x5A);
    char line[NXPSerialClass::UU_LINE_MAX + 1];
    // Of the 50 bytes only 45 are taken. The return value tells the caller where the next line has
    // to start.
    EXPECT_EQ(NXPSerialClass::uuencode(data.data(), data.size(), line, sizeof line), 45u);
    EXPECT_EQ(std::strlen(line), NXPSerialClass::UU_LINE_MAX);
    // Three bytes need 1 + 4 characters and the NUL, six in all, so a room of 5 is refused whole
    // instead of being cut short.
    EXPECT_EQ(NXPSerialClass::uuencode(data.data(), 3, line, 5), 0u); // no room for the NUL
}

TEST(NXPUuencode, DecoderRefusesWhatIsNotALineOfItsCount)
{
    const std::string good = sEncode({1, 2, 3, 4});
    // Each row breaks one rule. The good line counts 4 bytes, one more than a room of 3. In the
    // last row 'N' is 32 + 46, and both its 64 characters and the room suit 46 bytes, so only the
    // limit of 45 bytes per line can refuse it.
    struct {
        std::string line;
        size_t room;
        const char* why;
    } cases[] = {
        {good, 3, "count above the room"},
        {good.substr(0, good.size() - 1), 8, "shorter than its count needs"},
        {good + "`", 8, "longer than its count needs"},
        {"$`0(#!``~", 8, "a character outside the encoding"},
        {"", 8, "empty"},
        {"N" + std::string(4 * 16, '`'), 64, "count of 46"},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        EXPECT_EQ(sDecode(c.line, out, c.room), 0u) << c.why;
    }
}

TEST(NXPUuencode, ShortLineIsLoggedAsOverrun)
{
    testsupport::LogCapture log(DEBUG_NXPSerial_E);
    uint8_t out[8];
    // '$' announces 4 bytes, which need eight characters, but three follow.
    EXPECT_EQ(sDecode("$`0(", out, sizeof out), 0u);
    EXPECT_NE(log.text().find("Error buffer overrun\n"), std::string::npos);
}

TEST(NXPErrorText, ReturnCodesByNumberAndUnknownOtherwise)
{
    // This lookup is looser than the status line parser below: the line end may be absent and a
    // hexadecimal number is read, so 0x0F finds code 15. Code 19 is the last with a name here; 20
    // and -1 lie just outside the range.
    struct {
        const char* line;
        const char* text;
    } cases[] = {{"0\r\n", "CMD_SUCCESS"},
                 {"7\r\n", "INVALID_SECTOR"},
                 {"9", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
                 {"16\r\n", "INVALID_CODE"},
                 {"19", "CODE_READ_PROTECTION_ENABLED"},
                 {"20", "Unknown error"},
                 {"25", "Unknown error"},
                 {"-1", "Unknown error"},
                 {"0x0F", "CMD_LOCKED"}};
    for (const auto& c : cases)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
}

TEST(NXPStatusLine, OnlyWholeDecimalCodesWithTheirLineEnd)
{
    struct {
        const char* line;
        bool read;
        int code;
    } cases[] = {{"0\r\n", true, 0},    {"10\r\n", true, 10}, {"19\r\n", true, 19},
                 {"0", false, 0},       {"0\n", false, 0},    {"\r\n", false, 0},
                 {"100\r\n", false, 0}, {"0x\r\n", false, 0}, {"OK\r\n", false, 0},
                 {" 0\r\n", false, 0}};
    for (const auto& c : cases) {
        int code = -1;
        EXPECT_EQ(NXPSerialClass::ParseStatusLine(c.line, std::strlen(c.line), code), c.read)
            << c.line;
        // The code is compared only after a successful read; the zeros in the refused rows are
        // fillers.
        if (c.read) {
            EXPECT_EQ(code, c.code) << c.line;
        }
    }
}

TEST(NXPNumberLine, WholeUnsignedNumbersUpTo32BitsWithTheirLineEnd)
{
    // The limits are tried from both sides: 4294967295 still fits in 32 bits, while one more is
    // refused and does not wrap to 0.
    struct {
        const char* line;
        bool read;
        uint32_t value;
    } cases[] = {{"637615927\r\n", true, 637615927u},
                 {"4294967295\r\n", true, 0xFFFFFFFFu},
                 {"0\r\n", true, 0},
                 {"0x1F\r\n", true, 0x1F},
                 {"4294967296\r\n", false, 0},
                 {"-1\r\n", false, 0},
                 {"+1\r\n", false, 0},
                 {" 1\r\n", false, 0},
                 {"12a4\r\n", false, 0},
                 {"12\r", false, 0},
                 {"\r\n", false, 0},
                 {"123456789012345678901234567890\r\n", false, 0}};
    for (const auto& c : cases) {
        // No row expects 7, so finding it afterwards proves that a refused line leaves the
        // caller's value untouched.
        uint32_t value = 7;
        EXPECT_EQ(NXPSerialClass::ParseNumberLine(c.line, std::strlen(c.line), value), c.read)
            << c.line;
        EXPECT_EQ(value, c.read ? c.value : 7u) << c.line;
    }
}

TEST(NXPSum, BytesAreAddedUnsignedIn32Bits)
{
    // 255 + 255 + 1 is 511, or 0x1FF. Signed bytes would give -1 and an 8-bit sum 0xFF, so this
    // input tells the three apart.
    const uint8_t bytes[] = {0xFF, 0xFF, 0x01};
    EXPECT_EQ(NXPSerialClass::sum(bytes, 3), 0x1FFu);
    EXPECT_EQ(NXPSerialClass::sum(nullptr, 0), 0u);
}

TEST(NXPTiming, ConnectTakesTheFirstRateAtLeastTheRequestedOne)
{
    // 100000 is rounded up to the entry that 115200 gets. Above 230400 no entry is large enough,
    // and the choice falls back to index 2, the one for 9600.
    struct {
        uint32_t requested;
        int index;
    } cases[] = {{0, 0},      {300, 0},    {2400, 0},   {9600, 2},  {100000, 6},
                 {115200, 6}, {230400, 7}, {230401, 2}, {460800, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(NXPSerialClass::BaudIndexFor(c.requested), c.index) << c.requested;
}

TEST(NXPTiming, ReplyWaitFollowsTheLineRate)
{
    // At ten bits a byte, 14 bytes take about 1.2 ms at 115200 baud and 14.6 ms at 9600, which
    // accounts for most of the gap between the two waits. A rate of 0 must not be divided by and
    // leaves 21.
    EXPECT_EQ(NXPSerialClass::ReplyWaitMs(14, 115200), 22u);
    EXPECT_EQ(NXPSerialClass::ReplyWaitMs(14, 9600), 36u);
    EXPECT_EQ(NXPSerialClass::ReplyWaitMs(14, 0), 21u);
}

} // namespace
