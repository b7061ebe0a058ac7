#include "system_entity.h"

#include "protocols.h"
#include "uei.h"

#include <cctype>
#include <memory>
#include <string>

namespace vm {

namespace {

using K = ValueKind;

constexpr size_t kWordSize = 4;
constexpr size_t kLoggedText = 40;

// Bytes that isprint rejects become dots, and the text is cut after kLoggedText bytes. An array of
// 40 bytes is shown whole; one of 41 shows 40 characters and an ellipsis after the closing quote.
std::string sPrintable(const std::vector<uint8_t>& bytes)
{
    std::string text = "\"";
    for (size_t i = 0; i < bytes.size() && i < kLoggedText; ++i)
        text += isprint(bytes[i]) ? char(bytes[i]) : '.';
    text += bytes.size() > kLoggedText ? "\"..." : "\"";
    return text;
}

// The option table has two rows of kind Bytes, so whatever is not the name maps to the power
// configuration. A further Bytes row needs its own branch here, or it would read and overwrite
// that setting.
std::vector<uint8_t>* sBytes(Device& d, uint8_t option)
{
    return option == kSysName ? &d.live.name : &d.live.powerBehaviorConfig;
}

class SystemEntity {
public:
    explicit SystemEntity(Module& m) : m_m(m) {}

    void onRequest(Session& s, Device& d, const Packet& p)
    {
        UeiRequest r;
        if (!acceptUeiRequest(m_m, s, d, p, r)) return;
        const SystemOption* o = findSystemOption(r.option);
        if (!o) return fail(s, d, r, "?", kErrInvalidOption);
        // A byte-array set leaves before the injected failure is looked up: it may span several
        // chunks, and setBytes answers it once, after the last.
        if (o->kind == K::Bytes && r.op == kOpSet) return setBytes(s, d, r, *o);
        // An injected failure wins over the permission and length checks of get and set, and
        // leaves the device untouched.
        const auto injected = m_m.options().failOption.find(r.option);
        if (injected != m_m.options().failOption.end())
            return fail(s, d, r, o->name, injected->second);
        if (r.op == kOpGet) return get(s, d, r, *o);
        set(s, d, r, *o);
    }

private:
    // Errors sent by this class are delayed like its successful answers; those sent by
    // acceptUeiRequest are not.
    uint32_t delay(uint8_t option) const
    {
        const auto it = m_m.options().delayOption.find(option);
        return it == m_m.options().delayOption.end() ? 0 : it->second;
    }

    // A reply to r: delayed or held as the options say for its option.
    void answer(Session& s, const Device& d, const UeiRequest& r, std::vector<uint8_t> data)
    {
        if (m_m.options().holdOption.count(r.option))
            m_m.replyAfterNext(s, d, std::move(data));
        else
            m_m.reply(s, d, std::move(data), delay(r.option));
    }

    void fail(Session& s, Device& d, const UeiRequest& r, const char* name, uint8_t code)
    {
        m_m.log(s, d, "%s system %u (%s) -> error %u", r.op == kOpGet ? "get" : "set",
                unsigned(r.option), name, unsigned(code));
        answer(s, d, r, ueiError(r, code));
    }

    void get(Session& s, Device& d, const UeiRequest& r, const SystemOption& o)
    {
        if (!o.get) return fail(s, d, r, o.name, kErrMode);
        const size_t expected = o.subindexed ? 1 : 0;
        if (r.valueLength < expected) return fail(s, d, r, o.name, kErrShortCommand);
        if (r.valueLength > expected) return fail(s, d, r, o.name, kErrSize);
        const uint8_t sub = o.subindexed ? r.value[0] : 0;
        if (sub >= kSystemSubindexes) return fail(s, d, r, o.name, kErrIndexRange);
        if (r.option == kSysSerial && d.id.serialError)
            return fail(s, d, r, o.name, d.id.serialError);
        if (o.kind == K::Bytes) return getBytes(s, d, r, o);
        uint32_t v = 0;
        systemValue(m_m, s, d, r.option, sub, &v);
        const size_t width = o.kind == K::U8 ? 1 : 4;
        if (o.subindexed) {
            m_m.log(s, d, "get system %u (%s) sub-index %u -> 0x%08X", unsigned(r.option), o.name,
                    unsigned(sub), v);
        } else {
            m_m.log(s, d, "get system %u (%s) -> %u (0x%X)", unsigned(r.option), o.name, v, v);
        }
        answer(s, d, r, ueiValue(r, v, width));
    }

    void getBytes(Session& s, Device& d, const UeiRequest& r, const SystemOption& o)
    {
        const std::vector<uint8_t>& bytes = *sBytes(d, r.option);
        const auto chunks = ueiChunks(r, bytes);
        const int dropped = m_m.options().dropChunk;
        m_m.log(s, d, "get system %u (%s) -> %s (%zu bytes, %zu chunks%s)", unsigned(r.option),
                o.name, sPrintable(bytes).c_str(), bytes.size(), chunks.size(),
                dropped >= 0 && size_t(dropped) < chunks.size() ? ", one dropped" : "");
        for (size_t i = 0; i < chunks.size(); ++i)
            if (int(i) != dropped) answer(s, d, r, chunks[i]);
    }

