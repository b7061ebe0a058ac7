// The two phases of an update as the flow runs them: the RAM loader (blocks, then LOAD) and
// the firmware (blocks with retries, then REBOOT).
#include "UpdaterEntity.h"

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"

using Veltrane::Kestrelon::Module;

namespace {

// Attempts per firmware block, counting the first one.
constexpr uint32_t kFirmwareAttempts = 5;

} // namespace

// Initialises the resident loader, sends each loader block and starts the result.
// CheckUEIDataSupport is not called, so the blocks take the raw DATA path. Any error before
// LoaderStart ends the phase without starting anything.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird)
{
    UpdaterEntity entity;
    // The last argument matters only to LoaderReboot, which this phase does not call.
    entity.init(&module, 0, true, false);
    aErr e = entity.LoaderInit();
    if (e != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(e),
                 aError_GetErrorText(e));
        return e;
    }

    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring loader to device");
    const std::vector<BirdBlock> loader = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int transferred = 0;
    int bytes = 0;
    const int count = int(loader.size());
    for (int k = 0; k < count; ++k) {
        const BirdBlock& block = loader[size_t(k)];
        display.message(UpdaterDisplayInterface::LEVEL_INFO,
                        "Transferring loader block %d of %d, %d bytes", k + 1, count,
                        int(block.length));
        uint16_t blockSize = 0;
        e = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A missing prepare reply does not stop the block: its data is sent anyway, and the sum
        // check in LoaderTransfer decides. A refusal or any other error does stop it. blockSize is
        // not used for loader blocks.
        if (e != aErrNone && e != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(e),
                     aError_GetErrorText(e));
            break;
        }
        e = entity.LoaderTransfer(block.data, block.length);
        if (e != aErrNone) {
            // The device must not jump into a loader with a block missing.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(e),
                     aError_GetErrorText(e));
            break;
        }
        ++transferred;
        bytes += int(block.length);
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                    transferred, bytes);
    display.display_progress(false);
    // e holds the result of the last step tried, so one failed block is enough to get here, even
    // when earlier ones were transferred.
    if (e != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Loader transfer failed [%d, %s]; the loader was not started", int(e),
                        aError_GetErrorText(e));
        return e;
    }

    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Starting Load on Device");
    e = entity.LoaderStart();
    // A device that jumps into the new loader may leave the link before it answers, so silence
    // counts as success.
    if (e == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (e != aErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error starting loader [%d, %s]",
                        int(e), aError_GetErrorText(e));
    return e;
}

// Sends every firmware block in file order and reboots the device only when all of them were
// written. A block that fails for good ends the phase, so the device is not told to restart with
// part of the firmware.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird,
                        bool linkPersists, bool tryUEIData)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, linkPersists);
    // Pooled packets are tried only after UEI data proved to be supported. Neither result is kept
    // in e, because a device lacking either can still be updated over the path that remains
    // selected.
    if (tryUEIData && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
    const std::vector<BirdBlock> firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const unsigned count = unsigned(firmware.size());
    aErr e = aErrNone;
    int transferred = 0;
    int bytes = 0;
    for (unsigned k = 0; k < count && e == aErrNone; ++k) {
        const BirdBlock& block = firmware[k];
        // A retry starts the whole block again with a new prepare, since the pieces are sent from
        // the beginning of the block each time. Pieces written in a failed attempt are therefore
        // sent once more.
        for (uint32_t attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO,
                            "Transferring firmware block %u of %u, %d bytes", k + 1, count,
                            int(block.length));
            if (attempt > 0)
                display.message(UpdaterDisplayInterface::LEVEL_INFO, "  Retry %d", int(attempt));
            uint16_t blockSize = 0;
            e = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (e == aErrNone && blockSize == 0) {
                // Pieces of 0 bytes would never finish the block.
                Log::log(DEBUG_Network_FIRM,
                         "NETWORK: Invalid block size 0 in the prepare reply.\n");
                e = aErrInvalidOption;
            }
            // This break leaves the retry loop, so a failed prepare is final for the block. Only
            // an error from FirmwareTransfer below leads to another attempt.
            if (e != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(e),
                         aError_GetErrorText(e));
                break;
            }
            e = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (e == aErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(e),
                     aError_GetErrorText(e));
        }
        // Reached with an error either after a failed prepare or after the fifth failed transfer.
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        ++transferred;
        bytes += int(block.length);
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                    transferred, bytes);
    // The wait for the restart belongs to the result: a device that stays connected past the limit
    // makes the phase fail, although all blocks were written.
    if (e == aErrNone) e = entity.LoaderReboot(display);
    return e;
}
