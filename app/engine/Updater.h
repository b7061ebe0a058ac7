// The update engine: one per run, created by the front end. Each operation creates what it
// needs, prints its own user-facing messages through the display and releases everything
// before it returns.
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class BirdFile;
class UpdaterStore;

class Updater {
public:
    // The display is borrowed and must outlive the Updater.
    Updater(const std::string& url, const std::string& storeDirectory,
            UpdaterDisplayInterface& display);
    ~Updater() = default;

    void Set_UEIBytes_Load(bool load) { m_ueiBytesLoad = load; }

    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort,
                         uint32_t serialNumber, const std::string& birdFilePath, uint32_t baudRate,
                         bool probe);
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& buildText, bool override,
                               bool noCalibration);
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    std::vector<DeviceInfo> Discover_KXNetwork_Devices(uint32_t routerSerialNumber, linkType type);
    bool Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate,
                          uint32_t serialNumber, const std::string& birdFilePath, bool override);
    bool Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdFilePath,
                         uint8_t moduleAddress, uint32_t routerSerialNumber, bool override);
    std::map<std::string, std::string> Get_BuildList(uint32_t serialNumber);
    std::map<std::string, std::string> Get_BuildListLocal(uint32_t serialNumber);

    // The firmware file for an update or recovery: the file at birdFilePath when given, else
    // the device's stored file named after build (downloaded first when allowDownload and
    // it cannot be read). Throws std::runtime_error when it cannot be loaded.
    BirdFile load_bird(const char* verb, const std::string& birdFilePath, uint32_t serialNumber,
                       uint32_t build, bool allowDownload);

private:
    std::string m_url;
    std::string m_storeDirectory;
    UpdaterDisplayInterface& m_display;
    uint8_t m_recoveryChip = 0; // 1: i.MX boot ROM, 2: LPC boot loader
    bool m_ueiBytesLoad = false;
};

// Opens the store rooted at storeDirectory. When that fails, prints "Failed to Create
// UpdaterStore in: <caller> - Exception: <reason>" and returns an empty pointer.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDirectory,
                                                  const char* caller);

#endif
