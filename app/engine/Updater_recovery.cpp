// Rescuing a device whose firmware does not run: its chip's fingerprint names, through the
// update server, the device and the build; the recovery image then goes straight into an
// LPC's flash through its boot loader, or through the i.MX live loader with the upgrade
// protocol.
#include "Updater.h"

#include "FirmwareFile.h"
#include "Interrupt.h"
#include "PhaseDriver.h"
#include "Reconnect.h"
#include "Recovery.h"
#include "SerialOpenFailure.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "NXPFlashWriter.h"
#include "NXPSerial.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "aTime.h"

#include <stdexcept>
#include <vector>

using Veltrane::Kestrelon::Module;

namespace {

const int kInfo = kLevelInfo;
const int kError = kLevelError;
// Prepare and Erase take an inclusive range, so 0 to 29 covers 30 sectors.
constexpr uint32_t kLastSector = 29;
constexpr uint32_t kEndMarkerPayload = 4; // a block of 8 bytes ends an LPC recovery image

} // namespace

Outcome _recover_firmware_lpc(EventReporter& events, BirdFile& bird, const std::string& port,
                              uint32_t baudRate, bool keepEcho)
{
    // The boot loader still runs at the rate it was synchronised at for the fingerprint: a
    // new rate is set with its baud-rate command before the port follows.
    NXPSerialClass isp;
    const int opened = isp.Connect(port.c_str(), kFingerprintBaudRate);
    if (opened != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        const std::string why = DescribeSerialOpenFailure(port, aErr(opened));
        events.message(kError, "%s", why.c_str());
        return Outcome::failed(aErrConnection, why);
    }
    if (baudRate != kFingerprintBaudRate) {
        if (isp.SetBaudRate(baudRate) != aErrNone) {
            events.message(kError, "The boot loader did not take the rate of %u baud", baudRate);
            return Outcome::failed(aErrConfiguration, "The boot loader did not take the rate of " +
                                                          std::to_string(baudRate) + " baud");
        }
        if (isp.Connect(port.c_str(), baudRate) != aErrNone) {
            Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
            return Outcome::failed(aErrConnection, "Could not connect to " + port + " at " +
                                                       std::to_string(baudRate) + " baud");
        }
    }

    // Every block is checked before anything is erased.
    std::vector<NXPFlashBlock> blocks;
    for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (b.length < BirdFile::BLOCK_ADDRESS_SIZE) {
            events.message(kError, "Recovery image %s has a block too short for its address",
                           bird.path.c_str());
            return Outcome::failed(aErrParse, "Recovery image " + bird.path +
                                                  " has a block too short for its address");
        }
        if (b.length - BirdFile::BLOCK_ADDRESS_SIZE == kEndMarkerPayload) break;
        blocks.push_back({b.address, b.data + BirdFile::BLOCK_ADDRESS_SIZE,
                          size_t(b.length - BirdFile::BLOCK_ADDRESS_SIZE)});
    }
    if (NXPFlashWriter::CheckBlocks(blocks.data(), blocks.size()) != aErrNone) {
        events.message(kError, "Recovery image %s does not fit the chip's flash",
                       bird.path.c_str());
        return Outcome::failed(aErrRange,
                               "Recovery image " + bird.path + " does not fit the chip's flash");
    }

    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return Outcome::failed(aErrIO, "the boot loader could not unlock the flash");
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return Outcome::failed(aErrIO, "the boot loader could not prepare the flash");
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return Outcome::failed(aErrIO, "the boot loader could not erase the flash");
    }
    if (!keepEcho) isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path.c_str());

    const int count = int(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size());
    NXPFlashWriter writer(isp);
    size_t written = 0;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const NXPFlashBlock& block = blocks[k];
        // Interrupted: stop between flash blocks, each written and checked whole.
        if (InterruptRequested())
            return Outcome::failed(aErrCancel, "interrupted before block " + std::to_string(k + 1));
        events.message(kInfo, "Transferring firmware block %d of %d, %d bytes", int(k + 1),
                       count - 1, int(block.length));
        events.progressStarted();
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 int(block.length), block.address);
        const int e = writer.WriteBlock(block, [&](size_t done, size_t total) {
            events.progress(done, total, uint32_t(k + 1), uint32_t(count - 1));
        });
        events.progressEnded();
        if (e != aErrNone) {
            events.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", e,
                           aError_GetErrorText(e));
            return Outcome::failed(aErr(e), "writing block " + std::to_string(k + 1) +
                                                " at address " + std::to_string(block.address) +
                                                " failed: " + aError_GetErrorText(e));
        }
        written += block.length;
    }
    events.message(kInfo, "Transferred %d blocks, %d total bytes", count - 1, int(written));
    const int e = isp.SetEcho(true);
    if (e != aErrNone) {
        events.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", e,
                       aError_GetErrorText(e));
        return Outcome::failed(aErr(e), std::string("the boot loader's echo could not be set: ") +
                                            aError_GetErrorText(e));
    }
    events.message(kInfo, "Rebooting Device");
    isp.ExecuteFrom(0);
    return Outcome::ok();
}

