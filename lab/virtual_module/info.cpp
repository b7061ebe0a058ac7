// Information queries (command 73) and the debug echo (command 23).
#include "module.h"
#include "protocols.h"
#include "scratch_entity.h"
#include "system_entity.h"
#include "uei.h"
#include "upgrade.h"

namespace vm {

namespace {

// What a query may ask about an option: whether it exists, may be read, may be set.
struct Capability {
    bool exists = false, get = false, set = false;
};

// The entity classes the module has: one entity each; `group` is what the entity-group query
// answers for sub-class 0. What an option can do may depend on the device's settings.
struct EntityClassInfo {
    uint8_t command;
    uint8_t quantity;
    uint8_t group;
    bool uei;
    Capability (*option)(const Device& d, uint8_t option);
};

Capability sSystem(const Device&, uint8_t option)
{
    const SystemOption* o = findSystemOption(option);
    if (!o) return {};
    return {true, o->get, o->set};
}

Capability sStore(const Device&, uint8_t option)
{
    return option <= kStoreLoad ? Capability{true, false, true} : Capability{};
}

Capability sStream(const Device&, uint8_t option)
{
    if (option == kStreamState) return {true, true, true}; // state get, enable set
    if (option == kStreamDisable) return {true, false, true};
    return {};
}

Capability sScratch(const Device&, uint8_t option)
{
    return findScratchOption(option) ? Capability{true, true, true} : Capability{};
}

Capability sNone(const Device&, uint8_t)
{
    return {};
}

// The upgrade class's only option is the byte-array set of a block transfer.
Capability sUpgrade(const Device&, uint8_t option)
{
    return option == kUpgradeOption ? Capability{true, false, true} : Capability{};
}

const EntityClassInfo kClasses[] = {
    {kCmdSystem, 1, 1, true, sSystem},   {kCmdI2c, 1, 2, false, sNone},
    {kCmdStore, 1, 3, true, sStore},     {kCmdStream, 1, 4, true, sStream},
    {kCmdScratch, 1, 5, true, sScratch}, {kCmdUpgrade, 1, 6, true, sUpgrade},
};

// The class of a command on this device: the upgrade entity is there only when offered.
const EntityClassInfo* sClass(const Device& d, uint8_t command)
{
    if (command == kCmdUpgrade && !d.id.upgrade.uei) return nullptr;
    for (const EntityClassInfo& c : kClasses)
        if (c.command == command) return &c;
    return nullptr;
}

constexpr size_t kBuildQuerySize = 2;
constexpr size_t kHasUeiSize = 6;
constexpr size_t kClassQtySize = 3;
constexpr size_t kSubClassSize = 4;

uint8_t sHasUei(const Device& d, uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    if ((flags & ~kHasUeiFlagMask) || flags == kHasUeiFlagMask) return kErrParam;
    const EntityClassInfo* c = sClass(d, command);
    if (!c || !c->uei) return kErrInvalidEntity;
    if (index >= c->quantity) return kErrIndexRange;
    const Capability cap = option <= kOptionMask ? c->option(d, option) : Capability{};
    if (!cap.exists) return kErrInvalidOption;
    if ((flags & kOpGet) && !cap.get) return kErrMode;
    if ((flags & kOpSet) && !cap.set) return kErrPermission;
    return kErrNone;
}

void sInfo(Module& m, Session& s, Device& d, const Packet& p)
{
    const std::vector<uint8_t>& q = p.data;
    const uint8_t query = q.size() > 1 ? q[1] : 0;
    std::vector<uint8_t> answer = q;
    if (query == kInfoBuild && q.size() == kBuildQuerySize) {
        for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(uint8_t(d.id.build >> shift));
        m.log(s, d, "info build -> %u", d.id.build);
    } else if (query == kInfoHasUei && q.size() == kHasUeiSize) {
        const uint8_t code = sHasUei(d, q[2], q[3], q[4], q[5]);
        answer.back() = code; // the flags' place carries the answer
        m.log(s, d, "info has-uei command %u option %u index %u flags 0x%02X -> %u", unsigned(q[2]),
              unsigned(q[3]), unsigned(q[4]), unsigned(q[5]), unsigned(code));
    } else if (query == kInfoClassQty && q.size() == kClassQtySize) {
        const EntityClassInfo* c = sClass(d, q[2]);
        answer.push_back(c ? c->quantity : 0);
        m.log(s, d, "info class-quantity %u -> %u", unsigned(q[2]), unsigned(answer.back()));
    } else if ((query == kInfoSubClassQty || query == kInfoGroup) && q.size() == kSubClassSize) {
        // Each class has the one sub-class 0.
        const EntityClassInfo* c = q[3] == 0 ? sClass(d, q[2]) : nullptr;
        answer.push_back(!c ? 0 : query == kInfoGroup ? c->group : c->quantity);
        m.log(s, d, "info %s %u/%u -> %u",
              query == kInfoGroup ? "entity-group" : "sub-class-quantity", unsigned(q[2]),
              unsigned(q[3]), unsigned(answer.back()));
    } else {
        m.log(s, d, "info query %u with %zu bytes: not known (no answer)", unsigned(query),
              q.size());
        return;
    }
    m.reply(s, d, answer);
}

} // namespace

void installInfo(Module& m)
{
    m.addHandler(kCmdInfo, [&m](Session& s, Device& d, const Packet& p) { sInfo(m, s, d, p); });
    m.addHandler(kCmdDebug, [&m](Session& s, Device& d, const Packet& p) {
        m.log(s, d, "debug echo of %zu bytes", p.data.size() - 1);
        m.reply(s, d, p.data);
    });
}

} // namespace vm
