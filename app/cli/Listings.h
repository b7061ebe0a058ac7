// Printers of engine results: a recovery chip's fingerprint, a build list and a device list.
// Each prints through the display at information level, one message per line.
#ifndef UPDATER_LISTINGS_H
#define UPDATER_LISTINGS_H

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdateJournal.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber);
// A module in its loader (the loader serial number) gets a line after its own: the update
// its journal says was interrupted there, or how to recover it without one.
void _display_device_list(
    UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, linkType transport,
    const std::vector<UpdateJournal>& journals = std::vector<UpdateJournal>());
// The journals that match a loader found at spec (none for a module not in its loader).
std::vector<UpdateJournal> _journals_at(const linkSpec& spec,
                                        const std::vector<UpdateJournal>& journals);

#endif
