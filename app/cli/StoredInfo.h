// The -I command: what the store holds for one device, or for every stored device.
#ifndef UPDATER_STORED_INFO_H
#define UPDATER_STORED_INFO_H

#include "Updater.h"
#include "UpdaterDisplayInterface.h"

#include <nlohmann/json.hpp>

#include <cstdint>

// Prints the device's settings, stored builds and history (every stored device's when
// allDevices). 0 when there was something to show, 1 after saying why not.
int _display_stored_info(UpdaterDisplayInterface& display, Updater& updater, uint32_t serialNumber,
                         bool allDevices);

// The same as a JSON document: {"schema", "command": "info", "ok", "devices": [...]} and
// "missing": the serial numbers the store knows nothing of.
nlohmann::json _stored_info_document(Updater& updater, uint32_t serialNumber, bool allDevices);

#endif
