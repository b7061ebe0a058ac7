// UEI requests and replies over the engine link.
#include "internal/LinkImpl.h"

namespace Veltrane {
namespace Kestrelon {

namespace {

// sUEIFilter: the reply of the transaction held in the reference.
bool sUEIFilter(const aPacket* packet, void* reference)
{
    // The reference must point to a uei whose module, command, option and specifier are already
    // set; both callers fill them first.
    return ueiAcceptReply(packet, static_cast<uei*>(reference));
}

aErr sPut(aLinkRef id, aPacket* packet)
{
    // The builders' results arrive here unchecked, so null becomes aErrResource. Any other packet
    // is destroyed here, whether or not the put succeeded.
    if (!packet) return aErrResource;
    const aErr e = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return e;
}

} // namespace

aErr Link::sendUEI(const uei& u)
{
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (!ueiIsModuleAddress(u.module)) return aErrPacket;
    if (u.type != ueiTypeBytes) {
        if (u.type != ueiTypeNone && u.type != ueiTypeByte && u.type != ueiTypeShort &&
            u.type != ueiTypeInt)
            return aErrParam;
        return sPut(id, ueiCreateRequest(u, false, 0));
    }
    if (u.bytesVal.length > 0 && !u.bytesVal.buffer) return aErrParam;
    // The chunks go out back to back; the module acknowledges after the last.
    const size_t chunks = ueiChunkCount(u.bytesVal.length);
    for (size_t n = 0; n < chunks; ++n) {
        const aErr e = sPut(id, ueiCreateChunk(u, n));
        // Stops at the first failure, but earlier chunks are already out: if n = 1 of three fails,
        // chunk 0 was put and chunk 2 is never built.
        if (e != aErrNone) return e;
    }
    return aErrNone;
}

aErr Link::sendUEI(const uei& u, uint8_t subindex)
{
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (!ueiIsModuleAddress(u.module)) return aErrPacket;
    if (u.type != ueiTypeNone && u.type != ueiTypeByte && u.type != ueiTypeShort &&
        u.type != ueiTypeInt)
        return aErrParam;
    return sPut(id, ueiCreateRequest(u, true, subindex));
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* u)
{
    return receiveUEI(module, command, option, specifier, u, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* u,
                      aPacketFilter filter)
{
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (!ueiIsModuleAddress(module)) return aErrPacket;
    if (!u || !filter) return aErrParam;
    // Set before the wait, because the timeout is computed from *u and the filter receives u. A
    // timeout leaves these fields overwritten.
    u->module = module;
    u->command = command;
    u->option = option;
    u->specifier = specifier & ueiSPECIFIER_INDEX_MASK;
    aPacket* reply = aLink_AwaitFirst(id, filter, u, ueiReplyTimeout(*u));
    if (!reply) return aErrTimeout;
    // The packet is discarded unread, so whatever the caller learns from the reply must have been
    // stored in *u by the filter.
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                                  uint8_t specifier)
{
    const aLinkRef id = m_impl ? m_impl->connectedLink() : 0;
    if (id == 0) return aErrConnection;
    if (!ueiIsModuleAddress(module)) return aErrPacket;
    uei scratch{};
    scratch.module = module;
    scratch.command = command;
    scratch.option = option;
    scratch.specifier = specifier & ueiSPECIFIER_INDEX_MASK;
    // Same filter as the default receiveUEI, so this drops what that call would accept for the
    // same address. Finding nothing is also aErrNone.
    aLink_DrainPackets(id, sUEIFilter, &scratch);
    return aErrNone;
}

} // namespace Kestrelon
} // namespace Veltrane
