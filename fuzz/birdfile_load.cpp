// Fuzzes the BIRD reader. The first byte picks how the rest is fed in:
//   0: a zlib stream as it follows the file header (decompression, then the scan)
//   1: a bare image, stored uncompressed in a zlib stream (the scan and every query/patch)
//   2: a whole file on disk (header test and Load)
#include "BirdFile.h"
#include "FuzzScratch.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void sExercise(BirdFile& f)
{
    f.FindSerialNumberOffsets();
    for (int type = 0; type < 32; ++type) f.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(type));
    f.GetBuild();
    f.GetVersion();
    f.ValidateSerialNumber(f.GetSerialNumber());
    f.ValidateModel("");
    f.ValidateModel("KX-HUB4");
    f.ReplaceSerialNumber(0x40F5849A);
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
    f.DecodeFirmwareBlocks(key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    ++data;
    --size;

    BirdFile f;
    if (mode == 0) {
        if (f.DecompressData(data, size)) f.ScanBlocks(f.image.data(), f.imageSize);
    } else if (mode == 1) {
        uLongf room = compressBound(size);
        std::vector<uint8_t> stream(room);
        if (compress2(stream.data(), &room, data, size, 0) != Z_OK) return 0;
        if (f.DecompressData(stream.data(), room)) f.ScanBlocks(f.image.data(), f.imageSize);
    } else {
        const char* path = fuzzscratch::Write(data, size);
        if (!path) return 0;
        BirdFile::VerifyFile(path);
        f.path = path;
        f.Load();
    }
    sExercise(f);
    BirdFile moved(std::move(f));
    sExercise(moved);
    return 0;
}
