// The virtual module's flash and the image a firmware file should leave in it: both as
// segments by address, adjacent ones merged, so that the two compare byte for byte.
#ifndef TESTS_E2E_FLASHIMAGE_H
#define TESTS_E2E_FLASHIMAGE_H

#include "BirdFile.h"
#include "VirtualModule.h"

#include <cstdint>
#include <map>
#include <string>

using FlashSegments = std::map<uint32_t, std::string>;

inline void addSegment(FlashSegments& segments, uint32_t address, std::string bytes)
{
    for (auto& s : segments) {
        if (s.first + s.second.size() == address) {
            s.second += bytes;
            return;
        }
    }
    segments[address] = std::move(bytes);
}

// The module's flash file as segments; none when it cannot be read.
inline FlashSegments readFlash(const std::string& path)
{
    std::vector<testsupport::FlashSegment> file;
    FlashSegments segments;
    if (!testsupport::readFlashImage(path, &file)) return segments;
    for (const auto& s : file)
        addSegment(segments, s.address, std::string(s.bytes.begin(), s.bytes.end()));
    return segments;
}

// The firmware blocks of a file (with the serial number written in first when
// patchSerial is not 0) as the device should hold them.
inline FlashSegments firmwareImage(const std::string& birdPath, uint32_t patchSerial = 0)
{
    BirdFile bird(birdPath);
    if (patchSerial != 0) bird.ReplaceSerialNumber(patchSerial);
    FlashSegments segments;
    for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE))
        addSegment(segments, b.address,
                   std::string(reinterpret_cast<const char*>(b.data) + 4, b.length - 4));
    return segments;
}

#endif
