// SystemClass: the system entity (cmdSYSTEM) of a module: its address, router, version,
// model, serial number, name, build, power and temperature readings, and the calls that
// save, reset and route. Each accessor is one typed UEI get, set or call of the option
// named beside it (EntityClass); results and threads as there.
#ifndef KESTRELON2_API_SYSTEMCLASS_H
#define KESTRELON2_API_SYSTEMCLASS_H

#include "Entity.h"

namespace Veltrane {
namespace Kestrelon {

class SystemClass : public EntityClass {
public:
    // Binds to module's system entity index (usually 0).
    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);                 // option 1
    aErr setRouter(uint8_t address);                  // option 2
    aErr getRouter(uint8_t* address);                 // option 2
    aErr setHBInterval(uint8_t interval);             // option 3
    aErr getHBInterval(uint8_t* interval);            // option 3
    aErr setLED(uint8_t state);                       // option 4
    aErr getLED(uint8_t* state);                      // option 4
    aErr setBootSlot(uint8_t slot);                   // option 6
    aErr getBootSlot(uint8_t* slot);                  // option 6
    aErr getVersion(uint32_t* version);               // option 7, packed version
    aErr getModel(uint8_t* model);                    // option 8
    aErr getSerialNumber(uint32_t* serialNumber);     // option 9
    aErr save();                                      // option 10
    aErr reset();                                     // option 11
    aErr getInputVoltage(uint32_t* voltage);          // option 12
    aErr getModuleHardwareOffset(uint8_t* offset);    // option 13
    aErr getModuleBaseAddress(uint8_t* address);      // option 14
    aErr setModuleSoftwareOffset(uint8_t offset);     // option 15
    aErr getModuleSoftwareOffset(uint8_t* offset);    // option 15
    aErr getRouterAddressSetting(uint8_t* address);   // option 16
    aErr routeToMe(uint8_t enable);                   // option 20
    aErr getInputCurrent(uint32_t* current);          // option 21
    aErr getUptime(uint32_t* uptime);                 // option 22
    aErr getMaximumTemperature(int32_t* temperature); // option 23
    aErr logEvents();                                 // option 24
    aErr getUnregulatedVoltage(int32_t* voltage);     // option 25
    aErr getUnregulatedCurrent(int32_t* current);     // option 26
    aErr getTemperature(int32_t* temperature);        // option 27
    aErr getMinimumTemperature(int32_t* temperature); // option 28
    aErr getInputPowerSource(uint8_t* source);        // option 29
    aErr setInputPowerBehavior(uint8_t behavior);     // option 30
    aErr getInputPowerBehavior(uint8_t* behavior);    // option 30
    // Option 31: count 32-bit words, sent as they lie in memory (words may be NULL only
    // for 0); the get receives up to count words, *received counting words. aErrMemory:
    // a length that is not whole words.
    aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    aErr getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* received);
    // Option 32: the name, a byte array without terminator. A name longer than the buffer
    // is read truncated to length bytes (aErrNone); *received counts the bytes.
    aErr setName(const uint8_t* name, size_t length);
    aErr getName(uint8_t* buffer, size_t length, size_t* received);
    aErr getPowerLimit(uint32_t* limit);          // option 33
    aErr setPowerLimitMax(uint32_t limit);        // option 34
    aErr getPowerLimitMax(uint32_t* limit);       // option 34
    aErr getPowerLimitState(uint32_t* state);     // option 35
    aErr resetDeviceToFactoryDefaults();          // option 37
    aErr setLinkInterface(uint8_t interface);     // option 38
    aErr getLinkInterface(uint8_t* interface);    // option 38
    aErr getHardwareVersion(uint32_t* version);   // option 40
    aErr getErrors(uint32_t* errors);             // option 41
    aErr setLEDMaxBrightness(uint8_t level);      // option 42
    aErr getLEDMaxBrightness(uint8_t* level);     // option 42
    aErr getBuild(uint32_t* build);               // option 43
    aErr getProtocolFeatures(uint32_t* features); // option 45

private:
    aErr getSigned(uint8_t option, int32_t* value);
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