    void setBytes(Session& s, Device& d, const UeiRequest& r, const SystemOption& o)
    {
        std::vector<uint8_t> bytes;
        uint8_t error = 0;
        if (receiveChunk(s, d, r, &bytes, &error) == Chunk::More) return;
        const auto injected = m_m.options().failOption.find(r.option);
        if (injected != m_m.options().failOption.end())
            error = injected->second;
        else if (!error && r.option == kSysPowerConfig && bytes.size() % kWordSize)
            error = kErrSize;
        if (injected != m_m.options().failOption.end() || error)
            return fail(s, d, r, o.name, error);
        m_m.log(s, d, "set system %u (%s) = %s (%zu bytes) -> ack", unsigned(r.option), o.name,
                sPrintable(bytes).c_str(), bytes.size());
        *sBytes(d, r.option) = std::move(bytes);
        answer(s, d, r, ueiAck(r));
    }

    void set(Session& s, Device& d, const UeiRequest& r, const SystemOption& o)
    {
        if (!o.set) return fail(s, d, r, o.name, kErrPermission);
        if (o.kind == K::Call) return call(s, d, r, o);
        const size_t width = o.kind == K::U8 ? 1 : 4;
        if (r.valueLength < width) return fail(s, d, r, o.name, kErrShortCommand);
        if (r.valueLength > width) return fail(s, d, r, o.name, kErrSize);
        const uint32_t v = readBigEndian(r.value, width);
        if (const uint8_t error = setSystemValue(s, d, r.option, v))
            return fail(s, d, r, o.name, error);
        m_m.log(s, d, "set system %u (%s) = %u -> ack", unsigned(r.option), o.name, v);
        answer(s, d, r, ueiAck(r));
    }

    void call(Session& s, Device& d, const UeiRequest& r, const SystemOption& o)
    {
        if (r.valueLength) return fail(s, d, r, o.name, kErrSize);
        m_m.log(s, d, "call system %u (%s) -> ack", unsigned(r.option), o.name);
        answer(s, d, r, ueiAck(r));
        switch (r.option) {
        case kSysSave:
            d.save();
            break;
        case kSysReset:
            // A restart: unsaved settings are lost, routing and subscriptions end.
            d.restore();
            if (!d.onBus) {
                s.routed = false;
                s.streams.clear();
                s.partialSets.clear();
                if (m_m.options().resetCloses && s.kind == Session::Tcp) s.closed = true;
            }
            break;
        case kSysFactoryReset:
            d.factoryReset();
            break;
        default:
            break; // log-events: nothing kept
        }
    }

    Module& m_m;
};

// Entity store requests name the target entity in their value; only the system entity has
// settings to keep.
void sStore(Module& m, Session& s, Device& d, const Packet& p)
{
    UeiRequest r;
    if (!acceptUeiRequest(m, s, d, p, r)) return;
    static const char* const kNames[] = {"save", "factory", "load"};
    uint8_t error = 0;
    // The first failed check decides the code. The length must be settled before four bytes are
    // read. The system entity, command 3 and index 0, is the value 3 * 256 = 768.
    if (r.option > kStoreLoad)
        error = kErrInvalidOption;
    else if (r.op != kOpSet)
        error = kErrMode;
    else if (r.valueLength < 4)
        error = kErrShortCommand;
    else if (r.valueLength > 4)
        error = kErrSize;
    else if (readBigEndian(r.value, 4) != uint32_t(kCmdSystem) << 8)
        error = kErrInvalidEntity;
    const char* name = r.option <= kStoreLoad ? kNames[r.option] : "?";
    if (error) {
        m.log(s, d, "store %u (%s) -> error %u", unsigned(r.option), name, unsigned(error));
        m.reply(s, d, ueiError(r, error));
        return;
    }
    // Only options 0 to 2 get here, so the last branch is load. Unlike in call, the action comes
    // before the acknowledgement.
    if (r.option == kStoreSave)
        d.save();
    else if (r.option == kStoreFactory)
        d.factoryReset();
    else
        d.restore();
    m.log(s, d, "store %u (%s) system entity -> ack", unsigned(r.option), name);
    m.reply(s, d, ueiAck(r));
}

} // namespace

void installSystemEntity(Module& m)
{
    // The handler's copy of the shared pointer keeps the entity alive after this function returns.
    // Both handlers hold m by reference, so it must outlive them.
    auto entity = std::make_shared<SystemEntity>(m);
    m.addHandler(kCmdSystem,
                 [entity](Session& s, Device& d, const Packet& p) { entity->onRequest(s, d, p); });
    m.addHandler(kCmdStore, [&m](Session& s, Device& d, const Packet& p) { sStore(m, s, d, p); });
}

} // namespace vm
