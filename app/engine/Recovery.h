// The steps of rescuing a device through its chip's boot loader, shared by the fingerprint
// command and the recovery flow.
#ifndef UPDATER_RECOVERY_H
#define UPDATER_RECOVERY_H

#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

#include <cstdint>
#include <string>

class BirdFile;
class Updater;
namespace Veltrane {
namespace Kestrelon {
class Module;
}
} // namespace Veltrane

// Recovery chip kinds the last fingerprint reading found.
constexpr uint8_t kRecoveryChipIMX = 1;
constexpr uint8_t kRecoveryChipLPC = 2;
// The rate an LPC boot loader is synchronised at for its fingerprint.
constexpr uint32_t kFingerprintBaudRate = 115200;

// The LPC boot loader's device serial number, read at baudRate on port.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& fp);
// Starts the i.MX live loader (from birdFilePath, the store, or a download) and reads the
// fingerprint from it over USB; resets it afterwards when resetAfter.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& storeDirectory, const std::string& port,
                          uint32_t serialNumber, const std::string& birdFilePath, Fingerprint& fp,
                          bool resetAfter);
// Writes the file's loader blocks into the i.MX boot ROM ("USB": over HID, else the serial
// port) and jumps to the loader.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird,
                               const std::string& port);
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird,
                           const std::string& port, uint32_t baudRate, Fingerprint& fp);
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serialNumber,
                           bool tryUEIData);

#endif
