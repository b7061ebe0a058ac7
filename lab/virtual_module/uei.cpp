/*
 * Turns packet bytes into a UeiRequest and requests into reply bytes. acceptUeiRequest comes
 * first: it fills the request and answers or drops what an entity should not see. The builders
 * only return data that echoes command, option and index; sending it is left to the caller.
 * receiveChunk is the counterpart of ueiChunks for incoming arrays and keeps its progress in
 * s.partialSets between packets.
 */
#include "uei.h"

#include <algorithm>

namespace vm {

// Decided by exclusion: a command missing from the list, such as 3 or 200, counts as UEI.
bool isUeiCommand(uint8_t command)
{
    return std::find(std::begin(kNotUeiCommands), std::end(kNotUeiCommands), command) ==
           std::end(kNotUeiCommands);
}

bool acceptUeiRequest(Module& m, Session& s, Device& d, const Packet& p, UeiRequest& r)
{
    if (p.data.size() < kUeiHeader) {
        // With 0 or 1 bytes there is no option to echo in an error reply, so such a packet is
        // dropped without an answer.
        if (p.data.size() == 2) {
            r.command = p.data[kUeiCommand];
            r.option = p.data[kUeiOption] & kOptionMask;
            r.op = p.data[kUeiOption] & kOpMask;
            m.log(s, d, "command %u: 2 bytes -> error %u", unsigned(r.command),
                  unsigned(kErrShortCommand));
            m.reply(s, d, ueiError(r, kErrShortCommand));
        }
        return false;
    }
    r.command = p.data[kUeiCommand];
    r.option = p.data[kUeiOption] & kOptionMask;
    r.op = p.data[kUeiOption] & kOpMask;
    r.index = p.data[kUeiSpecifier] & kIndexMask;
    // Points into the packet's data, so the request must not be used once p is gone.
    r.value = p.data.data() + kUeiHeader;
    r.valueLength = p.data.size() - kUeiHeader;
    const uint8_t flags = p.data[kUeiSpecifier] & ~kIndexMask;
    if (r.op != kOpGet && r.op != kOpSet) {
        m.log(s, d, "command %u option %u: a reply, not a request (ignored)", unsigned(r.command),
              unsigned(r.option));
        return false;
    }
    uint8_t error = 0;
    // The flags must equal the request flag alone: specifier 0x20 passes, 0x00 and 0x60 give
    // kErrPacket.
    if (flags != kSpecRequest)
        error = kErrPacket;
    else if (r.index != 0)
        error = kErrIndexRange;
    if (error) {
        m.log(s, d, "%s %u/%u.%u specifier 0x%02X -> error %u", r.op == kOpGet ? "get" : "set",
              unsigned(r.command), unsigned(r.option), unsigned(r.index),
              unsigned(p.data[kUeiSpecifier]), unsigned(error));
        m.reply(s, d, ueiError(r, error));
        return false;
    }
    return true;
}

static std::vector<uint8_t> sHeader(const UeiRequest& r, uint8_t option, uint8_t index)
{
    return {r.command, option, index};
}

std::vector<uint8_t> ueiValue(const UeiRequest& r, uint32_t value, size_t width)
{
    std::vector<uint8_t> out = sHeader(r, r.option, r.index);
    // Highest byte first: 5000000 with width 4 becomes 00 4C 4B 40.
    for (size_t i = width; i-- > 0;) out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

std::vector<uint8_t> ueiAck(const UeiRequest& r)
{
    return sHeader(r, uint8_t(r.option | kOpAck), r.index);
}

// The option byte of an error is the one the host awaits: the bare option after a get, the
// acknowledgement's after a set.
std::vector<uint8_t> ueiError(const UeiRequest& r, uint8_t code)
{
    const uint8_t option = r.op == kOpSet ? uint8_t(r.option | kOpAck) : r.option;
    std::vector<uint8_t> out = sHeader(r, option, uint8_t(r.index | kSpecError));
    out.push_back(code);
    return out;
}

std::vector<std::vector<uint8_t>> ueiChunks(const UeiRequest& r, const std::vector<uint8_t>& bytes)
{
    std::vector<std::vector<uint8_t>> chunks;
    size_t done = 0;
    uint8_t number = 0;
    // The body runs once even for an empty array. 50 bytes give payloads of 24, 24 and 2 with
    // sequence bytes 0x80, 0x81 and 0x02.
    do {
        const size_t n = std::min(kChunkPayload, bytes.size() - done);
        std::vector<uint8_t> chunk = sHeader(r, r.option, r.index);
        chunk.insert(chunk.end(), bytes.begin() + long(done), bytes.begin() + long(done + n));
        done += n;
        chunk.push_back(uint8_t((done < bytes.size() ? kSeqMore : 0) | (number & kSeqMask)));
        chunks.push_back(std::move(chunk));
        ++number;
    } while (done < bytes.size());
    return chunks;
}

uint32_t readBigEndian(const uint8_t* bytes, size_t width)
{
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | bytes[i];
    return v;
}

Chunk receiveChunk(Session& s, const Device& d, const UeiRequest& r, std::vector<uint8_t>* bytes,
                   uint8_t* error, size_t limit)
{
    // Address, command and option fill separate bytes: device 2, command 3, option 32 gives
    // 0x020320.
    const uint32_t key = uint32_t(d.id.address) << 16 | uint32_t(r.command) << 8 | r.option;
    if (r.valueLength == 0) { // no sequence byte: not a chunk
        s.partialSets.erase(key);
        bytes->clear();
        *error = kErrShortCommand;
        return Chunk::Done;
    }
    const uint8_t sequence = r.value[r.valueLength - 1];
    const uint8_t number = sequence & kSeqMask;
    // Looked up before the next line creates the entry, or a first chunk would look like a
    // continued one.
    const bool fresh = s.partialSets.find(key) == s.partialSets.end();
    Session::PartialSet& set = s.partialSets[key];
    // Chunk 0 starts a transfer, unless the numbers have wrapped after chunk 127.
    if (number == 0 && (fresh || set.nextChunk != 0)) {
        set = Session::PartialSet();
    } else if (fresh || number != set.nextChunk) {
        // The error is kept, not answered at once: later chunks are swallowed and the set fails at
        // its last one, unless a new chunk 0 starts over.
        set.error = kErrPacket;
    }
    if (!set.error) {
        // Leaves out the sequence byte at the end. After an error nothing more is added, so a
        // transfer over the limit stops growing.
        set.bytes.insert(set.bytes.end(), r.value, r.value + r.valueLength - 1);
        if (set.bytes.size() > limit) set.error = kErrSize;
    }
    set.nextChunk = uint8_t((number + 1) & kSeqMask);
    if (sequence & kSeqMore) return Chunk::More;
    *bytes = std::move(set.bytes);
    *error = set.error;
    // set refers to this entry, so its bytes and error are taken out first.
    s.partialSets.erase(key);
    return Chunk::Done;
}

} // namespace vm
