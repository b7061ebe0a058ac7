// The update engine: one per run, created by the front end. Each operation works on one
// device (or one discovery), creates what it needs, reports what it does as events to the
// sink it was given and releases everything before it returns. Nothing passes from one
// operation to the next. One operation at a time per Updater; Updaters on other threads may
// share one sink (its events name their device).
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include "DeviceInfo.h"
#include "EngineConfig.h"
#include "EventReporter.h"
#include "Fingerprint.h"
#include "Outcome.h"
#include "UpdaterEvents.h"
#include "discover.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class UpdaterStore;

class Updater {
public:
    // The sink is borrowed and must outlive the Updater.
    Updater(const std::string& url, const std::string& storeDirectory, UpdaterEventSink& sink);
    ~Updater() = default;

    void Set_UEIBytes_Load(bool load) { m_config.ueiBytesLoad = load; }

    // The chip's fingerprint through its boot loader on serialPort (an LPC's own, else the
    // i.MX live loader). probe: reset the live loader afterwards.
    Outcome Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort,
                            uint32_t serialNumber, const std::string& birdFilePath,
                            uint32_t baudRate, bool probe);
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& buildText, bool override,
                               bool noCalibration);
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    // error (may be null): aErrNone, or why the router's bus could not be read (each case
    // said once through the events).
    std::vector<DeviceInfo> Discover_KXNetwork_Devices(uint32_t routerSerialNumber, linkType type,
                                                       aErr* error = nullptr);
    Outcome Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate,
                             uint32_t serialNumber, const std::string& birdFilePath, bool override);
    Outcome Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdFilePath,
                            uint8_t moduleAddress, uint32_t routerSerialNumber, bool override);
    // error (may be null): aErrNone when the list is what there is (it may be empty), else
    // why it could not be had (said through the events).
    // Checks the firmware file at path (and, when serialNumber is not 0, that it is made for
    // that module or is generic), and lists what it holds.
    Outcome Check_Firmware(const std::string& path, uint32_t serialNumber);
    std::map<std::string, std::string> Get_BuildList(uint32_t serialNumber, aErr* error = nullptr);
    std::map<std::string, std::string> Get_BuildListLocal(uint32_t serialNumber,
                                                          aErr* error = nullptr);

private:
    EventReporter reporter(uint32_t serialNumber, const std::string& port = std::string()) const;

    EngineConfig m_config;
    UpdaterEventSink& m_sink;
};

// Opens the store rooted at storeDirectory. When that fails, says "Failed to Create
// UpdaterStore in: <caller> - Exception: <reason>" and returns an empty pointer.
std::unique_ptr<UpdaterStore>
_createUpdaterStore(EventReporter& events, const std::string& storeDirectory, const char* caller);

// Downloads build buildText (the latest when empty) of the device into its store directory
// and records it; the build, or 0 after saying why not.
uint32_t downloadFirmware(const EngineConfig& config, EventReporter& events, uint32_t serialNumber,
                          const std::string& buildText, bool override, bool noCalibration);

#endif
