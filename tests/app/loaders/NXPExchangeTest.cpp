// The ISP client's exchanges against canned boot-loader answers: the exact bytes it sends,
// and what it makes of each answer.
#include "LogCapture.h"
#include "MemoryStream.h"
#include "NXPSerial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds an in-memory transport with the boot loader's answers, runs one client method and compares
// its result, the bytes it sent and sometimes its log with a table of cases. Canned joins the
// client to that transport; the whole answer is queued first, because the client method then runs
// to its end in the same thread. With echo on, an answer starts with the echo of the command; with
// echo off, it starts with the return code. The helper functions make test data, split what was
// sent into lines and build the chip's side of a read.
class Canned {
public:
    explicit Canned(bool echo)
    {
        isp.Attach(transport.makeStream(), 115200);
        if (!echo) {
            // Echo is still on while this command goes out, so its answer holds the command itself
            // and then return code 0.
            answer("A 0\r\n0\r\n");
            EXPECT_EQ(isp.SetEcho(false), aErrNone);
            // Forgets the A command, so that sent() starts with the first command of the test.
            transport.output.clear();
        }
    }
    void answer(const std::string& text) { transport.feed({text.begin(), text.end()}); }
    std::string sent() const { return {transport.output.begin(), transport.output.end()}; }

    MemoryTransport transport; // outlives the client, which destroys its stream
    NXPSerialClass isp;
};

// Bytes that rise by 7 modulo 256: 3, 10, 17 and so on, with 255 at index 36 followed by 6. The
// pattern repeats only after 256 bytes, so neighbouring lines of 45 differ and a lost or swapped
// line shows in the comparison.
std::vector<uint8_t> sData(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7 + 3);
    return data;
}

// Splits at CR LF. Text after the last line end is kept as a line of its own, but a final line end
// adds no empty one: "a\r\nb" gives two lines, "a\r\n" gives one.
std::vector<std::string> sLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// The first character of a data line holds its byte count plus 0x20: 'M' is 0x4D, so 45. The mask
// makes a leading '`' (0x60) count as 0. A checksum line also yields some number here, so the
// caller must know which kind it has.
size_t sLineCount(const std::string& line)
{
    return line.empty() ? 0 : size_t((line[0] - 0x20) & 0x3F);
}

TEST(NXPExchange, WriteSendsLinesOf45WithAChecksumEvery20LinesAndAtTheEnd)
{
    struct {
        size_t count;
        std::vector<size_t> lines; // bytes per line; 0 stands for a checksum line
    } cases[] = {
        {100, {45, 45, 10, 0}},
        {900, {45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 0}},
        {904,
         {45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 45, 0, 4, 0}},
    };
    for (const auto& c : cases) {
        Canned canned(false);
        // Return code 0, then an OK for up to two checksums. 100 and 900 bytes need one OK; 904
        // bytes need both, since 20 lines of 45 fill a block of 900 and the last 4 bytes form
        // another.
        canned.answer("0\r\nOK\r\nOK\r\n");
        const std::vector<uint8_t> data = sData(c.count);
        ASSERT_EQ(canned.isp.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(c.count), data.data()),
                  aErrNone);
        const std::vector<std::string> lines = sLines(canned.sent());
        ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.count; // and the command
        // The address travels in decimal: 268439552 is 0x10001000.
        EXPECT_EQ(lines[0], "W 268439552 " + std::to_string(c.count));
        std::vector<uint8_t> back;
        size_t blockStart = 0;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const std::string& line = lines[i + 1];
            // A checksum covers only the bytes since the previous one, so blockStart moves up
            // after it. With 904 bytes the first covers bytes 0 to 899 and the second the last
            // four.
            if (c.lines[i] == 0) {
                EXPECT_EQ(line, std::to_string(NXPSerialClass::sum(back.data() + blockStart,
                                                                   back.size() - blockStart)));
                blockStart = back.size();
                continue;
            }
            // Must hold before the decode and the insert below: the table's counts are at most 45,
            // the size of the buffer.
            ASSERT_EQ(sLineCount(line), c.lines[i]) << c.count << " line " << i;
            uint8_t bytes[45];
            ASSERT_EQ(NXPSerialClass::uudecode(line.data(), line.size(), bytes, sizeof bytes),
                      c.lines[i]);
            back.insert(back.end(), bytes, bytes + c.lines[i]);
        }
        EXPECT_EQ(back, data) << c.count;
    }
}

