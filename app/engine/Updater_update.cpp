// Updating a running device: choose the firmware file, connect directly or through a router,
// check the file against the device, send the loader, find the device again when it
// re-enumerated, send the firmware and record the transfer in the device's settings.
#include "Updater.h"

#include "BuildNumber.h"
#include "TextFormat.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "UpdaterFlow.h"

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aTime.h"

#include <stdexcept>

using Veltrane::Kestrelon::Module;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;
const char* const KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
const char* const KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
const char* const KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
const char* const KEY_LAST_TRANSFER_VERSION = "LAST_TRANSFER_VERSION";

// How long a device that re-enumerates into its loader may take to leave the bus.
constexpr uint64_t kLoaderLeaveMs = 2000;
// With the 2000 ms bound this makes about 200 polls at most.
constexpr uint64_t kLeavePollMs = 10;

// Name under which a build is kept in the store: build 4711 gives "4711.bird". Update_Firmware
// records the same form as the latest transfer.
std::string sBuildFileName(uint32_t build)
{
    return std::to_string(build) + ".bird";
}

// Direct connection by serial number: USB first, TCP/IP when USB does not know it.
aErr sConnect(Module& module, uint32_t serialNumber)
{
    aErr e = module.connect(USB, serialNumber);
    // Only "not found" leads to TCP/IP. Any other USB error is returned as it is, since the device
    // was then seen on USB but could not be opened.
    if (e == aErrNotFound) e = module.connect(TCPIP, serialNumber);
    return e;
}

// A device that was found but could not be opened is held by another program (another
// process's link server, or a program that claimed its USB interface): say so, with the code,
// as the device list does.
void sReportInUse(UpdaterDisplayInterface& display, aErr e)
{
    if (e == aErrNotFound) return;
    display.message(
        kError, "[Error (%d): Device in use. Close all other Veltrane associated applications.]",
        static_cast<int>(e));
}

// The link kind the module is connected by (USB when it cannot be told).
linkType sLinkType(const Module& module)
{
    linkSpec spec;
    // Needs a live connection to give the real kind, so it has to be asked before the loader is
    // sent.
    if (module.getLinkSpecifier(&spec) != aErrNone) return USB;
    return spec.type == TCPIP ? TCPIP : USB;
}

// True when the link dropped within the bound (the device is re-enumerating).
bool sAwaitLeave(const Module& module)
{
    const uint64_t start = aTime_GetMSTicks();
    while (module.isConnected()) {
        // Still connected after the full bound: the device did not re-enumerate, and the existing
        // link can be used further.
        if (aTime_GetMSTicks() - start >= kLoaderLeaveMs) return false;
        aTime_MSSleep(kLeavePollMs);
    }
    return true;
}

} // namespace

// Tests the file alone, without a device. The first reason found is the one displayed, as the
// later tests run only while reason is unset.
bool _check_transfer_blocks(UpdaterDisplayInterface& display, const BirdFile& bird, bool needLoader)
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
    // Loader blocks are measured even when needLoader is false: a file may lack them, but those it
    // has must be long enough for an address.
    for (const auto* list : {&loader, &firmware})
        for (const BirdBlock& b : *list)
            if (!reason && b.length < BirdFile::BLOCK_ADDRESS_SIZE)
                reason = "a block is too short to hold its address";
    if (!reason) return true;
    display.message(kError, "Firmware file %s cannot be sent: %s", bird.path.c_str(), reason);
    return false;
}

// Checks that file, requested serial number and connected device belong together; module must
// already be connected. The file tests come first, as they need no traffic.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module,
                        uint32_t serialNumber)
{
    if (bird.blocks.empty()) return false;
    // A template is exempt from the file's own serial number test; Update_Firmware has by then
    // inserted the requested number.
    if (!bird.serialTemplate && !bird.ValidateSerialNumber(serialNumber)) return false;

    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    Veltrane::Kestrelon::SystemClass sys;
    sys.init(&module, 0);
    uint32_t connected = 0;
    aErr e = sys.getSerialNumber(&connected);
    // A failed read leaves connected at 0, which cannot equal the requested number because
    // Update_Firmware rejects 0 at its start. The error therefore ends up here as a mismatch.
    if (connected != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 int(e));
        return false;
    }
    uint8_t model = 0;
    e = sys.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!bird.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)",
                        name ? name : "", int(e));
        return false;
    }
    return true;
}

