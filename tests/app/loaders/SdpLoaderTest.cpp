// The serial download client without a device: the exact packets it builds and sends, how it
// gathers and reads answers on each transport, and its results, through a transport that
// records what is written and serves canned answers.
#include "SDPLoader.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// Records every packet and serves one canned answer per read (nothing once they run out);
// answers are read the HID way (70 bytes) or the serial way (8 bytes).
class CannedTransport : public SDPLoader_Interface {
public:
    // The list of written packets is borrowed, so it must outlive the transport. The last argument
    // is what init() will report.
    CannedTransport(bool hid, std::vector<Bytes>* written, std::deque<Bytes> answers, bool opens)
        : m_hid(hid), m_written(written), m_answers(std::move(answers)), m_opens(opens)
    {
    }
    bool init() override { return m_opens; }
    ssize_t writeData(const Bytes& bytes) override
    {
        m_written->push_back(bytes);
        // The two transports count differently: HID includes the report id in its result, serial
        // leaves it out. A 17-byte command thus returns 17 or 16, though the whole packet is
        // recorded either way.
        return ssize_t(m_hid ? bytes.size() : bytes.size() - 1);
    }
    ssize_t readData(Bytes& bytes, int) override
    {
        // Running out of answers looks like a read that got nothing. An empty answer in the queue
        // also returns 0 but uses up its turn, which lets a test place silence between two
        // answers. The time-out is ignored, so no test waits here.
        if (m_answers.empty()) return 0;
        Bytes answer = m_answers.front();
        m_answers.pop_front();
        // Answers are appended and what the caller's buffer already holds is kept.
        bytes.insert(bytes.end(), answer.begin(), answer.end());
        return ssize_t(answer.size());
    }
    bool getDataFromBuffer(const Bytes& bytes, unsigned offset, uint32_t& value) override
    {
        return m_hid ? SDP_HIDAnswerValue(bytes.data(), bytes.size(), offset, value)
                     : SDP_SerialAnswerValue(bytes.data(), bytes.size(), offset, value);
    }

private:
    bool m_hid;
    std::vector<Bytes>* m_written;
    std::deque<Bytes> m_answers;
    bool m_opens;
};

// An HID answer: report 3 with the open security mode, then report 4 starting with word.
Bytes hidAnswer(uint32_t word)
{
    // Five bytes belong to report 3, and the 4 is the id of the next report. The word follows
    // lowest byte first, at bytes 6 to 9: 0x11223344 is stored as 44 33 22 11.
    Bytes answer = {3, 0x56, 0x78, 0x78, 0x56, 4};
    for (int b = 0; b < 4; ++b) answer.push_back(uint8_t(word >> (8 * b)));
    // The real reader accepts an HID answer only at its full length, so the rest of report 4 is
    // filled with zeros.
    answer.resize(SDP_HID_ANSWER_BYTES, 0);
    return answer;
}

// The serial form has no report ids: four bytes of security mode, then the word lowest byte first,
// eight bytes in all.
Bytes serialAnswer(uint32_t word)
{
    Bytes answer = {0x56, 0x78, 0x78, 0x56};
    for (int b = 0; b < 4; ++b) answer.push_back(uint8_t(word >> (8 * b)));
    return answer;
}

// Only the bytes up to the last one that matters are listed; the zero padding makes the comparison
// cover the whole fixed-size packet.
Bytes command(std::initializer_list<uint8_t> head)
{
    Bytes packet(head);
    packet.resize(MAX_COMMAND_BYTES, 0);
    return packet;
}

// The transport inside the loader points at the list of packets. The list is declared first so
// that it is destroyed last, and a Client has to stay where it was built, because a copy's
// transport would still write to the old list.
struct Client {
    std::vector<Bytes> written;
    SDPLoader loader;
    Client(bool hid, std::deque<Bytes> answers, bool opens = true)
    {
        loader.setLoader(std::make_unique<CannedTransport>(hid, &written, answers, opens));
    }
};

