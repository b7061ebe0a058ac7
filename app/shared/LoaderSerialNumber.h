// The serial number a device's loader answers with before it knows its own (an i.MX live
// loader, a device that re-enumerated into its loader). Several devices can share it.
#ifndef UPDATER_LOADER_SERIAL_NUMBER_H
#define UPDATER_LOADER_SERIAL_NUMBER_H

#include <cstdint>

constexpr uint32_t kLoaderSerialNumber = 0xBCDBFBEE;

#endif
