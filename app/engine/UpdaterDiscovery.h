// The building blocks of discovery that the update flow shares: enumeration callbacks, the
// link kind over which a serial number answers, and the reads that describe a device.
#ifndef UPDATER_UPDATERDISCOVERY_H
#define UPDATER_UPDATERDISCOVERY_H

#include "DeviceInfo.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"
#include "discover.h"

#include <cstdint>
#include <initializer_list>

namespace Veltrane {
namespace Kestrelon {
class Module;
}
} // namespace Veltrane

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
// Connects module to the device answering with the first of serialNumbers that answers, on
// links of type: up to 15 attempts a second apart, refreshing the USB context before every third
// when refreshUsb. False when none answers, or (on USB, looking for the loaders' shared serial
// number) when several devices answer with that number: they cannot be told apart.
bool _rediscover(Veltrane::Kestrelon::Module& module, linkType type,
                 std::initializer_list<uint32_t> serialNumbers, bool refreshUsb,
                 UpdaterDisplayInterface& display);
// Networking off for the module's links; prints "Failed to SET network configuration".
aErr _disableEther(Veltrane::Kestrelon::Module& module, UpdaterDisplayInterface& display);

#endif
