// Replies to store-slot and factory-data requests as a module may send them: capacities,
// sizes, handles, read chunks, write sums, close codes, factory blocks and end replies, and
// their error forms, through the Link calls that read them. The first bytes pick the call,
// the store, slot or block and a length; the rest makes the replies: for each request a
// control byte (bit 7: error replies) and the packets (fuzzpeer::appendPackets) after the
// header the reply filter matches on, then an error reply that ends the exchange.
#include "FuzzPeer.h"

#include <cstdlib>
#include <vector>

namespace {

using fuzzpeer::Bytes;
using fuzzpeer::Script;

constexpr uint8_t kSlotCommand = 4;
constexpr uint8_t kFactoryCommand = 94;
constexpr uint8_t kFirstHandleOp = 5;
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kFactoryEnd = 0x20;
constexpr uint8_t kFactoryBlockMask = 0x0F;

enum Call : uint8_t { kCapacity, kSize, kLoad, kUnload, kGetFactory, kSetFactory, kCalls };

std::vector<Bytes> sAnswer(Script& s, const Bytes& request)
{
    if (request.size() < 2) return {};
    const uint8_t control = s.byte();
    const uint8_t error = control & kErrorBit;
    Bytes header;
    if (request[0] == kSlotCommand && request.size() >= 3) {
        const uint8_t op = request[1];
        const size_t keep = op >= kFirstHandleOp ? 3 : 4; // op and handle, or store and slot
        header.assign(request.begin(), request.begin() + std::min(keep, request.size()));
        header[1] = uint8_t(op | error);
    } else if (request[0] == kFactoryCommand) {
        // The end of a transfer is answered without a block.
        const uint8_t block =
            (request[1] & kFactoryEnd) ? 0 : uint8_t(request[1] & kFactoryBlockMask);
        header = {kFactoryCommand, uint8_t(block | error)};
    } else {
        return {};
    }
    std::vector<Bytes> out;
    fuzzpeer::appendPackets(s, header, 1 + (control & 3), &out);
    Bytes last = header;
    last[1] |= kErrorBit;
    last.push_back(uint8_t(aErrIO));
    out.push_back(last);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const Call call = Call(data[0] % kCalls);
    const uint8_t which = data[1];
    const size_t length = size_t(data[2]) * 3;
    Script script(data + 3, size - 3);
    fuzzpeer::Session session([&](const Bytes& request) { return sAnswer(script, request); });

    Veltrane::Kestrelon::Link& link = fuzzpeer::Peer::get().link();
    const uint8_t module = fuzzpeer::kAddress;
    std::vector<uint8_t> buffer(length + 1, 0x5A);
    size_t n = 0;
    aErr e = aErrNone;
    switch (call) {
    case kCapacity:
        e = link.storeSlotCapacity(module, which >> 4, which & 0x0F, &n);
        if (e != aErrNone && n != 0) std::abort();
        break;
    case kSize:
        e = link.storeSlotSize(module, which >> 4, which & 0x0F, &n);
        if (e != aErrNone && n != 0) std::abort();
        break;
    case kLoad:
        e = link.loadStoreSlot(module, which >> 4, which & 0x0F, buffer.data(), length);
        break;
    case kUnload:
        e = link.unloadStoreSlot(module, which >> 4, which & 0x0F, buffer.data(), length, &n);
        if (n > length) std::abort();
        break;
    case kGetFactory:
        e = link.getFactoryData(module, which & kFactoryBlockMask, buffer.data(), length, &n);
        if (n > length || (e != aErrNone && n != 0)) std::abort();
        break;
    default:
        e = link.setFactoryData(module, which & kFactoryBlockMask, buffer.data(), length);
        break;
    }
    if (int(e) < 0 || int(e) > int(aErrLast)) std::abort();
    if (buffer[length] != 0x5A) std::abort(); // nothing written past the room given
    return 0;
}
