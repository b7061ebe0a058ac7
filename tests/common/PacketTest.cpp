// Packets: creation, the byte-at-a-time parser, wire form and handle checks.
#include "aPacket.h"

#include "PacketPtr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using testsupport::PacketPtr;

// Feeds bytes and returns each AddByte result, stopping after the first error.
std::vector<aErr> feed(aPacket* packet, const std::vector<uint8_t>& bytes)
{
    std::vector<aErr> results;
    for (uint8_t byte : bytes) {
        // The failing result is kept as the last element, so callers read the outcome from back().
        // That needs at least one byte, since no bytes give an empty list.
        results.push_back(aPacket_AddByte(packet, byte));
        if (results.back() != aErrNone) {
            break;
        }
    }
    return results;
}

TEST(PacketParse, AssemblesAddressLengthAndDataThenRejectsAnExtraByte)
{
    PacketPtr packet(aPacket_Create());
    ASSERT_TRUE(packet);
    // Address 4, length 3, then three data bytes. The packet is incomplete before each of the five
    // bytes and complete after the fifth, with no separate call to finish it.
    const std::vector<uint8_t> wire = {0x04, 0x03, 0x0A, 0x0B, 0x0C};
    for (size_t i = 0; i < wire.size(); ++i) {
        EXPECT_FALSE(aPacket_IsComplete(packet.get())) << "before byte " << i;
        ASSERT_EQ(aErrNone, aPacket_AddByte(packet.get(), wire[i]));
    }
    EXPECT_TRUE(aPacket_IsComplete(packet.get()));
    EXPECT_EQ(4, packet->address);
    EXPECT_EQ(3, packet->dataSize);
    EXPECT_EQ(0x0A, packet->data[0]);
    EXPECT_EQ(0x0C, packet->data[2]);
    // A complete packet does not start over by itself: a further byte is an error until it is
    // reset.
    EXPECT_EQ(aErrPacket, aPacket_AddByte(packet.get(), 0x0D));
}

TEST(PacketParse, ErrorsByStartingBytes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        aErr last;
        bool complete;
    };
    // The address and the length byte plus 28 data bytes make 30 bytes, the longest packet that
    // the parser accepts.
    std::vector<uint8_t> longest = {0x02, 28};
    for (uint8_t i = 0; i < 28; ++i) {
        longest.push_back(i);
    }
    const Case cases[] = {
        {"zero address", {0x00}, aErrPacket, false},
        {"length above 28", {0x02, 29}, aErrPacket, false},
        {"length 28 completes after 30 bytes", longest, aErrNone, true},
        {"zero length completes at once", {0x06, 0x00}, aErrNone, true},
    };
    for (const Case& c : cases) {
        PacketPtr packet(aPacket_Create());
        std::vector<aErr> results = feed(packet.get(), c.bytes);
        EXPECT_EQ(c.last, results.back()) << c.name;
        EXPECT_EQ(c.complete, aPacket_IsComplete(packet.get())) << c.name;
    }
}

TEST(PacketParse, CountStopsAtOverrunWithoutWritingPastTheData)
{
    // An unreset packet fed a long run of bytes must report overrun, never write beyond
    // its payload.
    PacketPtr packet(aPacket_Create());
    // Address 1 and length 28 make the packet complete after 30 of the 40 bytes, so the other ten
    // are surplus.
    std::vector<uint8_t> wire(40, 0x01);
    wire[1] = 28;
    aErr last = aErrNone;
    for (uint8_t byte : wire) {
        // Goes on after errors, which feed would not do, because the point is what happens when a
        // caller ignores them. By the last byte the result is aErrOverrun, no longer the
        // aErrPacket of a first extra byte.
        last = aPacket_AddByte(packet.get(), byte);
    }
    EXPECT_EQ(aErrOverrun, last);
    EXPECT_EQ(aErrNone, aPacket_Reset(packet.get()));
    EXPECT_EQ(0, packet->curSize);
    EXPECT_EQ(0, packet->address);
    // After the reset the next byte is taken as an address again, so the same packet can be used
    // for new input.
    EXPECT_EQ(aErrNone, aPacket_AddByte(packet.get(), 0x08));
}

TEST(PacketCreate, WithDataAcceptsUpTo28Bytes)
{
    // One byte longer than a packet can carry, so that the refused length of 29 still describes
    // real memory.
    uint8_t data[29] = {1, 2, 3};
    PacketPtr full(aPacket_CreateWithData(0x10, 28, data));
    ASSERT_TRUE(full);
    EXPECT_TRUE(aPacket_IsComplete(full.get()));
    // curSize counts the two header bytes as well: 2 + 28 = 30.
    EXPECT_EQ(30, full->curSize);
    EXPECT_EQ(nullptr, aPacket_CreateWithData(0x10, 29, data));
    // A null data pointer is refused even with length 0, while length 0 with a valid pointer gives
    // a complete, empty packet.
    EXPECT_EQ(nullptr, aPacket_CreateWithData(0x10, 0, nullptr));
    PacketPtr empty(aPacket_CreateWithData(0x10, 0, data));
    EXPECT_TRUE(aPacket_IsComplete(empty.get()));
}