TEST(SdpCommand, PacketsAreTheWireLayout)
{
    // After report id 1 come the command byte twice, the address and, after one more byte, the
    // count. Address and count go highest byte first, unlike the words in answers: 2048 is 0, 0,
    // 0x08, 0. A register read always asks for 4 bytes, even when 0 is passed, and the error
    // status drops both its address and its count.
    const struct {
        const char* name;
        Bytes packet;
        Bytes expected;
    } cases[] = {
        {"write file of 2048 bytes at 0x20000000",
         SDP_BuildCommand(SDP_WRITE_FILE, 0x20000000, 2048),
         command({1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x08, 0})},
        {"jump to 0x20000400", SDP_BuildCommand(SDP_JUMP_ADDRESS, 0x20000400, 0),
         command({1, 0x0B, 0x0B, 0x20, 0, 0x04, 0})},
        {"error status (its address is always 0)",
         SDP_BuildCommand(SDP_ERROR_STATUS, 0x12345678, 99), command({1, 0x05, 0x05})},
        {"read register CFG0, one 32-bit word", SDP_BuildCommand(SDP_READ_REGISTER, 0x401F4410, 0),
         command({1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.packet, c.expected) << c.name;
}

TEST(SdpAnswer, HidReportsGatherIntoOneAnswer)
{
    // The 0xEE filler stands for the part of report 3 that must be dropped; kept bytes would make
    // the answer too long to be read.
    Bytes report3(MAX_READ_BYTES, 0xEE);
    report3[0] = 3;
    Bytes report4(MAX_READ_BYTES, 0);
    report4[0] = 4;
    report4[1] = report4[2] = report4[3] = report4[4] = 0x88;

    Bytes answer;
    // False means that the answer is not complete yet and the caller has to read another report;
    // report 4 completes it.
    EXPECT_FALSE(SDP_AppendHIDReport(answer, report3.data(), report3.size()));
    EXPECT_EQ(answer.size(), SDP_HID_SECURITY_KEPT) << "only id and security mode of report 3";
    EXPECT_TRUE(SDP_AppendHIDReport(answer, report4.data(), report4.size()));
    uint32_t value = 0;
    ASSERT_TRUE(SDP_HIDAnswerValue(answer.data(), answer.size(), 0, value));
    EXPECT_EQ(value, SDP_STATUS_COMPLETE);

    // A device that sends nothing but report 3 fills one answer's worth and no more.
    Bytes endless;
    // Each report 3 adds five bytes, so fourteen of them fill the 70 bytes. The limit of 20 ends
    // the test if the function never reports a full answer.
    int reports = 0;
    while (!SDP_AppendHIDReport(endless, report3.data(), report3.size())) ASSERT_LT(++reports, 20);
    EXPECT_EQ(endless.size(), SDP_HID_ANSWER_BYTES);
    // Once full, the answer takes nothing more, not even the report 4 that would normally complete
    // it.
    EXPECT_TRUE(SDP_AppendHIDReport(endless, report4.data(), report4.size()));
    EXPECT_EQ(endless.size(), SDP_HID_ANSWER_BYTES);
}

TEST(SdpAnswer, ValuesAreReadOnlyFromWellFormedAnswers)
{
    const Bytes hid = hidAnswer(0x11223344);
    const Bytes serial = serialAnswer(0x11223344);
    // Cutting off the kept part of report 3 leaves 65 bytes that hold the word but are refused for
    // their length.
    const Bytes report4Only(hid.begin() + SDP_HID_SECURITY_KEPT, hid.end());
    // The offset counts bytes for HID but words for serial. HID offset 1 reads 33 22 11 00, giving
    // 0x00112233; serial offset 1 would need 4 + 2 * 4 = 12 bytes. The 80 bytes in the last row
    // are enough for offset 16, so there the offset itself is what is refused.
    const struct {
        const char* name;
        bool hid;
        Bytes answer;
        unsigned offset;
        bool read;
        uint32_t value;
    } cases[] = {
        {"HID: report 3 and report 4", true, hid, 0, true, 0x11223344},
        {"HID: report 4 alone (65 bytes)", true, report4Only, 0, false, 0},
        {"HID: one byte more than an answer", true, Bytes(71, 0), 0, false, 0},
        {"HID: offset 16", true, hid, 16, false, 0},
        {"HID: offset 1 moves by a byte", true, hid, 1, true, 0x00112233},
        {"serial: security mode and word", false, serial, 0, true, 0x11223344},
        {"serial: security mode only", false, Bytes(serial.begin(), serial.begin() + 4), 0, false,
         0},
        {"serial: seven bytes", false, Bytes(serial.begin(), serial.end() - 1), 0, false, 0},
        {"serial: offset 1 needs 12 bytes", false, serial, 1, false, 0},
        {"serial: offset 16", false, Bytes(80, 0), 16, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 0;
        const bool read =
            c.hid ? SDP_HIDAnswerValue(c.answer.data(), c.answer.size(), c.offset, value)
                  : SDP_SerialAnswerValue(c.answer.data(), c.answer.size(), c.offset, value);
        EXPECT_EQ(read, c.read) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST(SdpLoader, TakesOneTransportAndReportsItsOpening)
{
    SDPLoader none;
    EXPECT_EQ(none.init(), SDPLoader::SDP_NO_TRANSPORT);
    // The null transport is offered before the calls below, so their result also shows that it was
    // not stored.
    EXPECT_FALSE(none.setLoader(nullptr));
    uint64_t fingerprint = 0;
    EXPECT_EQ(none.writeLoader(nullptr, 0, 0), SDPLoader::SDP_NO_TRANSPORT);
    EXPECT_EQ(none.getFingerprint(fingerprint), SDPLoader::SDP_NO_TRANSPORT);

    std::vector<Bytes> written;
    SDPLoader loader;
    // The first transport fails to open and the second would succeed, so the result of init()
    // reveals which of them the loader kept.
    EXPECT_TRUE(loader.setLoader(
        std::make_unique<CannedTransport>(true, &written, std::deque<Bytes>{}, false)));
    EXPECT_FALSE(loader.setLoader(
        std::make_unique<CannedTransport>(true, &written, std::deque<Bytes>{}, true)));
    EXPECT_EQ(loader.init(), SDPLoader::SDP_INIT_FAILED) << "the first transport stays";
    EXPECT_EQ(Client(false, {}).loader.init(), SDPLoader::SDP_OK);
}

TEST(SdpLoader, WritesALoaderInPiecesBehindReportId2)
{
    Bytes image(2500);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    // Check, then nothing before each of the three pieces, then the final status.
    Client client(true, {hidAnswer(0xF0F0F0F0), {}, {}, {}, hidAnswer(SDP_STATUS_COMPLETE)});
    // The capture has to exist before the write, since the log lines checked below come from that
    // call.
    testsupport::LogCapture log(DEBUG_iMXSerial);
    ASSERT_EQ(client.loader.writeLoader(image.data(), image.size(), 0x20000400), SDPLoader::SDP_OK);

    // One status check, one write command and three pieces. The check's answer, 0xF0F0F0F0, does
    // not stop the write: any well-formed answer shows that the device is there.
    ASSERT_EQ(client.written.size(), 5u);
    EXPECT_EQ(client.written[0], SDP_BuildCommand(SDP_ERROR_STATUS, 0, 0));
    EXPECT_EQ(client.written[1], SDP_BuildCommand(SDP_WRITE_FILE, 0x20000400, 2500));
    Bytes sent;
    // 2500 bytes are 1024 + 1024 + 452, and each packet is one byte longer for its report id.
    const size_t sizes[] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        const Bytes& packet = client.written[2 + i];
        ASSERT_EQ(packet.size(), sizes[i] + 1) << "piece " << i;
        EXPECT_EQ(packet[0], SDP_REPORT_DATA);
        // The id is skipped, so what is gathered can be compared directly with the image.
        sent.insert(sent.end(), packet.begin() + 1, packet.end());
    }
    EXPECT_EQ(sent, image);

    const std::string text = log.text();
    // The totals include the report ids while "tell" counts image bytes only: after three pieces
    // 2500 has become 2503. The dumps print bytes in hexadecimal without leading zeros.
    for (const char* line :
         {"bytesWritten: 17\n", "Read Data: 70\n", "Write Res: 17\n",
          "Write Res: 1025 , Total: 1025, Loop: 0, tell: 1024, size: 1025\n",
          "Write Res: 453 , Total: 2503, Loop: 2, tell: 2500, size: 453\n", "Written Bytes: 2503\n",
          "Data Read: \n3 56 78 78 56 4 88 88 88 88 ", "Loader Transfer Successful\n",
          // the dump of the first command packet
          "1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

TEST(SdpLoader, EndsEachFailureWithItsCodeAndLine)
{
    const Bytes image(2500, 0x5A);
    // The packet count shows how far each write got. Without answers only the five checks go out,
    // never the write command. An answer before the second piece stops after check, command and
    // first piece. In the last two rows all three pieces are sent, and the write fails on the
    // final status, be it wrong or absent.
    const struct {
        const char* name;
        std::deque<Bytes> answers;
        int expected;
        size_t packets; // packets written in all
        const char* line;
    } cases[] = {
        {"five unanswered checks, before any data",
         {},
         SDPLoader::SDP_NO_ANSWER,
         5,
         "Error: No ack from iMX device\n"},
        {"an answer before the second piece",
         {hidAnswer(0), {}, hidAnswer(0x33333333)},
         SDPLoader::SDP_EARLY_ANSWER,
         3,
         "Error while transfering loader. Aborting\n"},
        {"a final status other than 0x88888888",
         {hidAnswer(0), {}, {}, {}, hidAnswer(0x33333333)},
         SDPLoader::SDP_TRANSFER_FAILED,
         5,
         "Loader Transfer Unsuccessful\n"},
        {"no final status",
         {hidAnswer(0)},
         SDPLoader::SDP_TRANSFER_FAILED,
         5,
         "Loader Transfer Unsuccessful\n"},
    };
    for (const auto& c : cases) {
        // Each case gets its own client and log capture, so neither packets nor lines of an
        // earlier case can satisfy the checks.
        Client client(true, c.answers);
        testsupport::LogCapture log(DEBUG_iMXSerial);
        EXPECT_EQ(client.loader.writeLoader(image.data(), image.size(), 0x20000400), c.expected)
            << c.name;
        EXPECT_EQ(client.written.size(), c.packets) << c.name;
        EXPECT_NE(log.text().find(c.line), std::string::npos) << c.name << "\n" << log.text();
    }
}

TEST(SdpLoader, ReadsTheFingerprintFromBothFuseWords)
{
    {
        // The first answer is used up by the status check that precedes the register reads. The
        // next two are the fuse words: the one from 0x401F4410 becomes the low half and the one
        // from 0x401F4420 the high half.
        Client client(false, {serialAnswer(0), serialAnswer(0x1A2B3C4D), serialAnswer(0x5E6F7081)});
        uint64_t value = 0;
        ASSERT_EQ(client.loader.getFingerprint(value), SDPLoader::SDP_OK);
        EXPECT_EQ(value, 0x5E6F70811A2B3C4Dull);
        ASSERT_EQ(client.written.size(), 3u);
        EXPECT_EQ(client.written[1], SDP_BuildCommand(SDP_READ_REGISTER, 0x401F4410, 0));
        EXPECT_EQ(client.written[2], SDP_BuildCommand(SDP_READ_REGISTER, 0x401F4420, 0));
    }
    {
        // The register's answer stops after the security mode. Something did arrive, so the result
        // is a malformed answer and not a missing one.
        Client client(false, {serialAnswer(0), {0x56, 0x78, 0x78, 0x56}});
        uint64_t value = 0;
        EXPECT_EQ(client.loader.getFingerprint(value), SDPLoader::SDP_MALFORMED_ANSWER);
    }
    {
        Client client(false, {});
        uint64_t value = 0;
        EXPECT_EQ(client.loader.getFingerprint(value), SDPLoader::SDP_NO_ANSWER);
        // All packets are status checks: no register is read until one of them has been answered.
        EXPECT_EQ(client.written.size(), size_t(SDPLoader::CONNECT_ATTEMPTS));
    }
}

TEST(SdpLoader, JumpsWithoutLookingAtTheAnswer)
{
    // This word would make a write fail as its final status, yet the jump still reports success.
    Client client(true, {hidAnswer(0x33333333)});
    EXPECT_EQ(client.loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS),
              SDPLoader::SDP_OK);
    // The jump goes out alone, without the status check that writes and fingerprint reads send
    // first.
    ASSERT_EQ(client.written.size(), 1u);
    EXPECT_EQ(client.written[0], SDP_BuildCommand(SDP_JUMP_ADDRESS, 0x20000400, 0));
}

} // namespace
