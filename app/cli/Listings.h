// Printers of engine results: a recovery chip's fingerprint, a build list and a device list.
// Each prints through the display at information level, one message per line.
#ifndef UPDATER_LISTINGS_H
#define UPDATER_LISTINGS_H

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber);
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                          linkType transport);

#endif
