// Patches made to a loaded image before transfer: a device's serial number in a generic
// image, and the unscrambling of recovery images.
#include "BirdFile.h"

#include "Log.h"

#include <cstdio>

namespace {

constexpr size_t SERIAL_SIZE = 4;      // little-endian u32 at the serial-number address
constexpr size_t DESCRIPTOR_CHARS = 8; // "%08X" characters
constexpr size_t DESCRIPTOR_SIZE = 16; // eight 16-bit characters
// Four 32-bit key words make 16 bytes, which repeat along the payload.
constexpr size_t KEY_STREAM_SIZE = 16;

} // namespace

// Both offsets are addresses in the device's address space, not positions in the file, so each is
// matched against the address range of every firmware block.
bool BirdFile::ReplaceSerialNumber(uint32_t serial)
{
    char text[DESCRIPTOR_CHARS + 1];
    std::snprintf(text, sizeof text, "%08X", serial);

    bool result = false;
    for (BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || b.length < BLOCK_ADDRESS_SIZE) continue;
        uint8_t* payload = b.data + BLOCK_ADDRESS_SIZE;
        // 64-bit so an address near the top of the 32-bit space cannot wrap.
        const uint64_t start = b.address;
        // The address field is part of length but not of the payload: address 0x1000 and length
        // 0x104 cover 0x1000 up to, not including, 0x1100.
        const uint64_t end = start + b.length - BLOCK_ADDRESS_SIZE;

        if (serialNumberOffset != 0) {
            const uint64_t at = serialNumberOffset;
            // The whole field must lie inside this block; start <= at also keeps the unsigned at -
            // start from wrapping.
            if (start <= at && at + SERIAL_SIZE <= end) {
                uint8_t* p = payload + (at - start);
                const uint32_t old =
                    static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         old, serial);
                // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
                for (size_t k = 0; k < SERIAL_SIZE; ++k)
                    p[k] = static_cast<uint8_t>(serial >> (8 * k));
            }
            result = true;
        }
        if (descriptorOffset != 0) {
            const uint64_t at = descriptorOffset;
            if (start <= at && at + DESCRIPTOR_SIZE <= end) {
                uint8_t* p = payload + (at - start);
                // Only the low byte of each 16-bit character is written; the odd bytes keep what
                // the image holds.
                for (size_t k = 0; k < DESCRIPTOR_CHARS; ++k)
                    p[2 * k] = static_cast<uint8_t>(text[k]);
                result = true;
            }
        }
    }
    return result;
}

// Decodes in place, so it must run once per loaded image: a second pass would take plain bytes for
// scrambled ones.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key)
{
    if (!key) return false;
    uint8_t stream[KEY_STREAM_SIZE];
    for (size_t w = 0; w < 4; ++w)
        for (size_t k = 0; k < 4; ++k)
            stream[4 * w + k] = static_cast<uint8_t>(key[w] >> (24 - 8 * k));

    for (BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || b.length < BLOCK_ADDRESS_SIZE) continue;
        uint8_t* payload = b.data + BLOCK_ADDRESS_SIZE;
        const size_t n = b.length - BLOCK_ADDRESS_SIZE;
        // The chain restarts in each block, so blocks decode independently of their order.
        uint8_t prev = 0;
        for (size_t j = 0; j < n; ++j) {
            // Each byte also depends on the plain byte before it: 50 61 with stream bytes 10 20
            // decodes to 40 01 (hex).
            const uint8_t plain =
                static_cast<uint8_t>(payload[j] ^ stream[j % KEY_STREAM_SIZE] ^ prev);
            payload[j] = plain;
            prev = plain;
        }
    }
    return true;
}
