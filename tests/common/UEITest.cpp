// Big-endian helpers and payload classifiers.
#include "aUEI.h"

#include "PacketPtr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <vector>

namespace {

using testsupport::PacketPtr;

PacketPtr makePacket(const std::vector<uint8_t>& data)
{
    // An empty vector may have no storage; the packet still needs a data pointer.
    static const uint8_t kNone = 0;
    const uint8_t* bytes = data.empty() ? &kNone : data.data();
    PacketPtr packet(aPacket_CreateWithData(0x02, data.size(), bytes));
    // GoogleTest's ASSERT macros need a function returning void, so this check cannot stop the
    // helper: after a failure the caller still receives the null packet.
    EXPECT_TRUE(packet);
    return packet;
}

TEST(UEIBytes, StoresAndRetrievesMostSignificantFirst)
{
    uint8_t buffer[4] = {};
    // The high byte goes to the lower address: 0xBEEF is stored as 0xBE, 0xEF whatever the host's
    // byte order.
    aUEI_StoreShort(buffer, 0xBEEF);
    EXPECT_EQ(0xBE, buffer[0]);
    EXPECT_EQ(0xEF, buffer[1]);
    EXPECT_EQ(0xBEEF, aUEI_RetrieveShort(buffer));

    aUEI_StoreInt(buffer, 0x12345678u);
    const uint8_t expected[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(0, memcmp(expected, buffer, 4));
    EXPECT_EQ(0x12345678u, aUEI_RetrieveInt(buffer));
    aUEI_StoreInt(buffer, 0xFFFFFFFEu);
    EXPECT_EQ(0xFFFFFFFEu, aUEI_RetrieveInt(buffer));
}

TEST(UEIBytes, ModifyIntBufferConvertsEachWordToHostOrder)
{
    // htonl lays the words out in big-endian order on any host, so the expected values below hold
    // whether the conversion has to swap bytes or not.
    uint32_t words[] = {htonl(1), htonl(0xA0B0C0D0u), htonl(0x00FF0000u)};
    aUEI_ModifyIntBuffer(words, 3);
    EXPECT_EQ(1u, words[0]);
    EXPECT_EQ(0xA0B0C0D0u, words[1]);
    EXPECT_EQ(0x00FF0000u, words[2]);
    // A null buffer must be accepted when the count is 0.
    aUEI_ModifyIntBuffer(nullptr, 0);
}

TEST(UEIBytes, SequenceContinueAndFullFromTheLastDataByte)
{
    struct Case {
        size_t length;
        uint8_t last;
        uint8_t sequence;
        bool more;
        bool full;
    };
    // The top bit of the last byte means more data follows, and the low seven bits are the
    // sequence: 0x85 gives true and 5, 0x7F gives false and 127. Fullness depends on the length
    // alone: 27 and 28 bytes count as full, 26 do not.
    const Case cases[] = {
        {28, 0x85, 5, true, true},
        {27, 0x7F, 0x7F, false, true},
        {26, 0x80, 0, true, false},
        {1, 0x03, 3, false, false},
    };
    for (const Case& c : cases) {
        // All bytes but the last are zero, so taking the sequence from any other position would
        // give 0 and fail the rows with a nonzero sequence.
        std::vector<uint8_t> data(c.length, 0);
        data.back() = c.last;
        PacketPtr packet = makePacket(data);
        EXPECT_EQ(c.sequence, aUEI_getBytesSequence(packet.get())) << c.length;
        EXPECT_EQ(c.more, aUEI_getBytesContinue(packet.get())) << c.length;
        EXPECT_EQ(c.full, aUEI_getBytesFullPacket(packet.get())) << c.length;
    }
    // With no last byte to look at, the answers are 0 and false, the same as for a null packet
    // below.
    PacketPtr empty = makePacket({});
    EXPECT_EQ(0, aUEI_getBytesSequence(empty.get()));
    EXPECT_FALSE(aUEI_getBytesContinue(empty.get()));
    EXPECT_EQ(0, aUEI_getBytesSequence(nullptr));
    EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIPayload, EveryCommandIsOneKindOrTheOther)
{
    int nonUEI = 0;
    for (int command = 0; command < 256; ++command) {
        // The command under test is the first data byte, not the 0x02 that makePacket gives every
        // packet.
        PacketPtr packet = makePacket({static_cast<uint8_t>(command), 0, 0});
        const bool notUEI = aUEI_isNotUEIPayload(packet.get());
        // The two classifiers must disagree for every value, so each command belongs to exactly
        // one kind.
        EXPECT_NE(notUEI, aUEI_isUEIPayload(packet.get())) << command;
        nonUEI += notUEI;
    }
    // The loop alone would also pass if every command fell into the same kind; these two bounds
    // require that both kinds occur.
    EXPECT_GT(nonUEI, 0);
    EXPECT_LT(nonUEI, 256);

    // A packet without a command byte carries no UEI payload; a missing or forged packet is
    // neither kind.
    PacketPtr empty = makePacket({});
    EXPECT_TRUE(aUEI_isNotUEIPayload(empty.get()));
    EXPECT_FALSE(aUEI_isUEIPayload(empty.get()));
    aPacket forged = {};
    forged.dataSize = 1;
    forged.data[0] = 0x12;
    EXPECT_FALSE(aUEI_isNotUEIPayload(&forged));
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
}

TEST(UEIPayload, StreamPacketNeedsLengthCommandOptionAndFlag)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool stream;
    };
    // Each refused row changes one thing in the accepted first row: 4 bytes instead of 5, command
    // 0x04 instead of 0x12, bit 7 or bit 6 set in the second byte, or bit 6 cleared in the third
    // (0x43 to 0x03).
    const Case cases[] = {
        {"stream sample", {0x12, 0x01, 0x43, 0, 0}, true},
        {"four data bytes", {0x12, 0x01, 0x43, 0}, false},
        {"non-UEI command", {0x04, 0x01, 0x43, 0, 0}, false},
        {"option top bit 7", {0x12, 0x81, 0x43, 0, 0}, false},
        {"option top bit 6", {0x12, 0x41, 0x43, 0, 0}, false},
        {"no stream flag", {0x12, 0x01, 0x03, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // The temporary PacketPtr lives until the end of the full expression, so the raw pointer
        // stays valid during the call.
        EXPECT_EQ(c.stream, aUEI_isStreamPacket(makePacket(c.data).get())) << c.name;
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

} // namespace
