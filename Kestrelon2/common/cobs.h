// Consistent Overhead Byte Stuffing: removes every zero byte from a block so that 0x00 can
// delimit frames. Standard COBS: blocks of at most 254 non-zero bytes, each led by a code
// byte giving the distance to the next (implicit) zero. No delimiter is added or expected.
#ifndef KESTRELON2_COBS_H
#define KESTRELON2_COBS_H

#include "aError.h"

#include <stddef.h>
#include <stdint.h>

// Encoded size of length input bytes at most: length + length / 254 + 1.
#define aCOBS_MAX_ENCODED(length) ((length) + (length) / 254 + 1)

// Encodes length bytes of input (may be NULL only for length 0) into output (must not be
// NULL, capacity bytes). *encoded (must not be NULL; 0 on entry) receives the size.
// aErrParam: NULL pointers; aErrOverrun: capacity too small (output contents undefined).
aErr aCobs_Encode(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                  size_t* encoded);

// Decodes length bytes of input into output (must not be NULL, capacity bytes); output may
// be the same buffer as input (decoding never writes ahead of reading). *decoded (must not
// be NULL; 0 on entry) receives the size.
// aErrParam: NULL pointers; aErrPacket: a zero byte, or a code byte pointing beyond the
// input; aErrOverrun: capacity too small.
aErr aCobs_Decode(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                  size_t* decoded);

#endif
