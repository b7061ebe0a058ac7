// Checks of a firmware file before it goes to a device, shared by the update and recovery
// flows.
#ifndef UPDATER_UPDATERFLOW_H
#define UPDATER_UPDATERFLOW_H

#include "UpdaterDisplayInterface.h"

#include <cstdint>

class BirdFile;
namespace Veltrane {
namespace Kestrelon {
class Module;
}
} // namespace Veltrane

// The file fits the connected device: it has blocks, carries the device's serial number
// (unless it is a template), the device answers with serialNumber and its model matches.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird,
                        Veltrane::Kestrelon::Module& module, uint32_t serialNumber);

// The file can be sent at all: its block scan added up, it has firmware blocks (and, when
// needLoader, loader blocks), and every loader and firmware block holds its 4-byte address.
// Prints why not.
bool _check_transfer_blocks(UpdaterDisplayInterface& display, const BirdFile& bird,
                            bool needLoader);

#endif
