#include "Updater.h"
#include "UpdaterStore.h"

#include "TextFormat.h"
#include "aFile.h"
#include "path.h"

#include <stdexcept>

std::unique_ptr<UpdaterStore> _createUpdaterStore(EventReporter& events,
                                                  const std::string& storeDirectory,
                                                  const char* caller, bool ensureRoot)
{
    try {
        return std::make_unique<UpdaterStore>(storeDirectory, ensureRoot);
    } catch (const std::runtime_error& e) {
        events.message(kLevelError, "Failed to Create UpdaterStore in: %s - Exception: %s",
                       caller ? caller : "", e.what());
        return nullptr;
    }
}

bool Updater::Get_StoredDevice(uint32_t serialNumber, StoredDevice& device)
{
    device = StoredDevice();
    EventReporter events = reporter(serialNumber);
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(events, m_config.storeDirectory, "Get_StoredDevice", false);
    if (!store) return false;
    if (!store->FindDevice(serialNumber, nullptr)) return false;
    const std::string folderProblem = store->DeviceProblem(serialNumber);
    if (!folderProblem.empty()) {
        events.message(kLevelError, "%s", folderProblem.c_str());
        return false;
    }
    // Named without loading: loading makes a missing settings file, and this only reads.
    UpdaterStoreItem item(store->basePath, SerialNumberText(serialNumber), STORE_ITEM_DIRECTORY,
                          false);
    const std::string settingsPath =
        BuildPath(item.basePath, item.name, KeyValueStore::DEFAULT_FILENAME);
    if (aFile_Exists(settingsPath.c_str())) item.settings.Load(settingsPath.c_str());
    if (!item.settings.problem.empty())
        events.message(kLevelError, "%s", item.settings.problem.c_str());
    device.serialNumber = serialNumber;
    device.settings = item.settings.entries;
    device.builds = Get_BuildListLocal(serialNumber);
    device.history = item.ReadHistory();
    return true;
}

std::vector<uint32_t> Updater::Get_StoredDevices()
{
    EventReporter events = reporter(0);
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(events, m_config.storeDirectory, "Get_StoredDevices", false);
    return store ? store->ListDevices() : std::vector<uint32_t>();
}
