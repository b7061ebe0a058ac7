// The system entity's accessors: one option each.
#include "SystemClass.h"

namespace Veltrane {
namespace Kestrelon {

namespace {

// Each accessor here becomes a single exchange of one option with the module, made through the
// helpers inherited from EntityClass. The pointer or value type picks the helper: one byte, a
// 32-bit word, a byte array, or a call that carries no value. A get and a set of the same setting
// share one code from this enum, and the codes have to stay within 0 to 63 because the option byte
// keeps its top two bits for the operation. Signed readings take a detour through getSigned, and
// array reads end in a length check. init has to come first, since it binds the module.
enum : uint8_t {
    kModule = 1,
    kRouter = 2,
    kHBInterval = 3,
    kLED = 4,
    kBootSlot = 6,
    kVersion = 7,
    kModel = 8,
    kSerialNumber = 9,
    kSave = 10,
    kReset = 11,
    kInputVoltage = 12,
    kModuleHardwareOffset = 13,
    kModuleBaseAddress = 14,
    kModuleSoftwareOffset = 15,
    kRouterAddressSetting = 16,
    kRouteToMe = 20,
    kInputCurrent = 21,
    kUptime = 22,
    kMaximumTemperature = 23,
    kLogEvents = 24,
    kUnregulatedVoltage = 25,
    kUnregulatedCurrent = 26,
    kTemperature = 27,
    kMinimumTemperature = 28,
    kInputPowerSource = 29,
    kInputPowerBehavior = 30,
    kInputPowerBehaviorConfig = 31,
    kName = 32,
    kPowerLimit = 33,
    kPowerLimitMax = 34,
    kPowerLimitState = 35,
    kResetDeviceToFactoryDefaults = 37,
    kLinkInterface = 38,
    kHardwareVersion = 40,
    kErrors = 41,
    kLEDMaxBrightness = 42,
    kBuild = 43,
    kProtocolFeatures = 45,
};

// Converts between the word counts callers use and the byte lengths the array helpers take: 3
// words are 12 bytes.
constexpr size_t kWordSize = sizeof(uint32_t);

} // namespace

void SystemClass::init(Module* module, uint8_t index)
{
    // Fixing the command to cmdSYSTEM is what makes the option codes above mean system options;
    // the same numbers under another command address another entity class.
    EntityClass::init(module, cmdSYSTEM, index);
}

// Fetches the option as an unsigned word and reinterprets the bits as two's complement, so a raw
// 0xFFFFFF38 comes out as -200.
aErr SystemClass::getSigned(uint8_t option, int32_t* value)
{
    // Tested here because getUEI32 is handed the local raw and so can't notice a null value
    // pointer.
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr e = getUEI32(option, &raw);
    // A stale result still comes with a reading, so it is stored too and the caller sees
    // aErrStreamStale beside it. After other errors *value keeps what it held.
    if (e == aErrNone || e == aErrStreamStale) *value = int32_t(raw);
    return e;
}

aErr SystemClass::getModule(uint8_t* address)
{
    return getUEI8(kModule, address);
}
aErr SystemClass::setRouter(uint8_t address)
{
    return setUEI8(kRouter, address);
}
aErr SystemClass::getRouter(uint8_t* address)
{
    return getUEI8(kRouter, address);
}
aErr SystemClass::setHBInterval(uint8_t interval)
{
    return setUEI8(kHBInterval, interval);
}
aErr SystemClass::getHBInterval(uint8_t* interval)
{
    return getUEI8(kHBInterval, interval);
}
aErr SystemClass::setLED(uint8_t state)
{
    return setUEI8(kLED, state);
}
aErr SystemClass::getLED(uint8_t* state)
{
    return getUEI8(kLED, state);
}
aErr SystemClass::setBootSlot(uint8_t slot)
{
    return setUEI8(kBootSlot, slot);
}
aErr SystemClass::getBootSlot(uint8_t* slot)
{
    return getUEI8(kBootSlot, slot);
}
// The word is handed over still packed; splitting it into its parts is left to the caller.
aErr SystemClass::getVersion(uint32_t* version)
{
    return getUEI32(kVersion, version);
}
aErr SystemClass::getModel(uint8_t* model)
{
    return getUEI8(kModel, model);
}
aErr SystemClass::getSerialNumber(uint32_t* serial)
{
    return getUEI32(kSerialNumber, serial);
}
// Sent as a call: the option alone is the request, with no value to pass or read back. reset,
// logEvents and resetDeviceToFactoryDefaults work the same way.
aErr SystemClass::save()
{
    return callUEI(kSave);
}
aErr SystemClass::reset()
{
    return callUEI(kReset);
}
aErr SystemClass::getInputVoltage(uint32_t* voltage)
{
    return getUEI32(kInputVoltage, voltage);
}

// Of options 13 to 16 only the software offset, 15, has a set here; the others can just be read.
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset)
{
    return getUEI8(kModuleHardwareOffset, offset);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* address)
{
    return getUEI8(kModuleBaseAddress, address);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t offset)
{
    return setUEI8(kModuleSoftwareOffset, offset);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset)
{
    return getUEI8(kModuleSoftwareOffset, offset);
}

// A different option from the one getRouter reads (16 against 2), so the two results needn't
// agree.
aErr SystemClass::getRouterAddressSetting(uint8_t* address)
{
    return getUEI8(kRouterAddressSetting, address);
}

aErr SystemClass::routeToMe(uint8_t enable)
{
    return setUEI8(kRouteToMe, enable);
}
aErr SystemClass::getInputCurrent(uint32_t* current)
{
    return getUEI32(kInputCurrent, current);
}
aErr SystemClass::getUptime(uint32_t* uptime)
{
    return getUEI32(kUptime, uptime);
}

// Goes through getSigned, as the other temperature readings do, so that values below zero keep
// their sign.
aErr SystemClass::getMaximumTemperature(int32_t* temperature)
{
    return getSigned(kMaximumTemperature, temperature);
}

aErr SystemClass::logEvents()
{
    return callUEI(kLogEvents);
}

// Signed, unlike getInputVoltage, which passes its word through unsigned; the caller's variable
// must be an int32_t to match.
aErr SystemClass::getUnregulatedVoltage(int32_t* voltage)
{
    return getSigned(kUnregulatedVoltage, voltage);
}

aErr SystemClass::getUnregulatedCurrent(int32_t* current)
{
    return getSigned(kUnregulatedCurrent, current);
}

aErr SystemClass::getTemperature(int32_t* temperature)
{
    return getSigned(kTemperature, temperature);
}

aErr SystemClass::getMinimumTemperature(int32_t* temperature)
{
    return getSigned(kMinimumTemperature, temperature);
}

aErr SystemClass::getInputPowerSource(uint8_t* source)
{
    return getUEI8(kInputPowerSource, source);
}

aErr SystemClass::setInputPowerBehavior(uint8_t behavior)
{
    return setUEI8(kInputPowerBehavior, behavior);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* behavior)
{
    return getUEI8(kInputPowerBehavior, behavior);
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count)
{
    // A null pointer is accepted only together with a count of 0, where there is nothing to read.
    if (count > 0 && !words) return aErrParam;
    // The words go out as raw bytes in host order, not in the big-endian order of single values:
    // on a little-endian host 1 is sent as 01 00 00 00.
    return setUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(words),
                       count * kWordSize);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* received)
{
    // The capacity is given in bytes, and *received is at first a byte count as well.
    const aErr e = getUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words),
                               count * kWordSize, received);
    // Leaves before the conversion below, which makes sense only for a completed read.
    if (e != aErrNone) return e;
    // Turns the byte count into words: 12 bytes become 3, while 10 bytes are not whole words and
    // give aErrMemory.
    return getUEIBytesCheck(received, kWordSize);
}

