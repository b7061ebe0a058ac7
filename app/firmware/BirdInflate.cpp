#include "BirdInflate.h"

#include <zlib.h>

#include <limits>

namespace {

constexpr size_t OUTPUT_WINDOW = 64 * 1024;
constexpr size_t MAX_STEP = std::numeric_limits<uInt>::max(); // zlib counts in uInt

size_t sMin(size_t a, size_t b)
{
    return a < b ? a : b;
}

} // namespace

int BirdInflate(BirdImage& image, const uint8_t* src, size_t len, size_t* produced)
{
    *produced = 0;
    if (len == 0 || !src) return Z_DATA_ERROR;

    z_stream zs{};
    int err = inflateInit(&zs);
    if (err != Z_OK) return err == Z_MEM_ERROR ? Z_MEM_ERROR : Z_DATA_ERROR;

    // No room at all still needs a valid output pointer, so zlib can say it wants room.
    Bytef none = 0;
    uint8_t* out = image.data() ? image.data() : &none;
    size_t left = image.capacity(); // room not yet handed to zlib
    size_t given = 0;               // room handed to zlib so far
    size_t inLeft = len;
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = 0;
    zs.next_out = out;
    zs.avail_out = 0;
    do {
        if (zs.avail_out == 0 && left > 0) {
            const size_t step = sMin(sMin(left, OUTPUT_WINDOW), MAX_STEP);
            image.Prepare(given, step);
            zs.next_out = out + given;
            zs.avail_out = static_cast<uInt>(step);
            given += step;
            left -= step;
        }
        if (zs.avail_in == 0 && inLeft > 0) {
            const size_t step = sMin(inLeft, MAX_STEP);
            zs.avail_in = static_cast<uInt>(step);
            inLeft -= step;
        }
        err = inflate(&zs, Z_NO_FLUSH);
    } while (err == Z_OK);

    *produced = given - zs.avail_out;
    const bool roomLeft = left + zs.avail_out > 0;
    inflateEnd(&zs);

    if (err == Z_STREAM_END) return Z_OK;
    if (err == Z_NEED_DICT) return Z_DATA_ERROR;
    if (err == Z_BUF_ERROR && roomLeft) // the input ran out before the stream's end
        return Z_DATA_ERROR;
    return err;
}
