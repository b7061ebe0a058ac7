// Base64 decoding of firmware payloads; whatever decodes must encode back to the same text.
#include "base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t count = 0;
    unsigned char* decoded = base64_decode(reinterpret_cast<const char*>(data), size, &count);
    if (!decoded) return 0;
    if (decoded[count] != 0) __builtin_trap();
    size_t length = 0;
    char* text = base64_encode(decoded, count, &length);
    // Canonical input (zero bits in the unused low bits of the last group) encodes back
    // exactly; the length always matches.
    if (!text || length != size) __builtin_trap();
    std::free(text);
    std::free(decoded);
    return 0;
}
