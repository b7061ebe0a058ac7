// Rescuing a device whose firmware does not run: its chip's fingerprint names, through the
// update server, the device and the build; the recovery image then goes straight into an
// LPC's flash through its boot loader, or through the i.MX live loader with the upgrade
// protocol.
#include "Updater.h"

#include "Recovery.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "UpdaterFlow.h"

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "NXPFlashWriter.h"
#include "NXPSerial.h"
#include "UpdateServerRequest.h"
#include "aTime.h"

#include <stdexcept>
#include <vector>

using Veltrane::Kestrelon::Module;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;
// Prepare and Erase take an inclusive range, so 0 to 29 covers 30 sectors.
constexpr uint32_t kLastSector = 29;
constexpr uint32_t kEndMarkerPayload = 4; // a block of 8 bytes ends an LPC recovery image

} // namespace

// Writes a recovery image through the LPC boot loader. Connection, rate and image are settled
// first; from the erase onwards the old firmware is gone, and a failure leaves the flash empty or
// partly written. The firmware blocks must already be decoded by the caller.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird,
                           const std::string& port, uint32_t baudRate, Fingerprint&)
{
    // The boot loader still runs at the rate it was synchronised at for the fingerprint: a
    // new rate is set with its baud-rate command before the port follows.
    NXPSerialClass isp;
    if (isp.Connect(port.c_str(), kFingerprintBaudRate) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    // When the wanted rate equals the fingerprint rate, the port opened above is used as it is.
    if (baudRate != kFingerprintBaudRate) {
        if (isp.SetBaudRate(baudRate) != aErrNone) {
            display.message(kError, "The boot loader did not take the rate of %u baud", baudRate);
            return false;
        }
        if (isp.Connect(port.c_str(), baudRate) != aErrNone) {
            Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
            return false;
        }
    }

    // Every block is checked before anything is erased.
    std::vector<NXPFlashBlock> blocks;
    // Collects the data blocks in file order, splitting off the leading address: a length of 1028
    // becomes 1024 bytes of payload. The end marker stops the loop, so anything after it is
    // neither checked nor written.
    for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (b.length < BirdFile::BLOCK_ADDRESS_SIZE) {
            display.message(kError, "Recovery image %s has a block too short for its address",
                            bird.path.c_str());
            return false;
        }
        if (b.length - BirdFile::BLOCK_ADDRESS_SIZE == kEndMarkerPayload) break;
        blocks.push_back({b.address, b.data + BirdFile::BLOCK_ADDRESS_SIZE,
                          size_t(b.length - BirdFile::BLOCK_ADDRESS_SIZE)});
    }
    // The blocks are checked together as one set, while the chip still holds its old contents.
    if (NXPFlashWriter::CheckBlocks(blocks.data(), blocks.size()) != aErrNone) {
        display.message(kError, "Recovery image %s does not fit the chip's flash",
                        bird.path.c_str());
        return false;
    }

    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    // The boot loader refuses erase and write commands until it is unlocked, and sectors must be
    // prepared before they can be erased; the three steps cannot change places.
    if (isp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    // Echo is off for the duration of the block transfer and goes back on after the last block.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path.c_str());

    // Counts the firmware blocks of the file including the end marker. With ten data blocks and a
    // marker it is 11, and the messages show count - 1, that is 10.
    const int count = int(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size());
    NXPFlashWriter writer(isp);
    size_t written = 0;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const NXPFlashBlock& block = blocks[k];
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", int(k + 1),
                        count - 1, int(block.length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 int(block.length), block.address);
        // Called back during the write; 512 of 4096 bytes moves the bar to 0.125.
        const int e = writer.WriteBlock(block, [&](size_t done, size_t total) {
            display.update_progress(double(done) / double(total), nullptr);
        });
        // Closes the progress bar before the result is looked at, so that an error message does
        // not land on an open bar.
        display.display_progress(false);
        // Returns without the restart below, so a partly written image is not started from here.
        if (e != aErrNone) {
            display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", e,
                            aError_GetErrorText(e));
            return false;
        }
        written += block.length;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", count - 1, int(written));
    const int e = isp.SetEcho(true);
    if (e != aErrNone) {
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", e,
                        aError_GetErrorText(e));
        return false;
    }
    display.message(kInfo, "Rebooting Device");
    // Reached only when every collected block was written and the echo was restored; execution
    // begins at address 0.
    isp.ExecuteFrom(0);
    return true;
}

