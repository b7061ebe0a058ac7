// Store slots (cmdSLOT): the capacity and size of a slot, and transfers into and out of a
// slot through a handle the module opens for them. Every transfer that opened a slot
// closes it again, whatever happened in between.
#include "internal/LinkImpl.h"

#include <algorithm>
#include <string.h>

namespace Veltrane {
namespace Kestrelon {

namespace {

// Operation byte (data byte 1). Operations 1 to 4 name a store and slot, 6 to 8 a handle.
enum : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};
constexpr uint8_t kFirstHandleOp = 5;
constexpr uint8_t kSlotErrorBit = 0x80; // added to the operation byte of an error reply

// Data layout of slot requests and replies.
constexpr size_t kOpAt = 1;
constexpr size_t kStoreAt = 2;
constexpr size_t kSlotAt = 3;
constexpr size_t kHandleAt = 2;
constexpr size_t kSlotReplyAt = 4;   // capacity or size (16-bit big-endian), open's handle,
                                     // the error code of operations 1 to 4
constexpr size_t kHandleReplyAt = 3; // read data, the write's sum, close's code, the error
                                     // code of operations 6 to 8
constexpr uint8_t kValueReplyLength = 6;
constexpr uint8_t kOpenReplyLength = 5;
constexpr uint8_t kHandleReplyLength = 4; // write and close replies
constexpr size_t kSlotChunk = 25;         // data bytes per read or write

constexpr uint64_t kSlotReplyMs = 1000;
constexpr uint64_t kSlotOpenMs = 3000;

// One slot request; the reference of sSlotFilter.
struct SlotRequest {
    uint8_t op;
    uint8_t target; // store (operations 1 to 4) or handle (6 to 8)
    uint8_t slot;   // operations 1 to 4 only
};

bool sIsHandleOp(uint8_t op)
{
    return op >= kFirstHandleOp;
}

// sSlotFilter: a reply to the request in the reference: the same operation, with or
// without the error bit, for the same store and slot, or the same handle. A handle reply
// of 3 bytes (a read past the end of the data) passes, for the read to refuse.
bool sSlotFilter(const aPacket* packet, void* reference)
{
    const SlotRequest* request = static_cast<const SlotRequest*>(reference);
    const uint8_t* d = packet->data;
    if (packet->dataSize <= kHandleAt || d[0] != cmdSLOT) return false;
    if ((d[kOpAt] & ~kSlotErrorBit) != request->op) return false;
    if (sIsHandleOp(request->op)) return d[kHandleAt] == request->target;
    return packet->dataSize > kSlotAt && d[kStoreAt] == request->target &&
           d[kSlotAt] == request->slot;
}

bool sIsErrorReply(const aPacket& reply)
{
    return (reply.data[kOpAt] & kSlotErrorBit) != 0;
}

// The module's code in an error reply; aErrUnknown when it has none or an invalid one.
aErr sModuleCode(const aPacket& reply, size_t at)
{
    if (reply.dataSize <= at) return aErrUnknown;
    const uint8_t code = reply.data[at];
    return code == aErrNone || code > aErrLast ? aErrUnknown : aErr(code);
}

// Sends request (with n payload bytes after its header, at most kSlotChunk) and awaits its
// reply: 3000 ms for the opens, 1000 ms otherwise.
aErr sSlotExchange(aLinkRef id, uint8_t module, SlotRequest request, const uint8_t* payload,
                   size_t n, PacketPtr* reply)
{
    uint8_t data[aPACKET_MAX_DATA] = {cmdSLOT, request.op, request.target};
    size_t length = kHandleAt + 1;
    if (!sIsHandleOp(request.op)) data[length++] = request.slot;
    if (n > 0) memcpy(data + length, payload, n);
    length += n;
    const bool open = request.op == kSlotOpenRead || request.op == kSlotOpenWrite;
    return linkExchange(id, module, data, uint8_t(length), sSlotFilter, &request,
                        open ? kSlotOpenMs : kSlotReplyMs, reply);
}

// Capacity or size of a slot.
aErr sSlotValue(const Link::impl* d, uint8_t module, uint8_t op, uint8_t store, uint8_t slot,
                size_t* value)
{
    if (!value) return aErrParam;
    *value = 0;
    aLinkRef id = 0;
    aErr e = d ? d->exchangeLink(module, &id) : aErrConnection;
    if (e != aErrNone) return e;
    PacketPtr reply;
    e = sSlotExchange(id, module, {op, store, slot}, nullptr, 0, &reply);
    if (e != aErrNone) return e;
    if (sIsErrorReply(*reply)) return sModuleCode(*reply, kSlotReplyAt);
    if (reply->dataSize != kValueReplyLength) return aErrUnknown;
    *value = size_t(reply->data[kSlotReplyAt]) << 8 | reply->data[kSlotReplyAt + 1];
    return aErrNone;
}

// Opens a slot for reading or writing; *handle receives the module's handle. An error
// reply gives its code; without a handle (no reply, or none in it) the slot is not open:
// aErrMedia.
aErr sOpenSlot(aLinkRef id, uint8_t module, uint8_t op, uint8_t store, uint8_t slot,
               uint8_t* handle)
{
    PacketPtr reply;
    const aErr e = sSlotExchange(id, module, {op, store, slot}, nullptr, 0, &reply);
    if (e == aErrTimeout) return aErrMedia;
    if (e != aErrNone) return e;
    if (sIsErrorReply(*reply)) return sModuleCode(*reply, kSlotReplyAt);
    if (reply->dataSize != kOpenReplyLength) return aErrMedia;
    *handle = reply->data[kSlotReplyAt];
    return aErrNone;
}

// sCloseSlot: an error reply gives its code, a reply of another length than 4 aErrIO; a
// missing reply is not an error.
aErr sCloseSlot(aLinkRef id, uint8_t module, uint8_t handle)
{
    PacketPtr reply;
    const aErr e = sSlotExchange(id, module, {kSlotClose, handle, 0}, nullptr, 0, &reply);
    if (e == aErrTimeout) return aErrNone;
    if (e != aErrNone) return e;
    if (reply->dataSize != kHandleReplyLength) return aErrIO;
    return sIsErrorReply(*reply) ? sModuleCode(*reply, kHandleReplyAt) : aErrNone;
}

uint8_t sSum(const uint8_t* data, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + data[i]);
    return sum;
}

// Writes one chunk (1 to 25 bytes); the module acknowledges it with the chunk's 8-bit sum.
aErr sWriteChunk(aLinkRef id, uint8_t module, uint8_t handle, const uint8_t* data, size_t n)
{
    PacketPtr reply;
    const aErr e = sSlotExchange(id, module, {kSlotWrite, handle, 0}, data, n, &reply);
    if (e != aErrNone) return e;
    if (sIsErrorReply(*reply)) return sModuleCode(*reply, kHandleReplyAt);
    if (reply->dataSize != kHandleReplyLength || reply->data[kHandleReplyAt] != sSum(data, n))
        return aErrIO;
    return aErrNone;
}

// Reads one chunk and copies what fits of it into out (room bytes, at least 1); *copied
// receives the count. A reply without data (the slot ended early) is aErrUnknown.
aErr sReadChunk(aLinkRef id, uint8_t module, uint8_t handle, uint8_t* out, size_t room,
                size_t* copied)
{
    PacketPtr reply;
    const aErr e = sSlotExchange(id, module, {kSlotRead, handle, 0}, nullptr, 0, &reply);
    if (e != aErrNone) return e;
    if (sIsErrorReply(*reply)) return sModuleCode(*reply, kHandleReplyAt);
    if (reply->dataSize <= kHandleReplyAt) return aErrUnknown;
    const size_t n = std::min<size_t>(reply->dataSize - kHandleReplyAt, room);
    memcpy(out, reply->data + kHandleReplyAt, n);
    *copied = n;
    return aErrNone;
}

} // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity)
{
    return sSlotValue(m_impl.get(), module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size)
{
    return sSlotValue(m_impl.get(), module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length)
{
    if (!data) return aErrParam;
    aLinkRef id = 0;
    aErr result = m_impl ? m_impl->exchangeLink(module, &id) : aErrConnection;
    if (result != aErrNone) return result;
    uint8_t handle = 0;
    result = sOpenSlot(id, module, kSlotOpenWrite, store, slot, &handle);
    if (result != aErrNone) return result;
    for (size_t offset = 0; offset < length && result == aErrNone;) {
        const size_t n = std::min(kSlotChunk, length - offset);
        result = sWriteChunk(id, module, handle, data + offset, n);
        offset += n;
    }
    const aErr closed = sCloseSlot(id, module, handle);
    return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t bufferLength, size_t* unloaded)
{
    if (unloaded) *unloaded = 0;
    if (!buffer || !unloaded) return aErrParam;
    aLinkRef id = 0;
    aErr result = m_impl ? m_impl->exchangeLink(module, &id) : aErrConnection;
    if (result != aErrNone) return result;
    size_t size = 0;
    result = sSlotValue(m_impl.get(), module, kSlotSize, store, slot, &size);
    if (result != aErrNone) return result;
    uint8_t handle = 0;
    result = sOpenSlot(id, module, kSlotOpenRead, store, slot, &handle);
    if (result != aErrNone) return result;
    // Whole chunks may hold more than is left of the buffer: only what fits is copied.
    const size_t wanted = std::min(bufferLength, size);
    size_t copied = 0;
    while (copied < wanted && result == aErrNone) {
        size_t n = 0;
        result = sReadChunk(id, module, handle, buffer + copied, wanted - copied, &n);
        copied += n;
    }
    const aErr closed = sCloseSlot(id, module, handle);
    if (result == aErrNone) result = closed;
    if (result != aErrNone) return result;
    *unloaded = copied;
    return size > bufferLength ? aErrOverrun : aErrNone;
}

} // namespace Kestrelon
} // namespace Veltrane
