// UEI replies as a module may send them: values of every width, acknowledgements, error
// replies, stream samples and byte-array chunks, through the entity calls that read them.
// The first bytes pick the call, its option and a length; the rest makes the replies: for
// each request, a control byte (bit 6: a stream sample of the option first; bit 7 of the
// flags byte: error replies) and the packets (fuzzpeer::appendPackets), then an error reply
// that ends the exchange. Chunks of a byte-array get carry their expected sequence number
// unless flag bit 4 is set.
#include "Entity.h"
#include "FuzzPeer.h"

#include <cstdlib>
#include <vector>

namespace {

using fuzzpeer::Bytes;
using fuzzpeer::Script;
// The entity with the truncating get that its subclasses use.
struct Entity : Veltrane::Kestrelon::EntityClass {
    using EntityClass::getUEIBytesTruncated;
};

constexpr uint8_t kCommand = 5;
constexpr uint8_t kIndex = 2;
constexpr size_t kChunksMax = 64; // chunks answered to one byte-array get

enum Call : uint8_t {
    kGet8,
    kGet16,
    kGet32,
    kGet8Sub,
    kSet32,
    kCall,
    kGetBytes,
    kGetBytesTruncated,
    kSetBytes,
    kCalls
};

std::vector<Bytes> sAnswer(Script& s, const Bytes& request, Call call)
{
    if (request.size() < 3) return {};
    const uint8_t optionByte = request[1];
    const bool set = (optionByte & 0xC0) == 0x80;
    // A byte-array set is answered after its last chunk only.
    if (call == kSetBytes && set && (request.back() & 0x80)) return {};
    const uint8_t option = set ? uint8_t(optionByte | 0xC0) : uint8_t(optionByte & 0x3F);
    const uint8_t index = request[2] & 0x1F;
    std::vector<Bytes> out;
    const uint8_t control = s.byte();
    const uint8_t flags = s.byte();
    if (control & 0x40)
        fuzzpeer::appendPackets(s, {request[0], option, uint8_t(index | 0x40)}, 1, &out);
    const Bytes header = {request[0], option, uint8_t(index | (flags & 0x80))};
    if (call == kGetBytes || call == kGetBytesTruncated) {
        for (uint8_t sequence = 0; sequence < kChunksMax && !s.empty(); ++sequence) {
            Bytes chunk = header;
            const Bytes body = s.take(size_t(s.byte()) % (fuzzpeer::kDataMax - header.size() + 1));
            chunk.insert(chunk.end(), body.begin(), body.end());
            if (!(flags & 0x10) && chunk.size() > header.size())
                chunk.back() = uint8_t((chunk.back() & 0x80) | (sequence & 0x7F));
            out.push_back(chunk);
            if (chunk.size() > header.size() && !(chunk.back() & 0x80)) break;
        }
    } else {
        fuzzpeer::appendPackets(s, header, 1 + (control & 3), &out);
    }
    out.push_back({request[0], option, uint8_t(index | 0x80), uint8_t(aErrIO)});
    return out;
}

void sCheck(aErr e)
{
    if (int(e) < 0 || int(e) > int(aErrLast)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const Call call = Call(data[0] % kCalls);
    const uint8_t option = data[1] & 0x3F;
    const size_t length = size_t(data[2]) * 4 + 1;
    Script script(data + 3, size - 3);
    fuzzpeer::Session session([&](const Bytes& request) { return sAnswer(script, request, call); });

    Entity entity;
    entity.init(&fuzzpeer::Peer::get().module(), kCommand, kIndex);
    std::vector<uint8_t> buffer(length, 0xA5);
    size_t received = 0;
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    switch (call) {
    case kGet8:
        sCheck(entity.getUEI8(option, &v8));
        break;
    case kGet16:
        sCheck(entity.getUEI16(option, &v16));
        break;
    case kGet32:
        sCheck(entity.getUEI32(option, &v32));
        break;
    case kGet8Sub:
        sCheck(entity.getUEI8(option, 3, &v8));
        break;
    case kSet32:
        sCheck(entity.setUEI32(option, 0x01020304));
        break;
    case kCall:
        sCheck(entity.callUEI(option));
        break;
    case kGetBytes:
    case kGetBytesTruncated: {
        const aErr e = call == kGetBytes
                           ? entity.getUEIBytes(option, buffer.data(), length, &received)
                           : entity.getUEIBytesTruncated(option, buffer.data(), length, &received);
        sCheck(e);
        if (received > length) std::abort();
        break;
    }
    default:
        sCheck(entity.setUEIBytes(option, buffer.data(), length));
        break;
    }
    return 0;
}
