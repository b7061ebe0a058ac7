// Big-endian byte helpers and payload classifiers of the UEI layer.
#ifndef KESTRELON2_AUEI_H
#define KESTRELON2_AUEI_H

#include "aPacket.h"

#include <stddef.h>
#include <stdint.h>

#define aUEI_SEQUENCE_MASK 0x7F   // low bits of the last data byte of a byte-transfer packet
#define aUEI_CONTINUE_MASK 0x80   // more-follows flag of the same byte
#define aUEI_STREAM_FLAG 0x40     // stream bit of the index byte
#define aUEI_OPTION_TOP_BITS 0xC0 // both clear in a stream packet's option byte
#define aUEI_STREAM_MIN_DATA 5    // a stream packet carries more than 4 data bytes
#define aUEI_FULL_PACKET_MIN 27   // byte transfers treat 27 or 28 data bytes as full

// Stores value at buffer[0..1] (buffer must not be NULL), most significant byte first.
void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
// Reads buffer[0..1] (must not be NULL) as a big-endian unsigned 16-bit value.
uint16_t aUEI_RetrieveShort(const uint8_t* buffer);
// Stores value at buffer[0..3] (must not be NULL), most significant byte first.
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);
// Reads buffer[0..3] (must not be NULL) as a big-endian 32-bit value.
uint32_t aUEI_RetrieveInt(const uint8_t* buffer);
// Converts count words of words (may be NULL only when count is 0) in place from big-endian
// byte order to host order.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

// Sequence number (low 7 bits) of the last data byte; 0 for a NULL, invalid or empty packet.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
// More-follows flag (bit 7) of the last data byte; false for a NULL, invalid or empty packet.
bool aUEI_getBytesContinue(const aPacket* packet);
// True when packet (may be NULL) holds 27 or 28 data bytes.
bool aUEI_getBytesFullPacket(const aPacket* packet);
// True when data byte 0 is a command without UEI payload (0, 1, 2, 4, 8, 9, 23, 24, 73, 94,
// 95, 173, 175), or when the packet has no data at all; false for a NULL or invalid packet.
bool aUEI_isNotUEIPayload(const aPacket* packet);
// Negation of aUEI_isNotUEIPayload.
bool aUEI_isUEIPayload(const aPacket* packet);
// True for a packet (may be NULL) with more than 4 data bytes, a UEI command, an option byte
// below 64 and the stream bit (0x40) set in its index byte.
bool aUEI_isStreamPacket(const aPacket* packet);

#endif
