// The system entity (command 3, index 0): the device's identity, its settings and its
// measurements, one table row per option (system_values.cpp), and its requests
// (system_entity.cpp). Streams read the same values through systemValue.
#ifndef VM_SYSTEM_ENTITY_H
#define VM_SYSTEM_ENTITY_H

#include "module.h"

#include <cstddef>
#include <cstdint>

namespace vm {

// Option codes of the system entity.
enum SystemOptionCode : uint8_t {
    kSysModule = 1,
    kSysRouter = 2,
    kSysHeartbeat = 3,
    kSysLed = 4,
    kSysBootSlot = 6,
    kSysVersion = 7,
    kSysModel = 8,
    kSysSerial = 9,
    kSysSave = 10,
    kSysReset = 11,
    kSysInputVoltage = 12,
    kSysHardwareOffset = 13,
    kSysBaseAddress = 14,
    kSysSoftwareOffset = 15,
    kSysRouterSetting = 16,
    kSysRouteToMe = 20,
    kSysInputCurrent = 21,
    kSysUptime = 22,
    kSysMaxTemperature = 23,
    kSysLogEvents = 24,
    kSysUnregulatedVoltage = 25,
    kSysUnregulatedCurrent = 26,
    kSysTemperature = 27,
    kSysMinTemperature = 28,
    kSysInputPowerSource = 29,
    kSysPowerBehavior = 30,
    kSysPowerConfig = 31,
    kSysName = 32,
    kSysPowerLimit = 33,
    kSysPowerLimitMax = 34,
    kSysPowerLimitState = 35,
    kSysFactoryReset = 37,
    kSysLinkInterface = 38,
    kSysFingerprint = 39,
    kSysHardwareVersion = 40,
    kSysErrors = 41,
    kSysLedMaxBrightness = 42,
    kSysBuild = 43,
    kSysFeatures = 45,
};

enum class ValueKind : uint8_t { U8, U32, S32, Bytes, Call };

struct SystemOption {
    uint8_t code;
    const char* name;
    ValueKind kind;
    bool get;        // may be read
    bool set;        // may be set (or, for a call, called)
    bool subindexed; // a get names a sub-index (0..3)
    bool live;       // streamed when a subscription names every option of the entity
};

const SystemOption* systemOptions(size_t* count);
const SystemOption* findSystemOption(uint8_t code);
constexpr uint8_t kSystemSubindexes = 4;

// Applies a set of a U8/U32 option (route-to-me acts on the session); the error code, or 0.
uint8_t setSystemValue(Session& s, Device& d, uint8_t option, uint32_t value);

// The value of a U8/U32/S32 option (S32 as its 32 bits); false for other kinds.
bool systemValue(Module& m, const Session& s, const Device& d, uint8_t option, uint8_t subindex,
                 uint32_t* value);

} // namespace vm

#endif
