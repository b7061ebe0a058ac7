// Factory data (cmdFACTORY, "^"): reading and writing one of a module's 16 factory blocks in
// packets of up to 26 bytes, ended by an end-of-transfer request that carries the count.
#include "internal/LinkImpl.h"

#include <algorithm>
#include <string.h>

namespace Veltrane {
namespace Kestrelon {

namespace {

// Data byte 1: the block number and flags.
constexpr uint8_t kBlockMask = 0x0F; // blocks 0 to 15
constexpr uint8_t kWriteFlag = 0x10;
constexpr uint8_t kEndFlag = 0x20;
constexpr uint8_t kFirstFlag = 0x40;
constexpr uint8_t kErrorFlag = 0x80; // replies only

// Data layout.
constexpr size_t kFlagsAt = 1;
constexpr size_t kCodeAt = 2; // error code of an error reply
constexpr size_t kCommandOverhead = 2;
constexpr size_t kFactoryChunk = aPACKET_MAX_DATA - kCommandOverhead; // 26
constexpr uint8_t kEndRequestLength = 4; // "^", 0x20, count high byte, count low byte
constexpr size_t kMaxTransfer = 0xFFFF;  // what the end request's count can say
constexpr uint8_t kEndReplyBlock = 0;    // "^" 0x00 or 0x80 CODE: the end reply names no block

constexpr uint64_t kFactoryReplyMs = 1000;

// The byte 1 values a reply may carry, with or without the error flag: the request's block,
// or for the end of a transfer either 0 or the transfer's block (a module that builds every
// reply from its transfer state names the block there).
struct ReplyBlocks {
    uint8_t block;
    uint8_t alternative;
};

// sFactoryFilter: a factory reply whose byte 1 is one of the expected blocks.
bool sFactoryFilter(const aPacket* packet, void* reference)
{
    const ReplyBlocks& expected = *static_cast<const ReplyBlocks*>(reference);
    if (packet->dataSize <= kFlagsAt || packet->data[0] != cmdFACTORY) return false;
    const uint8_t named = packet->data[kFlagsAt] & uint8_t(~kErrorFlag);
    return named == expected.block || named == expected.alternative;
}

bool sIsErrorReply(const aPacket& reply)
{
    return (reply.data[kFlagsAt] & kErrorFlag) != 0;
}

// The module's code in an error reply; aErrUnknown when it has none or an invalid one.
aErr sModuleCode(const aPacket& reply)
{
    if (reply.dataSize <= kCodeAt) return aErrUnknown;
    const uint8_t code = reply.data[kCodeAt];
    return code == aErrNone || code > aErrLast ? aErrUnknown : aErr(code);
}

aErr sFactoryExchange(aLinkRef id, uint8_t module, const uint8_t* data, size_t length,
                      ReplyBlocks expected, PacketPtr* reply)
{
    return linkExchange(id, module, data, uint8_t(length), sFactoryFilter, &expected,
                        kFactoryReplyMs, reply);
}

// The end of a transfer of count bytes (at most kMaxTransfer) of block.
aErr sEndTransfer(aLinkRef id, uint8_t module, uint8_t block, size_t count)
{
    const uint8_t request[kEndRequestLength] = {cmdFACTORY, kEndFlag, uint8_t(count >> 8),
                                                uint8_t(count)};
    PacketPtr reply;
    const aErr e =
        sFactoryExchange(id, module, request, sizeof request, {kEndReplyBlock, block}, &reply);
    if (e != aErrNone) return e;
    return sIsErrorReply(*reply) ? sModuleCode(*reply) : aErrNone;
}

} // namespace

aErr Link::getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, size_t bufferLength,
                          size_t* received)
{
    if (received) *received = 0;
    // A block above 15 would go out as flag bits.
    if (!buffer || !received || block > kBlockMask) return aErrParam;
    aLinkRef id = 0;
    aErr e = m_impl ? m_impl->exchangeLink(module, &id) : aErrConnection;
    if (e != aErrNone) return e;
    const size_t room = std::min(bufferLength, kMaxTransfer);
    size_t count = 0;
    for (bool first = true;; first = false) {
        const uint8_t request[] = {cmdFACTORY, uint8_t(block | (first ? kFirstFlag : 0))};
        PacketPtr reply;
        e = sFactoryExchange(id, module, request, sizeof request, {block, block}, &reply);
        if (e != aErrNone) return e;
        if (sIsErrorReply(*reply)) return sModuleCode(*reply);
        const size_t n = reply->dataSize - kCommandOverhead;
        if (n > room - count) return aErrOverrun;
        memcpy(buffer + count, reply->data + kCommandOverhead, n);
        count += n;
        if (reply->dataSize < aPACKET_MAX_DATA) break; // a full reply means more follow
    }
    e = sEndTransfer(id, module, block, count);
    if (e != aErrNone) return e;
    *received = count;
    return aErrNone;
}

aErr Link::setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, size_t length)
{
    if ((!data && length > 0) || block > kBlockMask || length > kMaxTransfer) return aErrParam;
    aLinkRef id = 0;
    aErr e = m_impl ? m_impl->exchangeLink(module, &id) : aErrConnection;
    if (e != aErrNone) return e;
    // The end request names no block, so even an empty block is written with one (empty)
    // first packet.
    size_t offset = 0;
    do {
        const size_t n = std::min(kFactoryChunk, length - offset);
        uint8_t request[aPACKET_MAX_DATA] = {
            cmdFACTORY, uint8_t(block | kWriteFlag | (offset == 0 ? kFirstFlag : 0))};
        if (n > 0) memcpy(request + kCommandOverhead, data + offset, n);
        PacketPtr reply;
        e = sFactoryExchange(id, module, request, kCommandOverhead + n, {block, block}, &reply);
        if (e != aErrNone) return e;
        if (sIsErrorReply(*reply)) return sModuleCode(*reply);
        if (reply->dataSize != kCommandOverhead) return aErrSize;
        offset += n;
    } while (offset < length);
    return sEndTransfer(id, module, block, length);
}

} // namespace Kestrelon
} // namespace Veltrane
