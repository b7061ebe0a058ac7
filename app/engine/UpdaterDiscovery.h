// The building blocks of discovery that the update flow shares: enumeration callbacks, the
// link kind over which a serial number answers, and the reads that describe a device.
#ifndef UPDATER_UPDATERDISCOVERY_H
#define UPDATER_UPDATERDISCOVERY_H

#include "DeviceInfo.h"
#include "EventReporter.h"
#include "aError.h"
#include "discover.h"

#include <cstdint>
#include <vector>

namespace Veltrane {
namespace Kestrelon {
class Module;
}
} // namespace Veltrane

// Every enumeration and look-up passes 127.0.0.1 (network byte order): no particular
// interface.
constexpr uint32_t kAnyInterface = 0x0100007F;

// Enumeration callback: appends a DeviceInfo with the spec to the vector<DeviceInfo> ref.
bool _discovered_device(const linkSpec* spec, bool* success, void* ref);
// Enumeration callback of _discover_link_type: stops at the wanted serial number.
bool _discovered_link(const linkSpec* spec, bool* success, void* ref);
// The link kind (USB tried first, then TCPIP) over which serialNumber answers; 0 for none.
linkType _discover_link_type(uint32_t serialNumber);
// The firmware build by the raw information query; 0 on any failure.
uint32_t _get_build_number(Veltrane::Kestrelon::Module& module);
// Version, module address and router address into info; the first failure's code.
aErr _get_version(Veltrane::Kestrelon::Module& module, DeviceInfo& info);
// The user-assigned name (firmware 2.10.4 and later only; older ones keep "").
aErr _get_device_name(Veltrane::Kestrelon::Module& module, DeviceInfo& info);
// Networking off for the module's links; says "Failed to SET network configuration".
aErr _disableEther(Veltrane::Kestrelon::Module& module, EventReporter& events);
// The devices on the bus behind the router with routerSerialNumber (found over type, or the
// kind it answers over when INVALID), each connected through it and described. error (may be
// null): aErrNone, aErrNotFound when no such router answers, else why it could not be used.
std::vector<DeviceInfo> _discover_bus_devices(EventReporter& events, uint32_t routerSerialNumber,
                                              linkType type, aErr* error = nullptr);

#endif