// Two refusals are made good by sending the block again; the third in the same call ends it with
// aErrTimeout. An OK in between does not renew the budget: with 904 bytes, one refusal in the
// first block leaves one for the second. An unknown or absent answer fails at once with aErrIO,
// after one checksum.
TEST(NXPExchange, WriteRepeatsRefusedBlocksWithinOneBudgetPerCall)
{
    struct {
        size_t count;
        const char* answers;
        int result;
        size_t checksums; // checksum lines sent
    } cases[] = {
        {100, "RESEND\r\nRESEND\r\nOK\r\n", aErrNone, 3},
        {100, "RESEND\r\nRESEND\r\nRESEND\r\n", aErrTimeout, 3},
        {904, "RESEND\r\nOK\r\nRESEND\r\nOK\r\n", aErrNone, 4},
        {904, "RESEND\r\nOK\r\nRESEND\r\nRESEND\r\n", aErrTimeout, 4},
        {100, "NOPE\r\n", aErrIO, 1},
        {100, "", aErrIO, 1},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log(DEBUG_NXPSerial);
        Canned canned(false);
        canned.answer(std::string("0\r\n") + c.answers);
        const std::vector<uint8_t> data = sData(c.count);
        EXPECT_EQ(canned.isp.Write(0x10000000, uint32_t(c.count), data.data()), c.result)
            << c.answers;
        size_t checksums = 0;
        // A line of digits alone is a checksum. Data lines cannot be mistaken for one here: those
        // of 45, 10 and 4 bytes start with 'M', '*' and '$', and the command starts with W.
        for (const std::string& line : sLines(canned.sent()))
            checksums += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        EXPECT_EQ(checksums, c.checksums) << c.answers;
        if (c.result == aErrTimeout) {
            EXPECT_NE(log.text().find("Write() exceeded retries\n"), std::string::npos);
        }
    }
}

// The data holds 8 bytes, so a count of 6 is refused for not being a multiple of 4 and not for
// lack of data. Empty output shows that the check comes before the command.
TEST(NXPExchange, WriteRefusesCountsThatAreNotWholeWordsAndSendsNothing)
{
    Canned canned(false);
    const std::vector<uint8_t> data = sData(8);
    EXPECT_EQ(canned.isp.Write(0x10000000, 6, data.data()), aErrParam);
    EXPECT_EQ(canned.isp.Write(0x10000000, 0, data.data()), aErrParam);
    EXPECT_EQ(canned.isp.Write(0x10000000, 8, nullptr), aErrParam);
    EXPECT_EQ(canned.sent(), "");
}

TEST(NXPExchange, UnlockSendsThePublishedCode)
{
    Canned canned(true);
    canned.answer("U 23130\r\n0\r\n");
    EXPECT_EQ(canned.isp.Unlock(), aErrNone);
    EXPECT_EQ(canned.sent(), "U 23130\r\n");
}

