// Packet records and the byte-at-a-time parser of their wire form.
#include "aPacket.h"

#include <stdlib.h>
#include <string.h>

// Builds, parses and serialises packet records. A sender gets a whole packet from
// aPacket_CreateWithData and its wire form from aPacket_GetBytes; a receiver feeds aPacket_AddByte
// and asks aPacket_IsComplete after each byte. Both paths meet in curSize, which counts header and
// payload bytes together and equals 2 + dataSize once a packet is whole.
static bool sIsValid(const aPacket* packet)
{
    return packet != NULL && packet->check == aPACKET_CHECK;
}

aPacket* aPacket_Create(void)
{
    aPacket* packet = static_cast<aPacket*>(calloc(1, sizeof(aPacket)));
    if (packet != NULL) {
        packet->check = aPACKET_CHECK;
    }
    return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data)
{
    if (data == NULL || length > aPACKET_MAX_DATA) {
        return NULL;
    }
    aPacket* packet = aPacket_Create();
    if (packet == NULL) {
        return NULL;
    }
    packet->address = address;
    packet->dataSize = static_cast<uint8_t>(length);
    // Counts the header too, so that the packet tests complete at once: 3 data bytes give 5.
    packet->curSize = static_cast<uint8_t>(aPACKET_HEADER_SIZE + length);
    memcpy(packet->data, data, length);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet)
{
    // dataSize can exceed 28 after aPacket_AddByte has refused a length byte, hence the range test
    // here.
    if (!sIsValid(packet) || packet->dataSize > aPACKET_MAX_DATA) {
        return NULL;
    }
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

// Shared by the payload byte getters: data byte at offset, masked.
static aErr sGetDataByte(const aPacket* packet, size_t offset, uint8_t mask, uint8_t* out)
{
    if (out == NULL) {
        return aErrParam;
    }
    *out = 0;
    // The offset must lie inside the payload: index, at offset 2, needs a dataSize of at least 3.
    if (!sIsValid(packet) || packet->dataSize <= offset) {
        return aErrPacket;
    }
    *out = static_cast<uint8_t>(packet->data[offset] & mask);
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd)
{
    return sGetDataByte(packet, aPACKET_CMD_OFFSET, 0xFF, cmd);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option)
{
    return sGetDataByte(packet, aPACKET_OPTION_OFFSET, aPACKET_OPTION_MASK, option);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index)
{
    return sGetDataByte(packet, aPACKET_INDEX_OFFSET, aPACKET_INDEX_MASK, index);
}

aErr aPacket_Reset(aPacket* packet)
{
    if (!sIsValid(packet)) {
        return aErrParam;
    }
    packet->curSize = 0;
    packet->address = 0;
    packet->dataSize = 0;
    memset(packet->data, 0, sizeof(packet->data));
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte)
{
    if (!sIsValid(packet)) {
        return aErrParam;
    }
    // The 31st byte leaves curSize at 31, which matches no legal length, so the packet cannot test
    // complete until it is reset.
    if (packet->curSize >= aPACKET_MAX_WIRE) {
        // Counting stops at one past the largest packet so the count cannot wrap.
        packet->curSize = aPACKET_MAX_WIRE + 1;
        return aErrOverrun;
    }
    packet->curSize++;

    // The parser keeps no separate state: a zero address means that the address is still awaited,
    // which is why a zero address byte has to be refused.
    if (packet->address == 0) {
        if (byte == 0) {
            return aErrPacket;
        }
        packet->address = byte;
        return aErrNone;
    }
    if (packet->dataSize == 0) {
        // A zero length byte completes the packet; the caller tests for completeness.
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    // curSize already includes this byte. With a length of 3 the packet ends at 5, so a sixth byte
    // is refused.
    if (packet->dataSize > aPACKET_MAX_DATA ||
        packet->curSize > aPACKET_HEADER_SIZE + packet->dataSize) {
        return aErrPacket;
    }
    // The first data byte arrives as curSize becomes 3 and lands in data[0].
    packet->data[packet->curSize - aPACKET_HEADER_SIZE - 1] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet)
{
    // A lone address byte does not pass: curSize is 1 while the sum is 2.
    return sIsValid(packet) && packet->dataSize <= aPACKET_MAX_DATA &&
           packet->curSize == aPACKET_HEADER_SIZE + packet->dataSize;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* size)
{
    if (size != NULL) {
        *size = 0;
    }
    if (!sIsValid(packet) || buffer == NULL || packet->dataSize > aPACKET_MAX_DATA) {
        return aErrParam;
    }
    const size_t wire = aPACKET_HEADER_SIZE + packet->dataSize;
    // Tested before anything is written, so a short buffer is left untouched.
    if (capacity < wire) {
        return aErrOverrun;
    }
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    memcpy(buffer + aPACKET_HEADER_SIZE, packet->data, packet->dataSize);
    if (size != NULL) {
        *size = wire;
    }
    return aErrNone;
}

aErr aPacket_Destroy(aPacket** packet)
{
    if (packet == NULL || !sIsValid(*packet)) {
        return aErrParam;
    }
    (*packet)->check = aCHECK_DEAD;
    free(*packet);
    *packet = NULL;
    return aErrNone;
}
