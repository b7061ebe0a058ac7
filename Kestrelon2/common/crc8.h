// CRC-8/MAXIM (Dallas 1-Wire): polynomial 0x31 reflected (0x8C), initial 0, no final XOR.
// Check value over "123456789": 0xA1. Guards each packet of the packetized serial stream.
#ifndef KESTRELON2_CRC8_H
#define KESTRELON2_CRC8_H

#include <stddef.h>
#include <stdint.h>

// CRC of length bytes of data (may be NULL only when length is 0), starting from crc
// (0 for a fresh computation; pass a previous result to continue it).
uint8_t aCrc8_Update(uint8_t crc, const uint8_t* data, size_t length);

// CRC of a whole block: aCrc8_Update(0, data, length).
uint8_t aCrc8_Compute(const uint8_t* data, size_t length);

#endif