// The line must be a number and nothing more: "10" is not cut to 1 or 0, and "0junk" is refused
// although the log names it CMD_SUCCESS. A 0 without its line end is refused too. No answer gives
// aErrNotReady, and so does a long run of bare line feeds before the 0, which is not skipped
// without limit.
TEST(NXPExchange, StatusLineIsTheWholeReturnCode)
{
    struct {
        const char* answer; // after the echo of "P 0 29\r\n"
        int result;
        const char* logged;
    } cases[] = {
        {"0\r\n", aErrNone, nullptr},
        {"10\r\n", aErrParam, "Error response ==>[COMPARE_ERROR]"},
        {"7\r\n", aErrParam, "Error response ==>[INVALID_SECTOR]"},
        {"16\r\n", aErrParam, "Error response ==>[INVALID_CODE]"},
        {"0junk\r\n", aErrParam, "Error response ==>[CMD_SUCCESS]"},
        {"0", aErrParam, nullptr},
        {"", aErrNotReady, nullptr},
        {"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
         "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
         "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n0\r\n",
         aErrNotReady, nullptr},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log(DEBUG_NXPSerial);
        Canned canned(true);
        canned.answer(std::string("P 0 29\r\n") + c.answer);
        EXPECT_EQ(canned.isp.Prepare(0, 29), c.result) << c.answer;
        // The command goes out once whatever the answer; a refusal is not retried.
        EXPECT_EQ(canned.sent(), "P 0 29\r\n");
        // A null entry means that the log is not looked at, not that it must be empty.
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
}

// The return code comes first and decides whether the numbers count. After a 0, four unsigned
// decimal lines must follow, up to 4294967295 (0xFFFFFFFF). A letter or a minus sign gives aErrIO,
// a missing fourth line aErrNotReady.
TEST(NXPExchange, DeviceIdIsTakenOnlyFromFourNumberLines)
{
    struct {
        const char* answer; // after the echo of "N\r\n"
        int result;
    } cases[] = {
        {"0\r\n1\r\n2\r\n3\r\n4294967295\r\n", aErrNone},
        {"1\r\n", aErrParam},
        {"19\r\n1\r\n2\r\n3\r\n4\r\n", aErrParam},
        {"0\r\n1\r\n2\r\n12a4\r\n4\r\n", aErrIO},
        {"0\r\n1\r\n2\r\n3\r\n", aErrNotReady},
        {"0\r\n1\r\n2\r\n3\r\n-4\r\n", aErrIO},
        {"Synchronized\r\n1\r\n2\r\n3\r\n4\r\n", aErrParam},
    };
    for (const auto& c : cases) {
        Canned canned(true);
        canned.answer(std::string("N\r\n") + c.answer);
        EXPECT_EQ(canned.isp.GetDeviceID(), c.result) << c.answer;
        // A failure leaves all four words 0, even when the first three lines were good, so a
        // partial identity is never seen.
        const std::array<uint32_t, 4> expected = c.result == aErrNone
                                                     ? std::array<uint32_t, 4>{1, 2, 3, 0xFFFFFFFF}
                                                     : std::array<uint32_t, 4>{0, 0, 0, 0};
        EXPECT_EQ(canned.isp.DeviceId(), expected) << c.answer;
    }
}

// The exchange runs in turns: "?" is answered by the word, the word by its echo and OK, the
// crystal value by its echo and OK. A missing step shifts the later answers, so the next
// comparison fails with aErrIO; answers that run out give aErrNotReady.
TEST(NXPExchange, SyncSendsTheWordAndTheCrystalAndChecksEveryAnswer)
{
    struct {
        const char* answers;
        int result;
    } cases[] = {
        {"Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\n", aErrNone},
        {"Synchronised\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\n", aErrIO},
        {"Synchronized\r\nSynchronized\r\n14746\r\nOK\r\n", aErrIO}, // no OK for the word
        {"Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nNO\r\n", aErrIO},
        {"Synchronized\r\nSynchronized\r\nOK\r\n14746\r\n", aErrNotReady},
        {"Synchronized\r\nOK\r\n14746\r\nOK\r\n", aErrIO}, // no echo
        {"\r\n\r\n", aErrNotReady},
        {"", aErrNotReady},
    };
    for (const auto& c : cases) {
        Canned canned(true);
        canned.answer(c.answers);
        EXPECT_EQ(canned.isp.Sync(), c.result) << c.answers;
        if (c.result == aErrNone) {
            // The question mark goes out without a line end.
            EXPECT_EQ(canned.sent(), "?Synchronized\r\n14746\r\n");
        }
    }
}

TEST(NXPExchange, AChipSynchronisedAlreadyIsTakenAsItIs)
{
    struct {
        const char* answers;
        int result;
    } cases[] = {
        {"?\r\n1\r\n", aErrNone}, // the echoed "?", the echoed line end, the unknown command
        {"?\r\n\r\n1\r\n", aErrNone},
        {"?\r\nOK\r\n", aErrIO},
        {"?", aErrNotReady},
    };
    for (const auto& c : cases) {
        Canned canned(true);
        canned.answer(c.answers);
        EXPECT_EQ(canned.isp.Sync(), c.result) << c.answers;
        EXPECT_EQ(canned.sent(), "?\r\n") << c.answers;
    }
}

// The chip's lines of the 900-byte block starting at `block`, and their sum (wrong when asked).
std::string sReadBlock(const std::vector<uint8_t>& data, size_t block, bool badSum)
{
    std::string out;
    // The last block may be short: with 1000 bytes, the block at 900 ends at 1000 and gives lines
    // of 45, 45 and 10.
    const size_t end = std::min(data.size(), block + 900);
    for (size_t at = block; at < end; at += 45) {
        char line[NXPSerialClass::UU_LINE_MAX + 1];
        NXPSerialClass::uuencode(data.data() + at, std::min<size_t>(45, end - at), line,
                                 sizeof line);
        out += std::string(line) + "\r\n";
    }
    const uint32_t sum = NXPSerialClass::sum(data.data() + block, end - block);
    return out + std::to_string(badSum ? sum + 1 : sum) + "\r\n";
}

TEST(NXPExchange, ReadDecodesLinesAndAnswersEachChecksum)
{
    const std::vector<uint8_t> data = sData(1000);
    Canned canned(false);
    // Block 0 comes twice, first with a wrong sum. The client must put the second copy over the
    // first; appending it would shift all that follows.
    canned.answer("0\r\n" + sReadBlock(data, 0, true) + sReadBlock(data, 0, false) +
                  sReadBlock(data, 900, false));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(canned.isp.Read(0, uint32_t(back.size()), back.data()), aErrNone);
    EXPECT_EQ(back, data);
    // The first block is asked for again, then both are accepted.
    EXPECT_EQ(canned.sent(), "R 0 1000\r\nRESEND\r\nOK\r\nOK\r\n");
}

// As with writing, two repeats are allowed. The 40 bytes fit on one line, so each attempt is one
// data line and its checksum.
TEST(NXPExchange, ReadGivesUpAfterTheThirdBadChecksum)
{
    const std::vector<uint8_t> data = sData(40);
    Canned canned(false);
    const std::string bad = sReadBlock(data, 0, true);
    canned.answer("0\r\n" + bad + bad + bad);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(canned.isp.Read(0, uint32_t(back.size()), back.data()), aErrTimeout);
}

TEST(NXPExchange, EchoThatNeverComesEndsWithinItsBudget)
{
    Canned canned(true);
    // A port that answers with a stream of other bytes: the echo is never found.
    canned.answer(std::string(400, 'x'));
    // Which error is left open; that the call returns at all shows the search for the echo is
    // bounded.
    EXPECT_NE(canned.isp.Unlock(), aErrNone);
}

} // namespace
