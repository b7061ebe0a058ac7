// The transfers of an update as the flows run them: the RAM loader (blocks, then LOAD), the
// firmware (blocks with retries) and the restart (REBOOT).
#include "UpdaterEntity.h"

#include "BirdFile.h"
#include "Interrupt.h"
#include "Log.h"
#include "Module.h"
#include "Reconnect.h"
#include "Retry.h"

using Veltrane::Kestrelon::Module;

namespace {

// A firmware block that fails goes again from its PREPARE.
constexpr RetryRule kFirmwareBlockRule = {5, 0};
// Pause between the reconnection attempts after LOAD went unanswered.
constexpr uint32_t kLoaderRestartPauseMs = 500;

// LOAD; when it goes unanswered the device is usually re-enumerating into the loader: found
// again, the answer is awaited once more.
aErr sStartLoader(UpdaterEntity& entity, Module& module)
{
    const aErr e = entity.LoaderStart();
    if (e != aErrTimeout) return e;
    if (reconnectStartedLoader(module, kLoaderRestartPauseMs) != aErrNone) return aErrTimeout;
    return entity.AwaitLoaderStarted();
}

} // namespace

aErr _transfer_loader(EventReporter& events, Module& module, BirdFile& bird)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr e = entity.LoaderInit();
    if (e != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(e),
                 aError_GetErrorText(e));
        return e;
    }

    events.message(kLevelInfo, "Transferring loader to device");
    const std::vector<BirdBlock> loader = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    events.progressStarted();
    int transferred = 0;
    int bytes = 0;
    const int count = int(loader.size());
    for (int k = 0; k < count; ++k) {
        const BirdBlock& block = loader[size_t(k)];
        // Interrupted: stop between blocks; the loader is not started.
        if (InterruptRequested()) {
            e = aErrCancel;
            break;
        }
        events.message(kLevelInfo, "Transferring loader block %d of %d, %d bytes", k + 1, count,
                       int(block.length));
        uint16_t blockSize = 0;
        e = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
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
    events.message(kLevelInfo, "Transferred %d blocks, %d total bytes", transferred, bytes);
    events.progressEnded();
    if (e != aErrNone) {
        events.message(kLevelError, "Loader transfer failed [%d, %s]; the loader was not started",
                       int(e), aError_GetErrorText(e));
        return e;
    }

    events.message(kLevelInfo, "Starting Load on Device");
    e = sStartLoader(entity, module);
    if (e == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (e != aErrNone)
        events.message(kLevelError, "Error starting loader [%d, %s]", int(e),
                       aError_GetErrorText(e));
    return e;
}

aErr _transfer_firmware_blocks(EventReporter& events, Module& module, BirdFile& bird,
                               bool tryUEIData)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (tryUEIData && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
    const std::vector<BirdBlock> firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const unsigned count = unsigned(firmware.size());
    aErr e = aErrNone;
    int transferred = 0;
    int bytes = 0;
    for (unsigned k = 0; k < count && e == aErrNone; ++k) {
        const BirdBlock& block = firmware[k];
        // Interrupted: stop between blocks, each of which the device takes whole or not at all.
        if (InterruptRequested()) {
            e = aErrCancel;
            break;
        }
        e = retryUnder(kFirmwareBlockRule, [&](uint32_t attempt) {
            events.message(kLevelInfo, "Transferring firmware block %u of %u, %d bytes", k + 1,
                           count, int(block.length));
            if (attempt > 1) events.message(kLevelInfo, "  Retry %d", int(attempt - 1));
            uint16_t blockSize = 0;
            aErr r = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (r == aErrNone && blockSize == 0) {
                // Pieces of 0 bytes would never finish the block.
                Log::log(DEBUG_Network_FIRM,
                         "NETWORK: Invalid block size 0 in the prepare reply.\n");
                r = aErrInvalidOption;
            }
            if (r != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(r),
                         aError_GetErrorText(r));
                return Attempt::stop(r);
            }
            r = entity.FirmwareTransfer(block.data, block.length, blockSize, events, k + 1, count);
            if (r == aErrNone) return Attempt::done();
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(r),
                     aError_GetErrorText(r));
            return Attempt::retry(r);
        });
        if (e != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        ++transferred;
        bytes += int(block.length);
    }
    events.message(kLevelInfo, "Transferred %d blocks, %d total bytes", transferred, bytes);
    return e;
}

aErr _restart_device(EventReporter& events, Module& module, bool linkPersists)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, linkPersists);
    return entity.LoaderReboot(events);
}

aErr _transfer_firmware(EventReporter& events, Module& module, BirdFile& bird, bool linkPersists,
                        bool tryUEIData)
{
    const aErr e = _transfer_firmware_blocks(events, module, bird, tryUEIData);
    return e == aErrNone ? _restart_device(events, module, linkPersists) : e;
}
