// Sector arithmetic of the LPC17xx flash and the timing rules of the ISP client.
#include "NXPSerial.h"

#include "Log.h"
#include "unix_streamserial.h"

namespace {

constexpr uint32_t kSmallSector = 4096;
constexpr uint32_t kLargeSector = 32768;
// Sixteen sectors of 4096 bytes end exactly at 0x10000, so the small and large runs meet without a
// gap. Changing one of these constants means changing the others.
constexpr uint32_t kLargeStart = 0x10000;
constexpr uint32_t kFirstLarge = 16;
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr int kFallbackIndex = 2; // 9600 baud, for a request above the fastest rate

// Sector 29, for example, starts at 0x10000 + 13 * 0x8000 = 0x78000 and ends at 0x80000, which is
// FLASH_END.
constexpr NXPSector sSector(uint32_t n)
{
    return n < kFirstLarge
               ? NXPSector{n * kSmallSector, kSmallSector, n}
               : NXPSector{kLargeStart + (n - kFirstLarge) * kLargeSector, kLargeSector, n};
}

} // namespace

const NXPSector NXP_LPC17XX_sectors[31] = {sSector(0),
                                           sSector(1),
                                           sSector(2),
                                           sSector(3),
                                           sSector(4),
                                           sSector(5),
                                           sSector(6),
                                           sSector(7),
                                           sSector(8),
                                           sSector(9),
                                           sSector(10),
                                           sSector(11),
                                           sSector(12),
                                           sSector(13),
                                           sSector(14),
                                           sSector(15),
                                           sSector(16),
                                           sSector(17),
                                           sSector(18),
                                           sSector(19),
                                           sSector(20),
                                           sSector(21),
                                           sSector(22),
                                           sSector(23),
                                           sSector(24),
                                           sSector(25),
                                           sSector(26),
                                           sSector(27),
                                           sSector(28),
                                           sSector(29),
                                           {0xFFFFFFFFu, 0, NXPSerialClass::NO_SECTOR}};

uint32_t NXPSerialClass::CopyLength(uint32_t n)
{
    // The sizes must stay in ascending order, since the first one that is large enough wins: 256
    // gives 256, 257 gives 512, and 0 also gives 256.
    for (uint32_t size : kCopySizes)
        if (n <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", n);
    return n;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address)
{
    for (const NXPSector& s : NXP_LPC17XX_sectors) {
        if (s.size == 0) break;
        // Comparing the offset rather than start + size avoids overflow near the top of the
        // address range. Address 0x18004 is 0x8004 into sector 16, too far, and 4 into sector 17,
        // which is returned.
        if (s.start <= address && address - s.start < s.size) return s.number;
    }
    return NO_SECTOR;
}

int NXPSerialClass::BaudIndexFor(uint32_t requested)
{
    // The first rate in table order that reaches the request is taken, so a request of 0 gives
    // index 0.
    for (int i = 0; i < aSERIAL_BAUD_INDEX_COUNT; ++i)
        if (aStream_SerialBaudForIndex(i) >= requested) return i;
    return kFallbackIndex;
}

uint32_t NXPSerialClass::ReplyWaitMs(size_t n, uint32_t rate)
{
    // The numerator equals (n + 2) * 9000, and the + 1 makes up for the truncating division. For
    // 14 bytes at 9600 that is 144000 / 9600 + 1 = 16, and 36 ms with the extra wait. Rate 0 is
    // split off to avoid dividing by zero.
    const uint32_t line = rate == 0 ? 1 : uint32_t((n * 9000 + 18000) / rate + 1);
    return line + REPLY_WAIT_EXTRA_MS;
}