aErr SystemClass::setName(const uint8_t* name, size_t length)
{
    return setUEIBytes(kName, name, length);
}

aErr SystemClass::getName(uint8_t* buffer, size_t length, size_t* received)
{
    // The truncating read is used so that a short buffer yields the start of the name instead of
    // an error.
    const aErr e = getUEIBytesTruncated(kName, buffer, length, received);
    if (e != aErrNone) return e;
    // With a unit of 1 any length is whole, so *received stays a count of bytes.
    return getUEIBytesCheck(received, 1);
}

aErr SystemClass::getPowerLimit(uint32_t* limit)
{
    return getUEI32(kPowerLimit, limit);
}
// Only the maximum can be set through this class; option 33, read by getPowerLimit, has no set.
aErr SystemClass::setPowerLimitMax(uint32_t limit)
{
    return setUEI32(kPowerLimitMax, limit);
}
aErr SystemClass::getPowerLimitMax(uint32_t* limit)
{
    return getUEI32(kPowerLimitMax, limit);
}

aErr SystemClass::getPowerLimitState(uint32_t* state)
{
    return getUEI32(kPowerLimitState, state);
}

aErr SystemClass::resetDeviceToFactoryDefaults()
{
    return callUEI(kResetDeviceToFactoryDefaults);
}

aErr SystemClass::setLinkInterface(uint8_t interface)
{
    return setUEI8(kLinkInterface, interface);
}

aErr SystemClass::getLinkInterface(uint8_t* interface)
{
    return getUEI8(kLinkInterface, interface);
}

aErr SystemClass::getHardwareVersion(uint32_t* version)
{
    return getUEI32(kHardwareVersion, version);
}

aErr SystemClass::getErrors(uint32_t* errors)
{
    return getUEI32(kErrors, errors);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t level)
{
    return setUEI8(kLEDMaxBrightness, level);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* level)
{
    return getUEI8(kLEDMaxBrightness, level);
}

aErr SystemClass::getBuild(uint32_t* build)
{
    return getUEI32(kBuild, build);
}

aErr SystemClass::getProtocolFeatures(uint32_t* features)
{
    return getUEI32(kProtocolFeatures, features);
}

} // namespace Kestrelon
} // namespace Veltrane
