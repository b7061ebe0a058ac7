#include "FirmwareFile.h"

#include "BuildNumber.h"
#include "TextFormat.h"

#include "BirdFile.h"
#include "BirdFileCheck.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "path.h"

#include <cstdio>
#include <stdexcept>

using Veltrane::Kestrelon::Module;

std::string birdFileName(uint32_t build)
{
    return std::to_string(build) + ".bird";
}

uint32_t storedBuild(const std::string& value)
{
    const std::string extension = ".bird";
    std::string number = value;
    if (number.size() > extension.size() &&
        number.compare(number.size() - extension.size(), extension.size(), extension) == 0)
        number.erase(number.size() - extension.size());
    for (char c : number)
        if (c < '0' || c > '9') return 0;
    uint32_t build = 0;
    return _to_build(number, build) ? build : 0;
}

void sayWhyBirdFileFailed(const EngineConfig& config, EventReporter& events,
                          const std::string& path, uint32_t serialNumber, uint32_t build)
{
    char folder[16];
    std::snprintf(folder, sizeof folder, "%08X", serialNumber);
    const std::string file =
        path.empty() ? BuildPath(config.storeDirectory, folder, birdFileName(build)) : path;
    const std::string why = DescribeBirdFileProblem(file);
    if (!why.empty()) events.message(kLevelError, "%s", why.c_str());
}

BirdFile loadBird(const EngineConfig& config, EventReporter& events, const char* verb,
                  const std::string& path, uint32_t serialNumber, uint32_t build,
                  bool allowDownload)
{
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(events, config.storeDirectory, "load_bird", !config.dryRun);
    if (!store) return BirdFile();
    if (!path.empty()) {
        events.message(kLevelInfo, "%s from Birdfile: %s", verb, path.c_str());
        // The format is checked whatever the override says: it skips model checks only.
        if (!BirdFile::VerifyFile(path.c_str()))
            throw std::runtime_error(path + " is not a firmware file");
        return BirdFile(path);
    }
    // Read where the device's directory is; only a download that stores the file makes it.
    const UpdaterStoreItem item(store->basePath, SerialNumberText(serialNumber),
                                STORE_ITEM_DIRECTORY, false);
    events.message(kLevelInfo, "%s firmware with build: %u", verb, build);
    try {
        return item.ReadBirdFile(birdFileName(build));
    } catch (const std::runtime_error&) {
        if (!allowDownload) throw std::runtime_error("Error reading birdfile");
    }
    events.message(kLevelInfo, "Downloading firmware build %u", build);
    downloadFirmware(config, events, serialNumber, std::to_string(build), false, false);
    return item.ReadBirdFile(birdFileName(build));
}

Outcome _check_transfer_blocks(EventReporter& events, const BirdFile& bird, bool needLoader)
{
    const char* reason = nullptr;
    const auto loader = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    if (!bird.scanComplete)
        reason = "its blocks do not add up to the image";
    else if (firmware.empty())
        reason = "it has no firmware blocks";
    else if (needLoader && loader.empty())
        reason = "it has no loader blocks";
    for (const auto* list : {&loader, &firmware})
        for (const BirdBlock& b : *list)
            if (!reason && b.length < BirdFile::BLOCK_ADDRESS_SIZE)
                reason = "a block is too short to hold its address";
    if (!reason) return Outcome::ok();
    events.message(kLevelError, "Firmware file %s cannot be sent: %s", bird.path.c_str(), reason);
    return Outcome::failed(aErrParse, "Firmware file " + bird.path + " cannot be sent: " + reason);
}

Outcome _validate_birdfile(EventReporter& events, BirdFile& bird, Module& module,
                           uint32_t serialNumber)
{
    if (bird.blocks.empty()) return Outcome::failed(aErrParse, "the firmware file has no blocks");
    if (!bird.serialTemplate && !bird.ValidateSerialNumber(serialNumber))
        return Outcome::failed(aErrParam,
                               "the firmware file is made for another device's serial number");

    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    Veltrane::Kestrelon::SystemClass sys;
    sys.init(&module, 0);
    uint32_t connected = 0;
    aErr e = sys.getSerialNumber(&connected);
    if (connected != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 int(e));
        return Outcome::failed(e != aErrNone ? e : aErrParam,
                               "the connected device does not answer with the file's serial "
                               "number");
    }
    uint8_t model = 0;
    e = sys.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!bird.ValidateModel(name)) {
        events.message(kLevelError,
                       "Connected device model and Bird file model do not match [%s] (%d)",
                       name ? name : "", int(e));
        return Outcome::failed(e != aErrNone ? e : aErrParam,
                               std::string("the connected device's model [") + (name ? name : "") +
                                   "] is not the firmware file's");
    }
    return Outcome::ok();
}
