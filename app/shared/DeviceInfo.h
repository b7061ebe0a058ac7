// One discovered module, copied by value.
#ifndef UPDATER_DEVICE_INFO_H
#define UPDATER_DEVICE_INFO_H

#include "discover.h"

#include <cstdint>
#include <string>

// A plain record whose own numbers all start at zero and whose strings start empty, so a
// default-constructed one has no indeterminate numbers.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t busAddress = 0;
    uint32_t build = 0;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    std::string modelName;
    std::string name;
    uint32_t error = 0;
};

#endif
