/*
 * Computes a reflected CRC-8 one byte at a time through a 256-entry table built at compile time;
 * the one-shot form is the running form started from 0.
 */
#include "crc8.h"

namespace {

constexpr uint8_t kReflectedPoly = 0x8C;

struct Crc8Table {
    uint8_t v[256];
    constexpr Crc8Table() : v()
    {
        for (int i = 0; i < 256; ++i) {
            uint8_t c = static_cast<uint8_t>(i);
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ kReflectedPoly)
                            : static_cast<uint8_t>(c >> 1);
            v[i] = c;
        }
    }
};

constexpr Crc8Table kTable;

} // namespace

uint8_t aCrc8_Update(uint8_t crc, const uint8_t* data, size_t length)
{
    if (!data) return crc;
    // Both operands are 8 bits wide, so the index stays within 0..255.
    for (size_t i = 0; i < length; ++i) crc = kTable.v[crc ^ data[i]];
    return crc;
}

uint8_t aCrc8_Compute(const uint8_t* data, size_t length)
{
    return aCrc8_Update(0, data, length);
}
