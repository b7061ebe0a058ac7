// Big-endian helpers and payload classifiers.
#include "aUEI.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include <algorithm>
#include <vector>

namespace {

struct PacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

PacketPtr makePacket(const std::vector<uint8_t>& data)
{
    return PacketPtr(aPacket_CreateWithData(0x02, data.size(), data.data()));
}

TEST(UEIBytes, StoresAndRetrievesMostSignificantFirst)
{
    uint8_t buffer[4] = {};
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
    uint32_t words[] = {htonl(1), htonl(0xA0B0C0D0u), htonl(0x00FF0000u)};
    aUEI_ModifyIntBuffer(words, 3);
    EXPECT_EQ(1u, words[0]);
    EXPECT_EQ(0xA0B0C0D0u, words[1]);
    EXPECT_EQ(0x00FF0000u, words[2]);
    aUEI_ModifyIntBuffer(nullptr, 0);
}

TEST(UEIBytes, SequenceContinueAndFullFromTheLastDataByte)
{
    std::vector<uint8_t> data(28, 0);
    data[27] = 0x85;
    PacketPtr full = makePacket(data);
    EXPECT_EQ(5, aUEI_getBytesSequence(full.get()));
    EXPECT_TRUE(aUEI_getBytesContinue(full.get()));
    EXPECT_TRUE(aUEI_getBytesFullPacket(full.get()));

    data.resize(27);
    data[26] = 0x7F;
    PacketPtr almost = makePacket(data);
    EXPECT_EQ(0x7F, aUEI_getBytesSequence(almost.get()));
    EXPECT_FALSE(aUEI_getBytesContinue(almost.get()));
    EXPECT_TRUE(aUEI_getBytesFullPacket(almost.get()));

    data.resize(26);
    EXPECT_FALSE(aUEI_getBytesFullPacket(makePacket(data).get()));
    PacketPtr empty = makePacket({});
    EXPECT_EQ(0, aUEI_getBytesSequence(empty.get()));
    EXPECT_EQ(0, aUEI_getBytesSequence(nullptr));
    EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIPayload, NonUEICommandsAreRecognised)
{
    const int nonUEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    int listed = 0;
    for (int command = 0; command < 256; ++command) {
        PacketPtr packet = makePacket({static_cast<uint8_t>(command), 0, 0});
        const bool expected = std::find(std::begin(nonUEI), std::end(nonUEI), command) !=
                              std::end(nonUEI);
        EXPECT_EQ(expected, aUEI_isNotUEIPayload(packet.get())) << command;
        EXPECT_EQ(!expected, aUEI_isUEIPayload(packet.get())) << command;
        listed += expected;
    }
    EXPECT_EQ(13, listed);
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
}

TEST(UEIPayload, StreamPacketNeedsLengthCommandOptionAndFlag)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool stream;
    };
    const Case cases[] = {
        {"stream sample", {0x12, 0x01, 0x43, 0, 0}, true},
        {"four data bytes", {0x12, 0x01, 0x43, 0}, false},
        {"non-UEI command", {0x04, 0x01, 0x43, 0, 0}, false},
        {"option top bit 7", {0x12, 0x81, 0x43, 0, 0}, false},
        {"option top bit 6", {0x12, 0x41, 0x43, 0, 0}, false},
        {"no stream flag", {0x12, 0x01, 0x03, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.stream, aUEI_isStreamPacket(makePacket(c.data).get())) << c.name;
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

} // namespace
