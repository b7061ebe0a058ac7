// Serial link input: arbitrary bytes through the COBS decoder and the packetized stream.
// Every packet the stream delivers must be a whole, well-formed wire form.
#include "aStream_CobsEncoding.h"
#include "cobs.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

aErr sGet(uint8_t* byte, void* ref)
{
    Input* in = static_cast<Input*>(ref);
    if (in->pos >= in->size) return aErrNotReady;
    *byte = in->data[in->pos++];
    return aErrNone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t out[512];
    size_t n = 0;
    if (size <= sizeof out && aCobs_Decode(data, size, out, sizeof out, &n) == aErrNone && n > size)
        abort(); // decoding never grows the data

    Input in{data, size, 0};
    aStreamRef s = nullptr;
    if (aStream_CreateCobsEncoding(sGet, nullptr, nullptr, nullptr, &in, &s) != aErrNone) return 0;
    // Delivered bytes form packets: address, length (at most 28), then that many bytes.
    size_t expect = 0, seen = 0;
    for (size_t guard = 0; guard < 4 * size + 64; ++guard) {
        uint8_t b = 0;
        const aErr e = aStream_Read(s, &b, 1);
        if (e == aErrNotReady && in.pos >= in.size) break;
        if (e != aErrNone) continue;
        if (seen == 1) {
            if (b > 28) abort();
            expect = size_t(b) + 2;
        }
        ++seen;
        if (seen >= 2 && seen == expect) seen = 0;
    }
    if (seen != 0) abort(); // a packet was cut short
    aStream_Destroy(&s);
    return 0;
}
