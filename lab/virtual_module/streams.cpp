// Stream control (command 93) and the samples it asks for. A subscription names a device, an
// entity class, an option and an index (0xFF: any); every --stream-ms the module sends one
// sample for each option a subscription of the session covers (all of the entity's live
// options when the option is 0xFF; one per sub-index of a sub-indexed option), unasked,
// whether or not the value changed. The system and the scratch entity stream.
#include "module.h"
#include "protocols.h"
#include "scratch_entity.h"
#include "system_entity.h"
#include "uei.h"

#include <algorithm>

namespace vm {

namespace {

constexpr size_t kKeySize = 4;

uint8_t sElement(uint32_t key, int shift)
{
    // The cast keeps the low byte after the shift. Key 0x04030CFF splits into module 4, command 3,
    // option 12 and any index.
    return uint8_t(key >> shift);
}
constexpr int kKeyModule = 24, kKeyCommand = 16, kKeyOption = 8, kKeyIndex = 0;

bool sMatches(uint8_t element, uint8_t value)
{
    // Only the first argument may be the wildcard, so the order of the arguments matters to
    // callers.
    return element == kStreamAny || element == value;
}

void sControl(Module& m, Session& s, Device& d, const Packet& p)
{
    UeiRequest r;
    if (!acceptUeiRequest(m, s, d, p, r)) return;
    auto fail = [&](uint8_t code) {
        m.log(s, d, "%s stream %u -> error %u", r.op == kOpGet ? "get" : "set", unsigned(r.option),
              unsigned(code));
        m.reply(s, d, ueiError(r, code));
    };
    if (r.op == kOpGet) {
        if (r.option == kStreamDisable) return fail(kErrMode);
        if (r.option != kStreamState) return fail(kErrInvalidOption);
        if (r.valueLength) return fail(kErrSize);
        // The answer concerns this session and this device only; subscriptions of other sessions
        // do not show.
        const bool streaming = std::any_of(s.streams.begin(), s.streams.end(),
                                           [&](const auto& e) { return e.first == d.id.address; });
        m.log(s, d, "get stream state -> %u", unsigned(streaming));
        m.reply(s, d, ueiValue(r, streaming, 1));
        return;
    }
    if (r.option != kStreamEnable && r.option != kStreamDisable) return fail(kErrInvalidOption);
    if (r.valueLength < kKeySize) return fail(kErrShortCommand);
    if (r.valueLength > kKeySize) return fail(kErrSize);
    const uint32_t key = readBigEndian(r.value, kKeySize);
    // The module byte is compared exactly, without the wildcard: a subscription has to be sent to
    // the device it names.
    if (sElement(key, kKeyModule) != d.id.address) return fail(kErrRange);
    auto& subs = s.streams;
    if (r.option == kStreamEnable) {
        // Enabling the same key again is acknowledged but stored once. Keys that differ and merely
        // overlap are both kept.
        if (std::find(subs.begin(), subs.end(), std::make_pair(d.id.address, key)) == subs.end())
            subs.emplace_back(d.id.address, key);
    } else {
        // The key of the request is the pattern: 0x0403FFFF removes a stored 0x04030C00, but
        // 0x04030C00 does not remove a stored 0x0403FFFF. Removing nothing is acknowledged as
        // well.
        subs.erase(
            std::remove_if(subs.begin(), subs.end(),
                           [&](const std::pair<uint8_t, uint32_t>& e) {
                               if (e.first != d.id.address) return false;
                               for (int shift : {kKeyCommand, kKeyOption, kKeyIndex})
                                   if (!sMatches(sElement(key, shift), sElement(e.second, shift)))
                                       return false;
                               return true;
                           }),
            subs.end());
    }
    m.log(s, d, "stream %s %08X -> ack (%zu subscriptions)",
          r.option == kStreamEnable ? "enable" : "disable", key, subs.size());
    m.reply(s, d, ueiAck(r));
}

// An option that can be streamed: its width (1, 2 or 4 bytes), its sub-indexes (0: none) and
// whether a subscription to every option of its entity includes it.
struct Streamed {
    uint8_t command;
    uint8_t option;
    uint8_t width;
    uint8_t subindexes;
    bool live;
};

std::vector<Streamed> sStreamable()
{
    std::vector<Streamed> out;
    size_t count = 0;
    const SystemOption* system = systemOptions(&count);
    for (size_t i = 0; i < count; ++i) {
        const SystemOption& o = system[i];
        // A sample carries a single number, so options without a getter, byte arrays and calls are
        // left out.
        if (!o.get || o.kind == ValueKind::Bytes || o.kind == ValueKind::Call) continue;
        // Every kind other than U8 that gets this far is sent as 4 bytes. An option that is not
        // live is still listed, since a subscription may name it directly.
        out.push_back({kCmdSystem, o.code, uint8_t(o.kind == ValueKind::U8 ? 1 : 4),
                       uint8_t(o.subindexed ? kSystemSubindexes : 0), o.live});
    }
    const ScratchOption* scratch = scratchOptions(&count);
    for (size_t i = 0; i < count; ++i) {
        const ScratchOption& o = scratch[i];
        if (o.width == 0) continue;
        out.push_back(
            {kCmdScratch, o.code, o.width, uint8_t(o.subindexed ? kScratchSubindexes : 0), true});
    }
    return out;
}

uint8_t sKind(const Streamed& v)
{
    // The sample kind tells the receiver the width and whether a sub-index byte precedes the time
    // stamp, so it has to agree with what sSample appends.
    if (v.subindexes)
        return v.width == 1   ? kSampleSubindexByte
               : v.width == 2 ? kSampleSubindexShort
                              : kSampleSubindexInt;
    return v.width == 1 ? kSampleByte : v.width == 2 ? kSampleShort : kSampleInt;
}

void sSample(Module& m, Session& s, Device& d, const Streamed& v, uint8_t sub, uint64_t now)
{
    uint32_t value = 0;
    // Scratch values can always be read; a system value that cannot be read now gives no sample at
    // all.
    if (v.command == kCmdScratch)
        value = scratchValue(d, v.option, sub);
    else if (!systemValue(m, s, d, v.option, sub, &value))
        return;
    // The clock counts milliseconds, so a sample 1.5 s after the start is stamped 1500000.
    const uint64_t stamp = (now - m.startMs()) * 1000; // microseconds since the module started
    std::vector<uint8_t> data = {v.command, v.option, uint8_t(0 | kSpecStream), sKind(v)};
    if (v.subindexes) data.push_back(sub);
    // Time stamp and value go out with the highest byte first. A u32 sample without a sub-index
    // takes 17 bytes: 4 of header, 8 of stamp, 4 of value and the sequence byte.
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(uint8_t(stamp >> shift));
    for (int shift = 8 * (v.width - 1); shift >= 0; shift -= 8)
        data.push_back(uint8_t(value >> shift));
    data.push_back(0); // the sequence byte of a sample
    Packet p;
    p.address = d.id.address;
    p.data = std::move(data);
    m.send(s, p, false);
}

void sSamples(Module& m, Session& s, uint64_t now)
{
    // Built at the first call and shared by all sessions. It must not change afterwards, because
    // covered holds pointers into it.
    static const std::vector<Streamed> streamable = sStreamable();
    for (Device& d : m.devices()) {
        if (m.deviceAt(s, d.id.address) != &d) continue; // a bus device while not routed
        std::vector<const Streamed*> covered;
        for (const Streamed& v : streamable) {
            for (const auto& [address, key] : s.streams) {
                const uint8_t option = sElement(key, kKeyOption);
                // The index is matched against 0, the only one entities have. With option 0xFF the
                // live flag decides; a named option is sampled whether live or not.
                if (address == d.id.address && sMatches(sElement(key, kKeyCommand), v.command) &&
                    sMatches(sElement(key, kKeyIndex), 0) &&
                    (option == kStreamAny ? v.live : option == v.option)) {
                    covered.push_back(&v);
                    // One match is enough: an option covered by several overlapping subscriptions
                    // is still sampled once per period.
                    break;
                }
            }
        }
        // An option without sub-indexes has a count of 0, which the maximum raises to 1 so that it
        // is sampled once, with sub-index 0.
        for (const Streamed* v : covered)
            for (uint8_t sub = 0; sub < std::max<uint8_t>(v->subindexes, 1); ++sub)
                sSample(m, s, d, *v, sub, now);
    }
}

} // namespace

void installStreams(Module& m)
{
    m.addHandler(kCmdStream,
                 [&m](Session& s, Device& d, const Packet& p) { sControl(m, s, d, p); });
    // Returns the milliseconds until this session next needs a sample, or a full period when it
    // has no subscriptions.
    m.addTicker([&m](Session& s, uint64_t now) -> uint64_t {
        const uint64_t period = m.options().streamMs;
        if (s.streams.empty()) {
            // Zero marks the timer as not running, so a later subscription starts a fresh period
            // instead of finding an old time long past.
            s.nextSample = 0;
            return period;
        }
        // The first sample comes one full period after the ticker first sees a subscription: at
        // 5000 with a period of 100 it is due at 5100.
        if (s.nextSample == 0) s.nextSample = now + period;
        if (now >= s.nextSample) {
            sSamples(m, s, now);
            // Counted from now, not from the time it was due: a sample sent late at 5130 puts the
            // next at 5230, so a stall is not followed by a burst.
            s.nextSample = now + period;
        }
        return s.nextSample - now;
    });
}

} // namespace vm