// Sends the firmware through the live loader that Get_Fingerprint left running. It makes its own
// Module and connection, since the one used for the fingerprint ended with that call.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serialNumber,
                           bool tryUEIData)
{
    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) return false;
    // The loader may answer with the shared loader number or with the device's own, so both are
    // tried, the shared one first. Since the shared number is in the list, _rediscover gives up if
    // more than one such loader is connected.
    if (!_rediscover(module, USB, {UpdaterEntity::LOADER_SERIAL_NUMBER, serialNumber}, false,
                     display)) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    // The first flag is false because the device is connected directly; Update_Firmware passes
    // true there for a device behind a router.
    if (_transfer_firmware(display, module, bird, false, tryUEIData) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}

// Recovery in order: read the fingerprint, learn serial number and build, load the image, then
// write it by the path that suits the chip. The fingerprint is needed even when a file is given,
// because it sets m_recoveryChip and decodes the LPC blocks.
bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baudRate,
                               uint32_t serialNumber, const std::string& birdFilePath, bool)
{
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fp;
    // Always read at the fixed fingerprint rate; the caller's baudRate applies to the LPC transfer
    // alone. No reset afterwards, as the loader must keep running.
    if (!Get_Fingerprint(fp, port, serialNumber, birdFilePath, kFingerprintBaudRate, false)) {
        m_display.message(kError, "Could not get Device Identifier");
        return false;
    }
    if (birdFilePath.empty()) {
        uint32_t recommended = 0;
        // Replaces the caller's serial number with the one the server has for this fingerprint.
        // With a file given the server is not asked, and the caller's serial number stays in
        // force.
        if (!UpdateServerRequest::GetRecoveryInfo(fp.word, &serialNumber, &recommended,
                                                  m_url.empty() ? nullptr : m_url.c_str())) {
            m_display.message(kError,
                              "Failed to retrieve recovery information from Veltrane server");
            return false;
        }
        // A build named by the caller takes precedence over the recommended one.
        if (build == 0) build = recommended;
    }

    BirdFile bird;
    try {
        // Downloading is allowed here, unlike in Update_Firmware, so a build missing from the
        // local store is fetched.
        bird = load_bird("Recovering", birdFilePath, serialNumber, build, true);
    } catch (const std::runtime_error&) {
        m_display.message(kError, "Failed to load bird file");
        return false;
    }
    // A template has no serial number of its own. Update_Firmware fills one in, but recovery
    // accepts only images made for a specific device.
    if (bird.serialTemplate) {
        m_display.message(kError, "Updater does not support offline recovery");
        return false;
    }

    bool ok = false;
    if (m_recoveryChip == kRecoveryChipIMX) {
        // No loader blocks are required, because the live loader is already running; the check
        // runs first so that an unsuitable file is turned down before connecting.
        ok = _check_transfer_blocks(m_display, bird, false) &&
             _recover_firmware_imx(m_display, bird, serialNumber, m_ueiBytesLoad);
    } else if (m_recoveryChip == kRecoveryChipLPC) {
        // Depends on the fingerprint words read above and has to come before the flash routine,
        // which takes addresses and payload from the decoded blocks.
        if (!bird.DecodeFirmwareBlocks(fp.word)) {
            m_display.message(kError, "Failed to load bird file");
            return false;
        }
        ok = _recover_firmware_lpc(m_display, bird, port, baudRate, fp);
    } else {
        m_display.message(kError, "Unknown device");
    }
    // Shown after failed transfers too; the ticks are milliseconds, so 12345 prints as 12.3450.
    m_display.message(kInfo, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
    return ok;
}
