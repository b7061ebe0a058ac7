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
#include "UpdateJournal.h"
#include "UpdaterEvents.h"
#include "discover.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class UpdaterStore;
struct HistoryEntry;

// What the store holds for one device: its settings, its stored builds (build -> version,
// "" when the file names none) and its history lines, oldest first.
struct StoredDevice {
    uint32_t serialNumber = 0;
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> builds;
    std::vector<std::string> history;
};

// Where the build handed to an update comes from.
enum class BuildOrigin {
    Given,            // the user's -b, or 0 for the update to choose
    Downloaded,       // the user's -b, fetched by this run's download
    DownloadedLatest, // the server's latest, fetched by this run's download (not named)
};

// What the last update came to: the build the device ran before it (0: not known) and the
// build it was to install (0: none chosen), and the model the file is made for.
struct UpdateSummary {
    uint32_t fromBuild = 0;
    uint32_t toBuild = 0;
    std::string model; // the firmware file's model (empty: no file was loaded)
};

class Updater {
public:
    // The sink is borrowed and must outlive the Updater.
    Updater(const std::string& url, const std::string& storeDirectory, UpdaterEventSink& sink);
    ~Updater() = default;

    void Set_UEIBytes_Load(bool load) { m_config.ueiBytesLoad = load; }
    // Dry run: every check and look-up runs; what would be written is said instead.
    void Set_DryRun(bool dryRun) { m_config.dryRun = dryRun; }
    // The LPC boot loader keeps echoing during a recovery's transfer (slower, for diagnosis).
    void Set_RecoveryEcho(bool echo) { m_config.lpcEcho = echo; }
    // The text recorded with the history lines of this run's updates, recoveries and downloads.
    void Set_HistoryNote(const std::string& note) { m_config.historyNote = note; }

    // The chip's fingerprint through its boot loader on serialPort (an LPC's own, else the
    // i.MX live loader). probe: reset the live loader afterwards. chip (may be null): the
    // kind that answered (kRecoveryChip*).
    Outcome Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort,
                            uint32_t serialNumber, const std::string& birdFilePath,
                            uint32_t baudRate, bool probe, uint8_t* chip = nullptr);
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& buildText, bool override,
                               bool noCalibration);
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    // error (may be null): aErrNone, or why the router's bus could not be read (each case
    // said once through the events).
    std::vector<DeviceInfo> Discover_KXNetwork_Devices(uint32_t routerSerialNumber, linkType type,
                                                       aErr* error = nullptr);
    Outcome Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate,
                             uint32_t serialNumber, const std::string& birdFilePath, bool override);
    // A build that is not named (chosen here, or DownloadedLatest) and is older than the one
    // the device runs is refused; a dry run takes a downloaded build as stored.
    Outcome Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdFilePath,
                            uint8_t moduleAddress, uint32_t routerSerialNumber, bool override,
                            BuildOrigin origin = BuildOrigin::Given);
    // The builds of the last Update_Firmware of this Updater.
    const UpdateSummary& Last_Update() const { return m_lastUpdate; }
    // Checks the firmware file at path (and, when serialNumber is not 0, that it is made for
    // that module or is generic), and lists what it holds.
    Outcome Check_Firmware(const std::string& path, uint32_t serialNumber);
    // error (may be null): aErrNone when the list is what there is (it may be empty), else
    // why it could not be had (said through the events).
    std::map<std::string, std::string> Get_BuildList(uint32_t serialNumber, aErr* error = nullptr);
    std::map<std::string, std::string> Get_BuildListLocal(uint32_t serialNumber,
                                                          aErr* error = nullptr);
    // The store's record of the device; false when the store has no directory for it.
    // Reads only: nothing is made or changed.
    bool Get_StoredDevice(uint32_t serialNumber, StoredDevice& device);
    // The serial numbers of every device the store has a directory for, in order.
    std::vector<uint32_t> Get_StoredDevices();
    // The journals of the updates that did not end well, by serial number.
    std::vector<UpdateJournal> Get_Journals() const
    {
        return readJournals(m_config.storeDirectory);
    }

private:
    EventReporter reporter(uint32_t serialNumber, const std::string& port = std::string()) const;

    EngineConfig m_config;
    UpdaterEventSink& m_sink;
    UpdateSummary m_lastUpdate;
};

// Opens the store rooted at storeDirectory. When that fails, says "Failed to Create
// UpdaterStore in: <caller> - Exception: <reason>" and returns an empty pointer.
// With ensureRoot false a missing root is an empty store and nothing is made.
std::unique_ptr<UpdaterStore> _createUpdaterStore(EventReporter& events,
                                                  const std::string& storeDirectory,
                                                  const char* caller, bool ensureRoot = true);

// Downloads build buildText (the latest when empty) of the device into its store directory
// and records it; the build, or 0 after saying why not.
uint32_t downloadFirmware(const EngineConfig& config, EventReporter& events, uint32_t serialNumber,
                          const std::string& buildText, bool override, bool noCalibration);
// The same with the result's code and reason; build gets the build fetched (or, in a dry run,
// the one that would be), 0 when none was chosen.
Outcome fetchFirmware(const EngineConfig& config, EventReporter& events, uint32_t serialNumber,
                      const std::string& buildText, bool override, bool noCalibration,
                      uint32_t& build);

// Appends entry to the history of a device the store knows (nothing in a dry run, nothing
// for a device without a store directory). Failures are only logged.
void recordHistory(const EngineConfig& config, uint32_t serialNumber, const HistoryEntry& entry);

#endif
