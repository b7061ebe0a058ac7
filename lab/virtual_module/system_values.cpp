// The system entity's options: the table of what each option is and may do, and the values
// a device reports and accepts.
#include "system_entity.h"

#include "uei_wire.h"

namespace vm {

namespace {

using K = ValueKind;

// code, name, kind, get, set, sub-indexed, live
const SystemOption kOptions[] = {
    {kSysModule, "module", K::U8, true, false, false, false},
    {kSysRouter, "router", K::U8, true, true, false, false},
    {kSysHeartbeat, "hb-interval", K::U8, true, true, false, false},
    {kSysLed, "led", K::U8, true, true, false, true},
    {kSysBootSlot, "boot-slot", K::U8, true, true, false, false},
    {kSysVersion, "version", K::U32, true, false, false, false},
    {kSysModel, "model", K::U8, true, false, false, false},
    {kSysSerial, "serial", K::U32, true, false, false, false},
    {kSysSave, "save", K::Call, false, true, false, false},
    {kSysReset, "reset", K::Call, false, true, false, false},
    {kSysInputVoltage, "input-voltage", K::U32, true, false, false, true},
    {kSysHardwareOffset, "hardware-offset", K::U8, true, false, false, false},
    {kSysBaseAddress, "base-address", K::U8, true, false, false, false},
    {kSysSoftwareOffset, "software-offset", K::U8, true, true, false, false},
    {kSysRouterSetting, "router-setting", K::U8, true, false, false, false},
    {kSysRouteToMe, "route-to-me", K::U8, false, true, false, false},
    {kSysInputCurrent, "input-current", K::U32, true, false, false, true},
    {kSysUptime, "uptime", K::U32, true, false, false, true},
    {kSysMaxTemperature, "max-temperature", K::S32, true, false, false, false},
    {kSysLogEvents, "log-events", K::Call, false, true, false, false},
    {kSysUnregulatedVoltage, "unregulated-voltage", K::S32, true, false, false, false},
    {kSysUnregulatedCurrent, "unregulated-current", K::S32, true, false, false, false},
    {kSysTemperature, "temperature", K::S32, true, false, false, true},
    {kSysMinTemperature, "min-temperature", K::S32, true, false, false, false},
    {kSysInputPowerSource, "input-power-source", K::U8, true, false, false, false},
    {kSysPowerBehavior, "input-power-behavior", K::U8, true, true, false, false},
    {kSysPowerConfig, "input-power-config", K::Bytes, true, true, false, false},
    {kSysName, "name", K::Bytes, true, true, false, false},
    {kSysPowerLimit, "power-limit", K::U32, true, false, false, false},
    {kSysPowerLimitMax, "power-limit-max", K::U32, true, true, false, false},
    {kSysPowerLimitState, "power-limit-state", K::U32, true, false, false, false},
    {kSysFactoryReset, "factory-reset", K::Call, false, true, false, false},
    {kSysLinkInterface, "link-interface", K::U8, true, true, false, false},
    {kSysFingerprint, "fingerprint", K::U32, true, false, true, true},
    {kSysHardwareVersion, "hardware-version", K::U32, true, false, false, false},
    {kSysErrors, "errors", K::U32, true, false, false, false},
    {kSysLedMaxBrightness, "led-max-brightness", K::U8, true, true, false, false},
    {kSysBuild, "build", K::U32, true, false, false, false},
    {kSysFeatures, "features", K::U32, true, false, false, false},
};

// Measurements (micro-units) and fixed answers of a healthy module on a bench supply.
constexpr uint32_t kInputVoltage = 5000000;
// In micro-units, so 250000 stands for 0.25 and the input voltage above for 5. The input and the
// unregulated options share both constants, so a change here moves two answers each.
constexpr uint32_t kInputCurrent = 250000;
// Signed, like the two limits below, because the temperature rows have kind S32; 30000000 is 30
// degrees.
constexpr int32_t kTemperature = 30000000;
// The extremes are constants, not tracked from readings. Keep the three in order, as now with 18,
// 30 and 45 degrees, or the answers contradict each other.
constexpr int32_t kMaxTemperature = 45000000;
constexpr int32_t kMinTemperature = 18000000;
// Reported as power-limit whatever the host stores in power-limit-max.
constexpr uint32_t kPowerLimit = 15000000;
constexpr uint8_t kInputPowerSource = 1;
constexpr uint32_t kHardwareVersion = 0x00010000;

} // namespace

// The length comes from the array itself, so a new row is counted without another edit. The table
// is static and constant: the pointer stays valid while the program runs and is not the caller's
// to free.
const SystemOption* systemOptions(size_t* count)
{
    *count = sizeof kOptions / sizeof kOptions[0];
    return kOptions;
}

// A linear search; each code has one row, so the first match is the only one. Codes without a row,
// such as 5 or 36, give null, which onRequest turns into kErrInvalidOption.
const SystemOption* findSystemOption(uint8_t code)
{
    for (const SystemOption& o : kOptions)
        if (o.code == code) return &o;
    return nullptr;
}

// Settings come from d.live, so a change shows before it is saved; identity comes from d.id. When
// the answer is false, *value is left as it was. A new readable U8, U32 or S32 row needs a case
// here, or SystemEntity::get would report 0 for it.
bool systemValue(Module& m, const Session&, const Device& d, uint8_t option, uint8_t subindex,
                 uint32_t* value)
{
    const Settings& l = d.live;
    uint32_t v = 0;
    switch (option) {
    case kSysModule:
        v = d.id.address;
        break;
    case kSysRouter:
        v = l.routerAddress;
        break;
    case kSysHeartbeat:
        v = l.heartbeatInterval;
        break;
    case kSysLed:
        v = l.led;
        break;
    case kSysBootSlot:
        v = l.bootSlot;
        break;
    case kSysVersion:
        v = d.id.version;
        break;
    case kSysModel:
        v = d.id.model;
        break;
    case kSysSerial:
        v = d.id.serial;
        break;
    case kSysInputVoltage:
        v = kInputVoltage;
        break;
    case kSysHardwareOffset:
        v = 0;
        break;
    // Equal to the module address, as the hardware offset is fixed at 0; the software offset is
    // not added in.
    case kSysBaseAddress:
        v = d.id.address;
        break;
    case kSysSoftwareOffset:
        v = l.softwareOffset;
        break;
    // Reads the same field as the router option, so a set of router shows up in both.
    case kSysRouterSetting:
        v = l.routerAddress;
        break;
    case kSysInputCurrent:
        v = kInputCurrent;
        break;
    // Whole seconds since m.startMs, so the devices of one module share it: 90500 ms gives 90. The
    // division comes before the cast, so that seconds and not milliseconds have to fit 32 bits.
    case kSysUptime:
        v = uint32_t((nowMs() - m.startMs()) / 1000);
        break;
    case kSysMaxTemperature:
        v = uint32_t(kMaxTemperature);
        break;
    case kSysUnregulatedVoltage:
        v = kInputVoltage;
        break;
    case kSysUnregulatedCurrent:
        v = kInputCurrent;
        break;
    // The cast keeps the bit pattern, so a negative reading would travel in two's complement:
    // -1000000 would become 0xFFF0BDC0.
    case kSysTemperature:
        v = uint32_t(kTemperature);
        break;
    case kSysMinTemperature:
        v = uint32_t(kMinTemperature);
        break;
    case kSysInputPowerSource:
        v = kInputPowerSource;
        break;
    case kSysPowerBehavior:
        v = l.inputPowerBehavior;
        break;
    case kSysPowerLimit:
        v = kPowerLimit;
        break;
    case kSysPowerLimitMax:
        v = l.powerLimitMax;
        break;
    case kSysPowerLimitState:
        v = 0;
        break;
    case kSysLinkInterface:
        v = l.linkInterface;
        break;
    // Sub-indexes run against the stored order: 0 reads element 3, and 3 reads element 0. A get
    // refuses anything above 3; for other callers the mask keeps the array index in range, so 4
    // would read element 3 again.
    case kSysFingerprint:
        v = d.id.fingerprint[(kSystemSubindexes - 1 - subindex) & 3];
        break;
    case kSysHardwareVersion:
        v = kHardwareVersion;
        break;
    case kSysErrors:
        v = 0;
        break;
    case kSysLedMaxBrightness:
        v = l.ledMaxBrightness;
        break;
    case kSysBuild:
        v = d.id.build;
        break;
    case kSysFeatures:
        v = d.id.features;
        break;
    // Byte arrays, calls and route-to-me, which cannot be read, end here along with unknown codes.
    default:
        return false;
    }
    *value = v;
    return true;
}

// Writes to d.live or the session and does not save. The caller has checked the permission and
// read exactly the width of the row, so the casts to uint8_t lose nothing for a U8 option. A
// refusal returns before any write, so the old value stays.
uint8_t setSystemValue(Session& s, Device& d, uint8_t option, uint32_t v)
{
    Settings& l = d.live;
    switch (option) {
    case kSysRouter:
        // Bit 0 must be clear: 6 is stored, 7 gives kErrRange. The software offset follows the
        // same rule.
        if (v & 1) return kErrRange;
        l.routerAddress = uint8_t(v);
        return 0;
    case kSysHeartbeat:
        l.heartbeatInterval = uint8_t(v);
        return 0;
    case kSysLed:
        l.led = uint8_t(v);
        return 0;
    case kSysBootSlot:
        l.bootSlot = uint8_t(v);
        return 0;
    case kSysSoftwareOffset:
        if (v & 1) return kErrRange;
        l.softwareOffset = uint8_t(v);
        return 0;
    case kSysRouteToMe:
        // Checked before the device is looked at, so a bus device also refuses 2, while it accepts
        // 0 and 1 without any effect.
        if (v > 1) return kErrRange;
        if (!d.onBus) s.routed = v != 0; // a bus device has nothing to route
        return 0;
    case kSysPowerBehavior:
        l.inputPowerBehavior = uint8_t(v);
        return 0;
    // The one U32 option that can be set, so the value is stored without narrowing.
    case kSysPowerLimitMax:
        l.powerLimitMax = v;
        return 0;
    case kSysLinkInterface:
        l.linkInterface = uint8_t(v);
        return 0;
    case kSysLedMaxBrightness:
        l.ledMaxBrightness = uint8_t(v);
        return 0;
    // SystemEntity::set refuses read-only options earlier with kErrPermission, so it gets here
    // only if a settable U8 or U32 row has no case above.
    default:
        return kErrInvalidOption;
    }
}

} // namespace vm
