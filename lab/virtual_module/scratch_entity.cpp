/*
 * Answers gets and sets of the scratch options from values kept in each Device.
 * installScratchEntity registers sRequest, which finds the option in kOptions, checks the length
 * and then reads or stores. Only values that were set are stored; scratchValue works out the
 * initial one otherwise, and the stream samples read through it too.
 */
#include "scratch_entity.h"

#include "protocols.h"
#include "uei.h"

namespace vm {

namespace {

constexpr uint8_t kBytesOption = 4;

const ScratchOption kOptions[] = {
    {1, 1, false}, {2, 2, false}, {3, 4, false}, {kBytesOption, 0, false},
    {5, 1, true},  {6, 2, true},  {7, 4, true},
};

uint32_t sInitial(uint8_t width, uint8_t sub)
{
    // The sub-index is added so that neighbours differ: option 6, sub-index 3 starts as 0x1237.
    return (width == 1 ? 0x12u : width == 2 ? 0x1234u : 0x12345678u) + sub;
}

uint16_t sKey(uint8_t option, uint8_t sub)
{
    // Option 6, sub-index 3 becomes key 0x0603; options without sub-indexes use 0.
    return uint16_t(option << 8 | sub);
}

void sRequest(Module& m, Session& s, Device& d, const Packet& p)
{
    UeiRequest r;
    if (!acceptUeiRequest(m, s, d, p, r)) return;
    const bool get = r.op == kOpGet;
    auto fail = [&](uint8_t code) {
        m.log(s, d, "%s scratch %u -> error %u", get ? "get" : "set", unsigned(r.option),
              unsigned(code));
        m.reply(s, d, ueiError(r, code));
    };
    const ScratchOption* o = findScratchOption(r.option);
    if (!o) return fail(kErrInvalidOption);
    if (o->width == 0) {
        if (get) {
            if (r.valueLength) return fail(kErrSize);
            m.log(s, d, "get scratch %u -> %zu bytes", unsigned(r.option), d.scratchBytes.size());
            for (const auto& chunk : ueiChunks(r, d.scratchBytes)) m.reply(s, d, chunk);
            return;
        }
        std::vector<uint8_t> bytes;
        uint8_t error = 0;
        // More means the array is still incomplete, so nothing is answered here. The bytes gather
        // outside scratchBytes, which a failed transfer therefore leaves as it was.
        if (receiveChunk(s, d, r, &bytes, &error) == Chunk::More) return;
        if (error) return fail(error);
        m.log(s, d, "set scratch %u = %zu bytes -> ack", unsigned(r.option), bytes.size());
        d.scratchBytes = std::move(bytes);
        m.reply(s, d, ueiAck(r));
        return;
    }
    const size_t head = o->subindexed ? 1 : 0;
    // A set of option 6 needs 3 bytes, the sub-index and a u16; a get needs only the sub-index.
    const size_t expected = head + (get ? 0 : o->width);
    if (r.valueLength < expected) return fail(kErrShortCommand);
    if (r.valueLength > expected) return fail(kErrSize);
    const uint8_t sub = o->subindexed ? r.value[0] : 0;
    if (sub >= kScratchSubindexes) return fail(kErrIndexRange);
    if (get) {
        const uint32_t v = scratchValue(d, r.option, sub);
        m.log(s, d, "get scratch %u sub-index %u -> 0x%X", unsigned(r.option), unsigned(sub), v);
        m.reply(s, d, ueiValue(r, v, o->width));
        return;
    }
    const uint32_t v = readBigEndian(r.value + head, o->width);
    d.scratch[sKey(r.option, sub)] = v;
    m.log(s, d, "set scratch %u sub-index %u = 0x%X -> ack", unsigned(r.option), unsigned(sub), v);
    m.reply(s, d, ueiAck(r));
}

} // namespace

const ScratchOption* scratchOptions(size_t* count)
{
    *count = sizeof kOptions / sizeof kOptions[0];
    return kOptions;
}

const ScratchOption* findScratchOption(uint8_t code)
{
    for (const ScratchOption& o : kOptions)
        if (o.code == code) return &o;
    return nullptr;
}

uint32_t scratchValue(const Device& d, uint8_t option, uint8_t sub)
{
    // A lookup with find, not operator[], leaves the map unchanged, so an unset option keeps its
    // computed value.
    const auto it = d.scratch.find(sKey(option, sub));
    if (it != d.scratch.end()) return it->second;
    const ScratchOption* o = findScratchOption(option);
    return o ? sInitial(o->width, sub) : 0;
}

void installScratchEntity(Module& m)
{
    m.addHandler(kCmdScratch,
                 [&m](Session& s, Device& d, const Packet& p) { sRequest(m, s, d, p); });
}

} // namespace vm
