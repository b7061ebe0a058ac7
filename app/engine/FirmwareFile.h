// The firmware file of an update or recovery: where it comes from, and the checks it passes
// before anything of it goes to a device.
#ifndef UPDATER_FIRMWARE_FILE_H
#define UPDATER_FIRMWARE_FILE_H

#include "EngineConfig.h"
#include "EventReporter.h"
#include "Outcome.h"

#include <cstdint>
#include <string>

class BirdFile;
namespace Veltrane {
namespace Kestrelon {
class Module;
}
} // namespace Veltrane

// The file at path when given, else the device's stored file named after build (downloaded
// first when allowDownload and it cannot be read). Says "<verb> from Birdfile: <path>" or
// "<verb> firmware with build: <build>". Throws std::runtime_error when it cannot be loaded.
BirdFile loadBird(const EngineConfig& config, EventReporter& events, const char* verb,
                  const std::string& path, uint32_t serialNumber, uint32_t build,
                  bool allowDownload);

// The file fits the connected device: it has blocks, carries the device's serial number
// (unless it is a template), the device answers with serialNumber and its model matches.
Outcome _validate_birdfile(EventReporter& events, BirdFile& bird,
                           Veltrane::Kestrelon::Module& module, uint32_t serialNumber);

// The file can be sent at all: its block scan added up, it has firmware blocks (and, when
// needLoader, loader blocks), and every loader and firmware block holds its 4-byte address.
// Says why not.
Outcome _check_transfer_blocks(EventReporter& events, const BirdFile& bird, bool needLoader);

// Says on a line of its own why the firmware file of an update or recovery could not be
// loaded: the file at path when given, else the device's stored file of build.
void sayWhyBirdFileFailed(const EngineConfig& config, EventReporter& events,
                          const std::string& path, uint32_t serialNumber, uint32_t build);

// The stored file name of a build.
std::string birdFileName(uint32_t build);

#endif