Outcome _recover_firmware_imx(EventReporter& events, BirdFile& bird, uint32_t serialNumber,
                              bool tryUEIData)
{
    Module module(0, 0);
    aErr e = _disableEther(module, events);
    if (e != aErrNone) return Outcome::failed(e, "Failed to SET network configuration");
    e = reconnectDevice(module, USB, {kLoaderSerialNumber, serialNumber}, false, events);
    if (e != aErrNone) {
        events.message(kError, "Could not connect to device");
        return Outcome::failed(e, std::string("Could not connect to device: ") +
                                      aError_GetErrorText(e));
    }
    e = _transfer_firmware(events, module, bird, false, tryUEIData);
    if (e != aErrNone) {
        events.message(kError, "Failed to transfer firmware");
        return Outcome::failed(e, std::string("Failed to transfer firmware: ") +
                                      aError_GetErrorText(e));
    }
    return Outcome::ok();
}

namespace {

// One device's recovery: the request, and what the phases produce on the way.
struct RecoveryJob {
    const EngineConfig& config;
    EventReporter& events;
    const std::string& port;
    uint32_t build;
    uint32_t baudRate;
    uint32_t serialNumber;
    const std::string& path;

    Fingerprint fp;
    uint8_t chip = kRecoveryChipNone;
    BirdFile bird;
    uint64_t start = 0;
    // Dry run: the build is not stored, and its download was only announced.
    bool pendingDownload = false;
    // Dry run of an i.MX: the fingerprint is behind the live loader, which is not started.
    bool unidentified = false;
};

// needs: port, serialNumber, path; produces: fp, chip.
Outcome sFingerprint(RecoveryJob& job)
{
    const Outcome read = readFingerprint(job.config, job.events, job.port, job.serialNumber,
                                         job.path, kFingerprintBaudRate, false, job.fp, job.chip);
    if (read) {
        job.unidentified = job.config.dryRun && job.chip == kRecoveryChipIMX;
        return read;
    }
    job.events.message(kError, "Could not get Device Identifier");
    return Outcome::failed(read.code, "Could not get Device Identifier: " + read.reason);
}

// needs: fp, build; produces: serialNumber, build (the server's recommendation unless given).
Outcome sRecoveryInfo(RecoveryJob& job)
{
    uint32_t recommended = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(job.fp.word, &job.serialNumber, &recommended,
                                              job.config.serverUrl())) {
        job.events.message(kError, "Failed to retrieve recovery information from Veltrane server");
        return Outcome::failed(aErrNotFound,
                               "Failed to retrieve recovery information from Veltrane server");
    }
    if (job.build == 0) job.build = recommended;
    return Outcome::ok();
}

// needs: path, serialNumber, build; produces: bird.
Outcome sLoadRecoveryFile(RecoveryJob& job)
{
    try {
        job.bird = loadBird(job.config, job.events, "Recovering", job.path, job.serialNumber,
                            job.build, !job.config.dryRun);
    } catch (const std::runtime_error& e) {
        if (!job.config.dryRun || !job.path.empty()) {
            job.events.message(kError, "Failed to load bird file");
            sayWhyBirdFileFailed(job.config, job.events, job.path, job.serialNumber, job.build);
            return Outcome::failed(aErrRead, std::string("Failed to load bird file: ") + e.what());
        }
        job.pendingDownload = true;
        job.events.message(kInfo, "Dry run: would download firmware build %u", job.build);
        return Outcome::ok();
    }
    if (job.bird.serialTemplate) {
        job.events.message(kError, "Updater does not support offline recovery");
        return Outcome::failed(aErrUnimplemented, "Updater does not support offline recovery");
    }
    return Outcome::ok();
}

