// EntityClass: binding, raw packets, typed UEI gets and sets, and the entity's streams.
#include "Entity.h"
#include "internal/EntityImpl.h"
#include "internal/LinkImpl.h"

#include <new>

namespace Veltrane {
namespace Kestrelon {

namespace {

// Turns option-level calls into packet exchanges with one module. Typed gets and sets pass through
// getValue and setValue, which fill a uei record and hand it to impl::get or impl::set; the same
// record then takes the reply, so its request fields are used up by the call. A get tries the
// Link's stream cache first and asks the module only when the cache has no entry. The exchanges
// check link() before they use moduleAddress() or the impl, and that order must stay.
bool sReplyFilter(const aPacket* packet, void* reference)
{
    return ueiAcceptReply(packet, static_cast<uei*>(reference));
}

// The value of u as width; false when u holds another width.
bool sValueOf(const uei& u, ueiType width, uint32_t* value)
{
    // Widths are compared, not converted: a byte reply of 5 to a 32-bit get is refused, although
    // the number would fit.
    if (u.type != width) return false;
    switch (width) {
    case ueiTypeByte:
        *value = u.byteVal;
        return true;
    case ueiTypeShort:
        *value = u.shortVal;
        return true;
    case ueiTypeInt:
        *value = u.intVal;
        return true;
    default:
        return false;
    }
}

} // namespace

// A failed allocation leaves m_impl null instead of throwing; link() then answers NULL, so
// exchanges end in aErrResource.
EntityClass::EntityClass() : m_impl(new (std::nothrow) impl) {}

// Defined here rather than in the header because unique_ptr needs the complete impl type to delete
// it, and Entity.h only declares that type.
EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    if (!m_impl) return;
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const
{
    return m_impl ? m_impl->index : 0;
}

Link* EntityClass::link() const
{
    return m_impl && m_impl->module ? m_impl->module->getLink() : nullptr;
}

uint8_t EntityClass::moduleAddress() const
{
    // Dereferences the impl and the module unchecked: call it only after link() has returned a
    // Link.
    return m_impl->module->getModuleAddress();
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    Link* l = link();
    if (!l) return aErrResource;
    return l->sendPacket(moduleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    Link* l = link();
    if (!l) return aErrResource;
    return l->receivePacket(moduleAddress(), match, length, buffer);
}

aErr EntityClass::impl::get(Link* l, uint8_t address, uint8_t option, uei* u, bool* cached) const
{
    option &= ueiOPTION_MASK;
    *cached = false;
    // The sub-index is saved first because both outcomes below overwrite u's type and value.
    const bool bySubindex = u->type == ueiTypeByte;
    const uint8_t subindex = bySubindex ? u->byteVal : 0;
    uint32_t value = 0;
    const aErr c = l->getStreamValue(address, command, option, index, subindex, &value);
    // Every result except aErrNotFound ends the get here, errors included, so a streamed option
    // causes no request. The value is handed over as ueiTypeInt whatever the option's own width.
    if (c != aErrNotFound) {
        *cached = true;
        u->type = ueiTypeInt;
        u->intVal = value;
        return c;
    }
    u->module = address;
    u->command = command;
    u->option = uint8_t(option | ueiOPTION_GET);
    u->specifier = uint8_t(index | ueiSPECIFIER_REQUEST);
    u->type = ueiTypeNone;
    aErr e = bySubindex ? l->sendUEI(*u, subindex) : l->sendUEI(*u);
    if (e != aErrNone) return e;
    // The reply is matched on the bare option and index, without the get and request bits that
    // were sent.
    e = l->receiveUEI(address, command, option, index, u);
    if (e != aErrNone) return e;
    return ueiReplyError(*u);
}

aErr EntityClass::getUEI(uint8_t option, uei* u)
{
    if (!u) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    bool cached;
    return m_impl->get(l, moduleAddress(), option, u, &cached);
}

aErr EntityClass::getValue(uint8_t option, bool bySubindex, uint8_t subindex, ueiType width,
                           uint32_t* value)
{
    Link* l = link();
    if (!l) return aErrResource;
    uei u{};
    u.type = bySubindex ? ueiTypeByte : ueiTypeNone;
    u.byteVal = subindex;
    bool cached;
    const aErr e = m_impl->get(l, moduleAddress(), option, &u, &cached);
    // A stale result counts as a value only when it came from the cache; the same code arriving
    // from the exchange is an ordinary error.
    if (e != aErrNone && !(cached && e == aErrStreamStale)) return e;
    // No width check here, since cached values are always ueiTypeInt; the 8-bit and 16-bit callers
    // narrow them through sNarrow.
    if (cached) {
        *value = u.intVal;
        return e;
    }
    return sValueOf(u, width, value) ? aErrNone : aErrPacket;
}

aErr EntityClass::setUEI(uint8_t option, uei* u)
{
    if (!u) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    return m_impl->set(l, moduleAddress(), option, false, 0, u);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* u)
{
    if (!u) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    return m_impl->set(l, moduleAddress(), option, true, subindex, u);
}

aErr EntityClass::impl::set(Link* l, uint8_t address, uint8_t option, bool bySubindex,
                            uint8_t subindex, uei* u) const
{
    option &= ueiOPTION_MASK;
    // Only the addressing fields are filled in; u's type and value stay as the caller set them,
    // because they are the payload.
    u->module = address;
    u->command = command;
    u->option = uint8_t(option | ueiOPTION_SET);
    u->specifier = uint8_t(index | ueiSPECIFIER_REQUEST);
    aErr e = bySubindex ? l->sendUEI(*u, subindex) : l->sendUEI(*u);
    if (e != aErrNone) return e;
    // The wait is chosen from u's type and length (long byte arrays wait longer).
    e = l->receiveUEI(address, command, uint8_t(option | ueiOPTION_ACK), index, u);
    if (e != aErrNone) return e;
    return ueiReplyError(*u);
}

aErr EntityClass::setValue(uint8_t option, bool bySubindex, uint8_t subindex, ueiType width,
                           uint32_t value)
{
    uei u{};
    u.type = width;
    switch (width) {
    case ueiTypeByte:
        u.byteVal = uint8_t(value);
        break;
    case ueiTypeShort:
        u.shortVal = uint16_t(value);
        break;
    // Also reached for ueiTypeNone, as used by callUEI; the 0 stored then is not a value to send,
    // since the type says there is none.
    default:
        u.intVal = value;
        break;
    }
    // The Link is not checked here because both setUEI forms do it.
    return bySubindex ? setUEI(option, subindex, &u) : setUEI(option, &u);
}

aErr EntityClass::callUEI(uint8_t option)
{
    return setValue(option, false, 0, ueiTypeNone, 0);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    return setValue(option, false, 0, ueiTypeByte, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    return setValue(option, false, 0, ueiTypeShort, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    return setValue(option, false, 0, ueiTypeInt, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value)
{
    return setValue(option, true, subindex, ueiTypeByte, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value)
{
    return setValue(option, true, subindex, ueiTypeShort, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value)
{
    return setValue(option, true, subindex, ueiTypeInt, value);
}

namespace {

// Leaves *value untouched on errors. The cast keeps the low bits: a cached 0x1234 read through
// getUEI8 gives 0x34. Replies from the module have already passed the width check, so only cached
// values can change here.
template <typename T> aErr sNarrow(aErr e, uint32_t wide, T* value)
{
    if (e == aErrNone || e == aErrStreamStale) *value = T(wide);
    return e;
}

} // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value)
{
    if (!value) return aErrParam;
    uint32_t v = 0;
    const aErr e = getValue(option, false, 0, ueiTypeByte, &v);
    return sNarrow(e, v, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value)
{
    if (!value) return aErrParam;
    uint32_t v = 0;
    const aErr e = getValue(option, false, 0, ueiTypeShort, &v);
    return sNarrow(e, v, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value)
{
    if (!value) return aErrParam;
    // Needs no temporary: getValue writes the caller's variable only for aErrNone or a stale
    // cached value.
    return getValue(option, false, 0, ueiTypeInt, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value)
{
    if (!value) return aErrParam;
    uint32_t v = 0;
    const aErr e = getValue(option, true, subindex, ueiTypeByte, &v);
    return sNarrow(e, v, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value)
{
    if (!value) return aErrParam;
    uint32_t v = 0;
    const aErr e = getValue(option, true, subindex, ueiTypeShort, &v);
    return sNarrow(e, v, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value)
{
    if (!value) return aErrParam;
    return getValue(option, true, subindex, ueiTypeInt, value);
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeoutMs)
{
    if (!value) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    // The wait runs on the engine link itself, not through the Link's receive call, so its id is
    // fetched and checked here.
    const aLinkRef id = Link::impl::connectedLinkOf(l);
    if (id == 0) return aErrConnection;
    const uint8_t address = moduleAddress();
    if (!ueiIsModuleAddress(address)) return aErrPacket;
    // The record describes the awaited packet, so it carries no get or request bits: nothing is
    // sent. The filter gets it as a writable reference and puts the report's value into it.
    uei u{};
    u.module = address;
    u.command = m_impl->command;
    u.option = uint8_t(option & ueiOPTION_MASK);
    u.specifier = m_impl->index;
    u.type = ueiTypeNone;
    aPacket* report =
        aLink_AwaitFirst(id, sReplyFilter, &u, timeoutMs ? timeoutMs : ueiREPLY_TIMEOUT_MS);
    if (!report) return aErrTimeout;
    // The packet can go before the result is examined, because the checks below read only u.
    aPacket_Destroy(&report);
    const aErr e = ueiReplyError(u);
    if (e != aErrNone) return e;
    return sValueOf(u, ueiTypeInt, value) ? aErrNone : aErrPacket;
}

aErr EntityClass::drainUEI(uint8_t option)
{
    Link* l = link();
    if (!l) return aErrResource;
    return l->dropMatchingUEIPackets(moduleAddress(), m_impl->command,
                                     uint8_t(option & ueiOPTION_MASK), m_impl->index);
}

aErr EntityClass::setStreamEnabled(bool enable)
{
    Link* l = link();
    if (!l) return aErrResource;
    // The wildcard stands in the option's place, so the switch covers all options of this entity
    // at this index.
    return l->enableStream(moduleAddress(), m_impl->command, Link::STREAM_WILDCARD, m_impl->index,
                           enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                         void* reference)
{
    Link* l = link();
    if (!l) return aErrResource;
    // The option is passed on as given, unlike in gets and sets, which mask it first.
    return l->registerStreamCallback(moduleAddress(), m_impl->command, option, m_impl->index,
                                     enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t count, size_t* filled)
{
    Link* l = link();
    if (!l) return aErrResource;
    return l->getStreamStatus(moduleAddress(), m_impl->command, Link::STREAM_WILDCARD,
                              m_impl->index, Link::STREAM_WILDCARD, entries, count, filled);
}

} // namespace Kestrelon
} // namespace Veltrane
