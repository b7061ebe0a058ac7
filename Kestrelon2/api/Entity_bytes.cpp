// Byte arrays of an entity's options: the chunked set, and the get that reads the chunks in
// sequence, checking each chunk's length before use.
#include "Entity.h"
#include "internal/EntityImpl.h"
#include "internal/LinkImpl.h"

#include <string.h>

namespace Veltrane {
namespace Kestrelon {

namespace {

// What the next chunk of a transfer must be.
struct ChunkExpect {
    uint8_t module;
    uint8_t command;
    uint8_t option; // bare option code
    uint8_t index;
    uint8_t sequence; // chunk number modulo 128
};

// sUEIBytesFilter: the expected chunk of the transfer, or an error reply for it. Chunks
// carry at least the header and their sequence byte; other chunks stay queued.
bool sUEIBytesFilter(const aPacket* packet, void* reference)
{
    const ChunkExpect* x = static_cast<const ChunkExpect*>(reference);
    if (packet->address != x->module || packet->dataSize < ueiCHUNK_MIN_DATA) return false;
    const uint8_t* d = packet->data;
    if (d[0] != x->command || d[1] != x->option) return false;
    if ((d[2] & ueiSPECIFIER_INDEX_MASK) != x->index || (d[2] & ueiSPECIFIER_STREAM)) return false;
    if (d[2] & ueiSPECIFIER_ERROR) return true;
    return (d[packet->dataSize - 1] & ueiSEQUENCE_MASK) == x->sequence;
}

aErr sErrorCode(uint8_t code)
{
    return code == aErrNone || code > aErrLast ? aErrUnknown : aErr(code);
}

} // namespace

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length)
{
    if (length > 0 && !data) return aErrParam;
    uei u{};
    u.type = ueiTypeBytes;
    // Only read while sending; the record's buffer is also the receive position, hence
    // not const.
    u.bytesVal.buffer = const_cast<uint8_t*>(data);
    u.bytesVal.length = length;
    return setUEI(option, &u);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t length, size_t* received)
{
    return receiveBytes(option, buffer, length, received, false);
}

aErr EntityClass::getUEIBytesTruncated(uint8_t option, uint8_t* buffer, size_t length,
                                       size_t* received)
{
    return receiveBytes(option, buffer, length, received, true);
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize)
{
    if (!count || unitSize == 0) return aErrParam;
    if (*count % unitSize != 0) return aErrMemory;
    *count /= unitSize;
    return aErrNone;
}

aErr EntityClass::receiveBytes(uint8_t option, uint8_t* buffer, size_t length, size_t* received,
                               bool truncate)
{
    if (received) *received = 0;
    if (!buffer || !received || length == 0) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    const uint8_t address = moduleAddress();
    option &= ueiOPTION_MASK;
    // Chunks an earlier, failed transfer left behind must not join this one.
    l->dropMatchingUEIPackets(address, m_impl->command, option, m_impl->index);

    uei u{};
    u.module = address;
    u.command = m_impl->command;
    u.option = uint8_t(option | ueiOPTION_GET);
    u.specifier = uint8_t(m_impl->index | ueiSPECIFIER_REQUEST);
    u.type = ueiTypeNone;
    aErr e = l->sendUEI(u);
    if (e != aErrNone) return e;
    const aLinkRef id = Link::impl::connectedLinkOf(l);
    if (id == 0) return aErrConnection;

    ChunkExpect expect = {address, m_impl->command, option, m_impl->index, 0};
    aErr result = aErrNone; // the first failure; the chunks are still read to the end
    bool full = false;
    for (;;) {
        aPacket* chunk = aLink_AwaitFirst(id, sUEIBytesFilter, &expect, ueiREPLY_TIMEOUT_MS);
        if (!chunk) return result != aErrNone ? result : aErrTimeout;
        const uint8_t* d = chunk->data;
        if (d[2] & ueiSPECIFIER_ERROR) {
            const aErr code = sErrorCode(d[3]);
            aPacket_Destroy(&chunk);
            return result != aErrNone ? result : code;
        }
        const size_t payload = chunk->dataSize - ueiCHUNK_MIN_DATA;
        const bool more = (d[chunk->dataSize - 1] & ueiSEQUENCE_MORE) != 0;
        if (!full) {
            const size_t room = length - *received;
            size_t take = payload;
            if (payload > room) {
                full = true;
                if (truncate) {
                    take = room;
                } else {
                    take = 0;
                    result = aErrMemory;
                }
            }
            memcpy(buffer + *received, d + ueiHEADER_SIZE, take);
            *received += take;
        }
        aPacket_Destroy(&chunk);
        if (!more) return result;
        expect.sequence = uint8_t((expect.sequence + 1) & ueiSEQUENCE_MASK);
    }
}

} // namespace Kestrelon
} // namespace Veltrane
