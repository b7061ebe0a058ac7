// Base64 codec for firmware payloads: the standard alphabet with "=" padding and no line
// breaks.
#ifndef UPDATER_BASE64_H
#define UPDATER_BASE64_H

#include <cstddef>

// Decodes `length` characters of `text`. Returns a newly allocated buffer (free() it) holding
// the decoded bytes followed by one NUL byte, and writes the byte count to *count; returns
// null (and *count = 0) when the length is not a multiple of 4, when a character lies outside
// the alphabet, or when "=" appears anywhere but in the last two places.
// text may be NULL only when length is 0; count may be NULL.
unsigned char* base64_decode(const char* text, size_t length, size_t* count);

// Encodes `length` bytes into 4 * ceil(length / 3) characters plus a NUL terminator.
// Returns a newly allocated buffer (free() it), null when out of memory, and writes the
// character count to *outLength. bytes may be NULL only when length is 0; outLength may be
// NULL.
char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength);

#endif
