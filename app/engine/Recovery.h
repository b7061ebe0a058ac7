// The steps of rescuing a device through its chip's boot loader, shared by the fingerprint
// command and the recovery flow.
#ifndef UPDATER_RECOVERY_H
#define UPDATER_RECOVERY_H

#include "EngineConfig.h"
#include "EventReporter.h"
#include "Fingerprint.h"
#include "Outcome.h"
#include "aError.h"

#include <cstdint>
#include <string>

class BirdFile;

// Recovery chip kinds a fingerprint reading finds.
constexpr uint8_t kRecoveryChipNone = 0;
constexpr uint8_t kRecoveryChipIMX = 1;
constexpr uint8_t kRecoveryChipLPC = 2;
// The rate an LPC boot loader is synchronised at for its fingerprint.
constexpr uint32_t kFingerprintBaudRate = 115200;

// The fingerprint of the chip on port, as phases: an LPC boot loader answers it at baudRate;
// otherwise the i.MX live loader (from birdFilePath, the store, or a download) is started and
// read over USB, and reset afterwards when resetAfter. chip gets the kind that answered. A dry
// run stops an i.MX before its live loader is started (fp is then not read) and says so.
// Its phases' events come within whatever phase of the caller's runs it.
Outcome readFingerprint(const EngineConfig& config, EventReporter& events, const std::string& port,
                        uint32_t serialNumber, const std::string& birdFilePath, uint32_t baudRate,
                        bool resetAfter, Fingerprint& fp, uint8_t& chip);

// The LPC boot loader's device serial number, read at baudRate on port.
// openError (may be null): the result of opening the port.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& fp,
                          aErr* openError = nullptr);
// Writes the file's loader blocks into the i.MX boot ROM ("USB": over HID, else the serial
// port) and jumps to the loader.
aErr _transfer_recovery_loader(EventReporter& events, BirdFile& bird, const std::string& port);
// keepEcho (-e): the boot loader keeps echoing what it receives during the transfer.
Outcome _recover_firmware_lpc(EventReporter& events, BirdFile& bird, const std::string& port,
                              uint32_t baudRate, bool keepEcho = false);
Outcome _recover_firmware_imx(EventReporter& events, BirdFile& bird, uint32_t serialNumber,
                              bool tryUEIData);

#endif