// Loads the given file, or the build from the local store, with one download if allowed. Callers
// must be ready for std::runtime_error when a file cannot be read, and for an empty BirdFile when
// the store cannot be opened.
BirdFile Updater::load_bird(const char* verb, const std::string& path, uint32_t serialNumber,
                            uint32_t build, bool allowDownload)
{
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(m_display, m_storeDirectory, "load_bird");
    if (!store) return BirdFile();
    if (!path.empty()) {
        m_display.message(kInfo, "%s from Birdfile: %s", verb, path.c_str());
        return BirdFile(path);
    }
    // Adds the device to the store if need be, so that a device seen for the first time has a
    // place for its files.
    UpdaterStoreItem item = store->AddDevice(serialNumber);
    m_display.message(kInfo, "%s firmware with build: %u", verb, build);
    try {
        return item.ReadBirdFile(sBuildFileName(build));
    } catch (const std::runtime_error&) {
        // Update_Firmware works only with files already present, so for it a missing build ends
        // here.
        if (!allowDownload) throw std::runtime_error("Error reading birdfile");
    }
    m_display.message(kInfo, "Downloading firmware build %u", build);
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    // Read a second time after the download; if the file is still missing, the exception goes to
    // the caller.
    return item.ReadBirdFile(sBuildFileName(build));
}

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& path,
                              uint8_t moduleAddress, uint32_t routerSerialNumber, bool override)
{
    if (serialNumber == 0) {
        m_display.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(m_display, m_storeDirectory, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem item;
    store->FindDevice(serialNumber, &item);
    const uint64_t start = aTime_GetMSTicks();

    if (path.empty()) {
        if (build == 0) {
            std::string buildText, firmwareId;
            UpdateServerRequest::QueryBuild(serialNumber, buildText, firmwareId,
                                            m_url.empty() ? nullptr : m_url.c_str());
            if (!_to_build(buildText, build)) {
                Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
                build = 0;
            }
            if (build != 0) {
                try {
                    item.ReadBirdFile(sBuildFileName(build));
                } catch (const std::runtime_error&) {
                    build = 0;
                    m_display.message(kInfo, "New firmware is available.  Updater will proceed "
                                             "if valid firmware is found locally.");
                }
            }
        }
        if (build == 0) {
            build = uint32_t(item.settings.GetInt(KEY_LATEST_DOWNLOAD, 0));
            if (build != 0) m_display.message(kInfo, "Updating with the Latest Download");
        }
        if (build == 0) {
            build = uint32_t(item.settings.GetInt(KEY_LATEST_TRANSFER, 0));
            if (build != 0) m_display.message(kInfo, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            item.settings.GetString(KEY_LAST_TRANSFER_VERSION);
            m_display.message(kError, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        bird = load_bird("Updating", path, serialNumber, build, false);
    } catch (const std::runtime_error&) {
        m_display.message(kError, "Failed to load bird file");
        return false;
    }
    // Nothing goes to the device unless every block can be sent as it stands.
    if (!_check_transfer_blocks(m_display, bird, true)) return false;
    if (bird.serialTemplate) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module module(moduleAddress, 0);
    aErr e = _disableEther(module, m_display);
    if (e == aErrNone) {
        if (routerSerialNumber == 0) {
            if (serialNumber == UpdaterEntity::LOADER_SERIAL_NUMBER &&
                UpdaterEntity::CountLoaderDevices() > 1) {
                // Loaders sharing the number cannot be told apart.
                m_display.message(kError,
                                  "Several devices answer with the loader serial number %08X; "
                                  "connect only the one to update",
                                  serialNumber);
                return false;
            }
            e = sConnect(module, serialNumber);
            if (e != aErrNone) {
                m_display.message(kError, "Failed to connect to module [%08X]", serialNumber);
                sReportInUse(m_display, e);
                return false;
            }
        } else {
            if (moduleAddress == 0) {
                const std::vector<DeviceInfo> devices =
                    Discover_KXNetwork_Devices(routerSerialNumber, INVALID);
                if (devices.empty()) {
                    m_display.message(kInfo, "Unable to find modules on Network");
                    return false;
                }
                uint8_t address = 0;
                for (const DeviceInfo& d : devices)
                    if (d.spec.serial_num == serialNumber) address = d.spec.module;
                if (address == 0) {
                    m_display.message(kInfo,
                                      "Module address required for indirect firmware update, "
                                      "could not find serial number [0x%08X] on network",
                                      serialNumber);
                    return false;
                }
                module.setModuleAddress(address);
            }
            {
                Module router(0, 0);
                e = _disableEther(router, m_display);
                if (e == aErrNone) e = sConnect(router, routerSerialNumber);
                if (e != aErrNone) {
                    m_display.message(kError, "Failed to connect to link module [%08X]",
                                      routerSerialNumber);
                    sReportInUse(m_display, e);
                    return false;
                }
                e = module.connectThroughLinkModule(&router);
            }
            if (e != aErrNone) {
                m_display.message(kInfo, "Failed to connect to module [%08X]", serialNumber);
                return false;
            }
        }

        if (!override && !_validate_birdfile(m_display, bird, module, serialNumber)) {
            m_display.message(kError, "Birdfile failed validation");
            return false;
        }

        const linkType type = sLinkType(module);
        e = _transfer_loader(m_display, module, bird);
        if (e == aErrNone && routerSerialNumber == 0) {
            // A device that re-enumerates into its loader may still be on the bus here.
            if (!module.isConnected() || sAwaitLeave(module)) {
                // Found again over the transport it was reached by.
                module.disconnect();
                _rediscover(module, type, {serialNumber}, type == USB, m_display);
            }
        }
        if (e == aErrNone)
            e = _transfer_firmware(m_display, module, bird, routerSerialNumber != 0,
                                   m_ueiBytesLoad);
    }

    if (e != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(e));
        m_display.message(kError, "Firmware update failed [%d, %s]", int(e),
                          aError_GetErrorText(e));
        return false;
    }
    const std::string recorded = path.empty() ? sBuildFileName(build) : path;
    if (!item.IsValid()) {
        // A first update from a file: the device's directory holds its settings from now on.
        try {
            item = store->AddDevice(serialNumber);
        } catch (const std::runtime_error&) {
        }
    }
    item.settings.Add(KEY_LATEST_TRANSFER, recorded);
    item.settings.Add(KEY_LAST_TRANSFER_DATE, CurrentTimeText());
    if (item.IsValid()) item.settings.Save();
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    m_display.message(kInfo, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
    return true;
}