TEST(PacketCreate, CopyIsIndependentAndComplete)
{
    const uint8_t data[] = {7, 8, 9};
    PacketPtr original(aPacket_CreateWithData(0x04, sizeof(data), data));
    PacketPtr copy(aPacket_Copy(original.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(original.get(), copy.get());
    EXPECT_TRUE(aPacket_IsComplete(copy.get()));
    EXPECT_EQ(0x04, copy->address);
    // Changing the original must not reach the copy, whose first byte stays 7.
    original->data[0] = 0;
    EXPECT_EQ(7, copy->data[0]);
    EXPECT_EQ(nullptr, aPacket_Copy(nullptr));
}

TEST(PacketBytes, WireFormNeedsExactlyTwoPlusLength)
{
    const uint8_t data[] = {0xA1, 0xA2, 0xA3};
    PacketPtr packet(aPacket_CreateWithData(0x04, sizeof(data), data));
    uint8_t buffer[8] = {};
    // Starts at 99 so that the 0 expected after the failed call shows that the function wrote it.
    size_t size = 99;
    // Three data bytes need 2 + 3 = 5 bytes of buffer. With 4 the call fails and reports size 0,
    // not the size it would need.
    EXPECT_EQ(aErrOverrun, aPacket_GetBytes(packet.get(), buffer, 4, &size));
    EXPECT_EQ(0u, size);
    ASSERT_EQ(aErrNone, aPacket_GetBytes(packet.get(), buffer, 5, &size));
    EXPECT_EQ(5u, size);
    const uint8_t expected[] = {0x04, 0x03, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(0, memcmp(expected, buffer, sizeof(expected)));
    // The size pointer may be null when the caller does not need the length, but the packet and
    // the buffer may not.
    EXPECT_EQ(aErrNone, aPacket_GetBytes(packet.get(), buffer, 5, nullptr));
    EXPECT_EQ(aErrParam, aPacket_GetBytes(packet.get(), nullptr, 5, &size));
    EXPECT_EQ(aErrParam, aPacket_GetBytes(nullptr, buffer, 5, &size));
}

TEST(PacketFields, CommandOptionAndIndexNeedEnoughData)
{
    // The second and third bytes have high bits set that the getters must drop: 0xC5 reads as
    // option 0x05 and 0xE3 as index 0x03. The command byte 0x12 comes back whole.
    const uint8_t data[] = {0x12, 0xC5, 0xE3};
    struct Case {
        size_t length;
        aErr cmd, option, index;
    };
    const Case cases[] = {
        {0, aErrPacket, aErrPacket, aErrPacket},
        {1, aErrNone, aErrPacket, aErrPacket},
        {2, aErrNone, aErrNone, aErrPacket},
        {3, aErrNone, aErrNone, aErrNone},
    };
    for (const Case& c : cases) {
        PacketPtr packet(aPacket_CreateWithData(0x02, c.length, data));
        uint8_t value = 0xFF;
        EXPECT_EQ(c.cmd, aPacket_GetCmd(packet.get(), &value)) << c.length;
        // A failed getter sets the output to 0 and does not leave the old value. With length 1 the
        // command call stores 0x12 and the failing option call then turns it into 0.
        EXPECT_EQ(c.cmd == aErrNone ? 0x12 : 0, value);
        EXPECT_EQ(c.option, aPacket_GetOption(packet.get(), &value)) << c.length;
        EXPECT_EQ(c.option == aErrNone ? 0x05 : 0, value);
        EXPECT_EQ(c.index, aPacket_GetIndex(packet.get(), &value)) << c.length;
        EXPECT_EQ(c.index == aErrNone ? 0x03 : 0, value);
        // The null output is reported as aErrParam even for the empty packet, where a valid output
        // pointer would give aErrPacket.
        EXPECT_EQ(aErrParam, aPacket_GetCmd(packet.get(), nullptr));
    }
}

TEST(PacketHandle, NullAndForgedRecordsAreRefused)
{
    aPacket forged = {};
    forged.check = 0x1234;
    // The sizes agree with each other, 2 + 3 = 5, so the record would look complete if the check
    // field were not tested.
    forged.dataSize = 3;
    forged.curSize = 5;
    uint8_t byte = 0;
    uint8_t buffer[32];
    EXPECT_EQ(aErrParam, aPacket_AddByte(nullptr, 1));
    EXPECT_EQ(aErrParam, aPacket_AddByte(&forged, 1));
    EXPECT_EQ(aErrParam, aPacket_Reset(&forged));
    // For a forged record this getter answers aErrPacket, where the other calls that return an
    // error here answer aErrParam.
    EXPECT_EQ(aErrPacket, aPacket_GetCmd(&forged, &byte));
    EXPECT_FALSE(aPacket_IsComplete(&forged));
    EXPECT_EQ(aErrParam, aPacket_GetBytes(&forged, buffer, sizeof(buffer), nullptr));
    EXPECT_EQ(nullptr, aPacket_Copy(&forged));

    aPacket* packet = nullptr;
    EXPECT_EQ(aErrParam, aPacket_Destroy(nullptr));
    // Unlike the queue and logger destroy calls, a variable that is already null or zero is an
    // error here, so a second destroy of the same variable reports aErrParam.
    EXPECT_EQ(aErrParam, aPacket_Destroy(&packet));
    packet = aPacket_Create();
    EXPECT_EQ(aErrNone, aPacket_Destroy(&packet));
    EXPECT_EQ(nullptr, packet);
}

} // namespace
