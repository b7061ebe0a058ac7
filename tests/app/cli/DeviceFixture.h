// A discovered device as the listings tests describe it: a hub with a name and a version.
#ifndef TESTS_APP_CLI_DEVICE_FIXTURE_H
#define TESTS_APP_CLI_DEVICE_FIXTURE_H

#include "DeviceInfo.h"

#include <cstdint>

inline DeviceInfo testDevice(linkType type, uint32_t serial = 0x40F5849A, uint8_t model = 0x13)
{
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serial_num = serial;
    d.spec.module = 6;
    d.spec.router = 0x10;
    d.spec.model = model;
    d.build = 99528558;
    d.versionMajor = 2;
    d.versionMinor = 12;
    d.versionPatch = 5;
    d.name = "bench hub";
    return d;
}

#endif
