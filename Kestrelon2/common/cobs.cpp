/*
 * Converts between raw bytes and a zero-free encoding in one pass each way, with no allocation.
 * The encoder reserves a slot for each block's code byte and fills it in once the block's length
 * is known; the decoder reads that code to learn how many bytes to copy and whether a zero
 * follows.
 */
#include "cobs.h"

static const uint8_t kMaxCode = 0xFF; // a full block of 254 non-zero bytes, no zero after it

aErr aCobs_Encode(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                  size_t* encoded)
{
    if (encoded) *encoded = 0;
    if ((!input && length) || !output || !encoded) return aErrParam;
    // Empty input still yields one byte, 0x01. As an example, 11 00 22 becomes 02 11 02 22.
    if (capacity < 1) return aErrOverrun;
    size_t out = 1;     // next output position
    size_t codePos = 0; // where the current block's code byte goes
    uint8_t code = 1;
    for (size_t i = 0; i < length; ++i) {
        if (input[i] == 0) {
            output[codePos] = code;
            if (out >= capacity) return aErrOverrun;
            codePos = out++;
            code = 1;
            continue;
        }
        if (out >= capacity) return aErrOverrun;
        output[out++] = input[i];
        if (++code == kMaxCode) {
            output[codePos] = code;
            // Only open a new block when more input follows.
            if (i + 1 < length) {
                if (out >= capacity) return aErrOverrun;
                codePos = out++;
                code = 1;
            } else {
                *encoded = out;
                return aErrNone;
            }
        }
    }
    output[codePos] = code;
    *encoded = out;
    return aErrNone;
}

aErr aCobs_Decode(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                  size_t* decoded)
{
    if (decoded) *decoded = 0;
    if ((!input && length) || !output || !decoded) return aErrParam;
    size_t in = 0, out = 0;
    while (in < length) {
        const uint8_t code = input[in];
        // The code counts itself, so a block occupies input[in] to input[in + code - 1]; this
        // check keeps the copy loop inside the input.
        if (code == 0 || in + code > length) return aErrPacket;
        ++in;
        for (uint8_t k = 1; k < code; ++k) {
            if (input[in] == 0) return aErrPacket;
            if (out >= capacity) return aErrOverrun;
            output[out++] = input[in++];
        }
        // The last block's implied zero marks the end of the data and is not written out.
        if (code != kMaxCode && in < length) {
            if (out >= capacity) return aErrOverrun;
            output[out++] = 0;
        }
    }
    *decoded = out;
    return aErrNone;
}