// needs: bird, fp (an LPC image is coded with the chip's fingerprint); produces: bird decoded.
Outcome sDecodeLpcImage(RecoveryJob& job)
{
    if (job.bird.DecodeFirmwareBlocks(job.fp.word)) return Outcome::ok();
    job.events.message(kError, "Failed to load bird file");
    return Outcome::failed(aErrParse, "Failed to decode the recovery image " + job.bird.path +
                                          " with the chip's fingerprint");
}

// needs: chip, bird, port, baudRate, serialNumber, start; the time taken is said either way.
Outcome sFlash(RecoveryJob& job)
{
    if (job.unidentified) {
        job.events.message(kInfo,
                           "Dry run: would recover the i.MX chip on %s through its live loader "
                           "with the build its fingerprint names; nothing was written",
                           job.port.c_str());
        return Outcome::ok();
    }
    if (job.config.dryRun) {
        const char* how = job.chip == kRecoveryChipLPC   ? "the LPC boot loader"
                          : job.chip == kRecoveryChipIMX ? "the i.MX live loader over USB"
                                                         : "an unknown chip's loader";
        const std::string from = job.pendingDownload ? "its download" : job.bird.path;
        job.events.message(kInfo,
                           "Dry run: would recover %08X with build %u from %s through %s on %s; "
                           "nothing was written",
                           job.serialNumber, job.build, from.c_str(), how, job.port.c_str());
        return Outcome::ok();
    }
    Outcome flashed;
    if (job.chip == kRecoveryChipIMX) {
        flashed = _check_transfer_blocks(job.events, job.bird, false);
        if (flashed)
            flashed = _recover_firmware_imx(job.events, job.bird, job.serialNumber,
                                            job.config.ueiBytesLoad);
    } else if (job.chip == kRecoveryChipLPC) {
        flashed =
            _recover_firmware_lpc(job.events, job.bird, job.port, job.baudRate, job.config.lpcEcho);
    } else {
        job.events.message(kError, "Unknown device");
        flashed = Outcome::failed(aErrNotFound, "Unknown device");
    }
    job.events.message(kInfo, "Update time: %.4f sec",
                       double(aTime_GetMSTicks() - job.start) / 1000.0);
    return flashed;
}

} // namespace

Outcome Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baudRate,
                                  uint32_t serialNumber, const std::string& birdFilePath, bool)
{
    EventReporter events = reporter(serialNumber, port);
    RecoveryJob job{
        m_config,          events, port, build, baudRate, serialNumber, birdFilePath, {},
        kRecoveryChipNone, {},     0};
    job.start = aTime_GetMSTicks();
    const Outcome outcome = runPhases(
        events, {
                    {"fingerprint", [&] { return sFingerprint(job); }},
                    {"recovery info", [&] { return sRecoveryInfo(job); },
                     [&] { return birdFilePath.empty() && !job.unidentified; }},
                    {"load file", [&] { return sLoadRecoveryFile(job); },
                     [&] { return !job.unidentified; }},
                    {"decode file", [&] { return sDecodeLpcImage(job); },
                     [&] { return job.chip == kRecoveryChipLPC && !job.pendingDownload; }},
                    {"flash", [&] { return sFlash(job); }},
                });
    HistoryEntry entry;
    entry.command = "recovery";
    entry.to = !birdFilePath.empty() ? birdFilePath
               : job.build != 0      ? birdFileName(job.build)
                                     : "-";
    entry.code = outcome.code;
    entry.seconds = double(aTime_GetMSTicks() - job.start) / 1000.0;
    entry.note = m_config.historyNote;
    recordHistory(m_config, job.serialNumber, entry);
    return outcome;
}
