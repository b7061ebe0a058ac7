/*
 * Converts between bytes and base64 text by packing 24 bits at a time into an integer, seen as
 * four 6-bit values on one side and three bytes on the other. Both directions work out the exact
 * output size first and allocate one byte more for a final NUL. The caller's count is zeroed
 * before any check, so every early return leaves it at 0.
 */
#include "base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kPad = '=';
const int kInvalid = -1;

// Value of one alphabet character, kInvalid for anything else (the pad included).
int _sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kInvalid;
}

} // namespace

unsigned char* base64_decode(const char* text, size_t length, size_t* count)
{
    if (count) *count = 0;
    if (length % 4 != 0 || (!text && length != 0)) return nullptr;

    size_t padding = 0;
    if (length >= 4 && text[length - 1] == kPad) {
        padding = 1;
        if (text[length - 2] == kPad) padding = 2;
    }
    // Eight characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes. Dividing first loses nothing,
    // because the length is a multiple of 4 here, and it keeps the product from overflowing.
    const size_t decoded = length / 4 * 3 - padding;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(decoded + 1));
    if (!out) return nullptr;

    size_t written = 0;
    for (size_t i = 0; i < length; i += 4) {
        const bool last = (i + 4 == length);
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i + j]);
            int value = _sextet(c);
            if (value == kInvalid) {
                // The pad is allowed only in the trailing places counted above.
                if (!(last && c == kPad && j >= 4 - padding)) {
                    std::free(out);
                    return nullptr;
                }
                // A pad stands for six zero bits, so the group still fills all 24 bits and the
                // byte shifts below stay the same.
                value = 0;
            }
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16),
                                        static_cast<unsigned char>(group >> 8),
                                        static_cast<unsigned char>(group)};
        // "TWE=" has one pad, so two bytes are taken, "Ma", and the third is dropped.
        const size_t take = last ? 3 - padding : 3;
        for (size_t k = 0; k < take; ++k) out[written++] = bytes[k];
    }
    out[written] = 0;
    if (count) *count = written;
    return out;
}

char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength)
{
    if (outLength) *outLength = 0;
    if (!bytes && length != 0) return nullptr;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    const size_t encoded = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(std::malloc(encoded + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        const size_t remaining = length - i;
        // Bytes past the end stay zero in the group, so the single byte 0x4D becomes "TQ==".
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (remaining > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (remaining > 2) group |= bytes[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 0x3F];
        out[o++] = kAlphabet[(group >> 12) & 0x3F];
        out[o++] = remaining > 1 ? kAlphabet[(group >> 6) & 0x3F] : kPad;
        out[o++] = remaining > 2 ? kAlphabet[group & 0x3F] : kPad;
    }
    out[o] = 0;
    if (outLength) *outLength = o;
    return out;
}
