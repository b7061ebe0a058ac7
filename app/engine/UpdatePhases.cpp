// Updating a running device, as its phases: choose the build, load and check the file,
// connect (directly, or through a router), validate the file against the device, send the
// loader, find the device again when it re-enumerated, send the firmware, restart it and
// record the transfer in the device's settings. A dry run connects, validates and checks the
// build, then says what it would install instead of sending anything.
#include "Updater.h"
#include "UpdateJob.h"

#include "BuildNumber.h"
#include "FirmwareFile.h"
#include "PhaseDriver.h"
#include "Reconnect.h"
#include "Retry.h"
#include "SettingsKeys.h"
#include "TextFormat.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "aTime.h"
#include "path.h"

#include <stdexcept>

using Veltrane::Kestrelon::Module;

// Direct connection by serial number: USB first, TCP/IP when USB does not know it.
aErr connectBySerial(Module& module, uint32_t serialNumber)
{
    aErr e = module.connect(USB, serialNumber);
    if (e == aErrNotFound) e = module.connect(TCPIP, serialNumber);
    return e;
}

// A device that was found but could not be opened: say why (no permission, not responding, or
// held by another program such as another process's link server), with the code, as the
// device list does.
void reportInUse(EventReporter& events, aErr e)
{
    if (e == aErrNotFound) return;
    events.message(kLevelError, "[Error (%d): %s]", static_cast<int>(e), ConnectFailureText(e));
}

std::string hexText(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string codeText(aErr e)
{
    return std::string(" [") + std::to_string(int(e)) + ", " + aError_GetErrorText(e) + "]";
}

// The link kind the module is connected by (USB when it cannot be told).
linkType connectedLinkType(const Module& module)
{
    linkSpec spec;
    if (module.getLinkSpecifier(&spec) != aErrNone) return USB;
    return spec.type == TCPIP ? TCPIP : USB;
}

// A transfer to the device failed: one report, whichever transfer it was.
Outcome transferFailed(UpdateJob& job, aErr e, const char* what)
{
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(e));
    job.events.message(kLevelError, "Firmware update failed [%d, %s]", int(e),
                       aError_GetErrorText(e));
    return Outcome::failed(e, std::string(what) + " failed" + codeText(e));
}

// needs: module, bird, ueiBytesLoad.
Outcome firmwarePhase(UpdateJob& job)
{
    const aErr e =
        _transfer_firmware_blocks(job.events, job.module, job.bird, job.config.ueiBytesLoad);
    return e == aErrNone ? Outcome::ok() : transferFailed(job, e, "The firmware transfer");
}

// needs: store, item, path, build, start; produces: the transfer in the device's settings.
Outcome recordPhase(UpdateJob& job)
{
    if (job.config.dryRun) {
        const std::string via = job.routerSerialNumber != 0
                                    ? " through router " + hexText(job.routerSerialNumber)
                                    : std::string(job.type == TCPIP ? " over TCPIP" : " over USB");
        const std::string what = job.path.empty()
                                     ? "build " + std::to_string(job.build)
                                     : "the file's build " + std::to_string(job.bird.GetBuild());
        const std::string from = job.pendingDownload ? "its download" : job.bird.path;
        job.events.message(kLevelInfo,
                           "Dry run: would install %s from %s on %08X%s; nothing was written",
                           what.c_str(), from.c_str(), job.serialNumber, via.c_str());
        return Outcome::ok();
    }
    const std::string recorded = job.path.empty() ? birdFileName(job.build) : job.path;
    if (!job.item.IsValid()) {
        // A first update from a file: the device's directory holds its settings from now on.
        try {
            job.item = job.store->AddDevice(job.serialNumber);
        } catch (const std::runtime_error&) {
        }
    }
    if (!job.item.settings.problem.empty()) {
        // The settings were not read whole (or the folder is not the module's own): saving
        // them would lose or misplace what they hold.
        job.events.message(kLevelError, "%s; the transfer is not recorded",
                           job.item.settings.problem.c_str());
        return Outcome::failed(aErrIO,
                               job.item.settings.problem + "; the transfer is not recorded");
    }
    job.item.settings.Add(KEY_LATEST_TRANSFER, recorded);
    job.item.settings.Add(KEY_LAST_TRANSFER_DATE, CurrentTimeText());
    if (job.item.IsValid()) job.item.settings.Save();
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    job.events.message(kLevelInfo, "Update time: %.4f sec",
                       double(aTime_GetMSTicks() - job.start) / 1000.0);
    return Outcome::ok();
}

namespace {

// How long a device that re-enumerates into its loader may take to leave the bus.
constexpr WaitRule kLoaderLeave = {2000, 10};

// needs: serialNumber, build, path, item; produces: build (when no file is given): the one
// asked for, the server's latest when stored, else the latest download or transfer.
Outcome sChooseBuild(UpdateJob& job)
{
    if (!job.path.empty()) return Outcome::ok();
    EventReporter& events = job.events;
    if (job.build == 0) {
        std::string buildText, firmwareId;
        UpdateServerRequest::QueryBuild(job.serialNumber, buildText, firmwareId,
                                        job.config.serverUrl());
        if (!_to_build(buildText, job.build)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
            job.build = 0;
        }
        if (job.build != 0) {
            try {
                job.item.ReadBirdFile(birdFileName(job.build));
            } catch (const std::runtime_error&) {
                job.build = 0;
                events.message(kLevelInfo, "New firmware is available.  Updater will proceed "
                                           "if valid firmware is found locally.");
            }
        }
    }
    if (job.build == 0) {
        job.build = storedBuild(job.item.settings.GetString(KEY_LATEST_DOWNLOAD));
        if (job.build != 0) events.message(kLevelInfo, "Updating with the Latest Download");
    }
    if (job.build == 0) {
        // After an update from a file this holds the file's path, which names no build.
        job.build = storedBuild(job.item.settings.GetString(KEY_LATEST_TRANSFER));
        if (job.build != 0) events.message(kLevelInfo, "Updating with the Latest Transfer");
    }
    if (job.build == 0) {
        events.message(kLevelError, "Could not find valid build for this device.");
        return Outcome::failed(aErrNotFound, "no build of the device is stored or downloaded");
    }
    return Outcome::ok();
}

// needs: path, build, serialNumber; produces: bird, checked, with the serial number set
// into a template.
Outcome sLoadFile(UpdateJob& job)
{
    if (job.config.dryRun && job.path.empty() && job.downloaded) {
        // -G -U in a dry run: the build that would have been downloaded may not be stored.
        const std::string stored = BuildPath(
            job.config.storeDirectory, SerialNumberText(job.serialNumber), birdFileName(job.build));
        if (!BirdFile::VerifyFile(stored.c_str())) {
            job.pendingDownload = true;
            job.events.message(kLevelInfo,
                               "Dry run: build %u is not stored; it would be "
                               "loaded after its download",
                               job.build);
            return Outcome::ok();
        }
    }
    try {
        job.bird = loadBird(job.config, job.events, "Updating", job.path, job.serialNumber,
                            job.build, false);
    } catch (const std::runtime_error& e) {
        job.events.message(kLevelError, "Failed to load bird file");
        sayWhyBirdFileFailed(job.config, job.events, job.path, job.serialNumber, job.build);
        return Outcome::failed(aErrRead, std::string("Failed to load bird file: ") + e.what());
    }
    // Nothing goes to the device unless every block can be sent as it stands.
    const Outcome checked = _check_transfer_blocks(job.events, job.bird, true);
    if (!checked) return checked;
    if (job.bird.serialTemplate) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!job.bird.ReplaceSerialNumber(job.serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return Outcome::failed(aErrParse,
                                   "Unable to set the serial number into " + job.bird.path);
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    return Outcome::ok();
}

// needs: serialNumber; produces: module connected by USB or TCP/IP.
Outcome sConnectDirect(UpdateJob& job)
{
    EventReporter& events = job.events;
    if (job.serialNumber == kLoaderSerialNumber && countLoaderDevices() > 1) {
        // Loaders sharing the number cannot be told apart.
        events.message(kLevelError,
                       "Several devices answer with the loader serial number %08X; "
                       "connect only the one to update",
                       job.serialNumber);
        return Outcome::failed(aErrDuplicate, "several devices answer with the loader serial "
                                              "number " +
                                                  hexText(job.serialNumber));
    }
    const aErr e = connectBySerial(job.module, job.serialNumber);
    if (e != aErrNone) {
        events.message(kLevelError, "Failed to connect to module [%08X]", job.serialNumber);
        reportInUse(events, e);
        return Outcome::failed(e, "Failed to connect to module [" + hexText(job.serialNumber) +
                                      "]" + codeText(e));
    }
    return Outcome::ok();
}

// needs: serialNumber, routerSerialNumber, module's address (0: look on the router's bus);
// produces: module connected through the router.
Outcome sConnectRouted(UpdateJob& job)
{
    EventReporter& events = job.events;
    if (job.module.getModuleAddress() == 0) {
        const std::vector<DeviceInfo> devices =
            _discover_bus_devices(events, job.routerSerialNumber, INVALID);
        if (devices.empty()) {
            events.message(kLevelInfo, "Unable to find modules on Network");
            return Outcome::failed(aErrNotFound, "no modules on the bus of router " +
                                                     hexText(job.routerSerialNumber));
        }
        uint8_t address = 0;
        for (const DeviceInfo& d : devices)
            if (d.spec.serial_num == job.serialNumber) address = d.spec.module;
        if (address == 0) {
            events.message(kLevelInfo,
                           "Module address required for indirect firmware update, "
                           "could not find serial number [0x%08X] on network",
                           job.serialNumber);
            return Outcome::failed(aErrNotFound, "serial number " + hexText(job.serialNumber) +
                                                     " is not on the router's bus");
        }
        job.module.setModuleAddress(address);
    }
    aErr e = aErrNone;
    {
        Module router(0, 0);
        e = _disableEther(router, events);
        if (e == aErrNone) e = connectBySerial(router, job.routerSerialNumber);
        if (e != aErrNone) {
            events.message(kLevelError, "Failed to connect to link module [%08X]",
                           job.routerSerialNumber);
            reportInUse(events, e);
            return Outcome::failed(e, "Failed to connect to link module [" +
                                          hexText(job.routerSerialNumber) + "]" + codeText(e));
        }
        e = job.module.connectThroughLinkModule(&router);
    }
    if (e != aErrNone) {
        events.message(kLevelInfo, "Failed to connect to module [%08X]", job.serialNumber);
        return Outcome::failed(e, "Failed to connect to module [" + hexText(job.serialNumber) +
                                      "] through its router" + codeText(e));
    }
    return Outcome::ok();
}

// needs: serialNumber, routerSerialNumber; produces: module connected, type.
Outcome sConnectPhase(UpdateJob& job)
{
    const aErr e = _disableEther(job.module, job.events);
    if (e != aErrNone) return transferFailed(job, e, "Setting the network configuration");
    const Outcome connected =
        job.routerSerialNumber == 0 ? sConnectDirect(job) : sConnectRouted(job);
    if (connected) job.type = connectedLinkType(job.module);
    return connected;
}

// needs: bird, module, serialNumber, override.
Outcome sValidate(UpdateJob& job)
{
    if (job.override) return Outcome::ok();
    const Outcome valid = _validate_birdfile(job.events, job.bird, job.module, job.serialNumber);
    if (valid) return valid;
    job.events.message(kLevelError, "Birdfile failed validation");
    return Outcome::failed(valid.code, "Birdfile failed validation: " + valid.reason);
}

// needs: module, build, bird, path, buildNamed; produces: runningBuild. An older build than
// the device runs goes on only when the user named it; one chosen here is refused.
Outcome sCheckBuild(UpdateJob& job)
{
    job.runningBuild = _get_build_number(job.module);
    const uint32_t target = job.path.empty() ? job.build : job.bird.GetBuild();
    if (job.runningBuild == 0 || target == 0 || target >= job.runningBuild) return Outcome::ok();
    if (job.buildNamed) {
        job.events.message(kLevelInfo, "Installing build %u over newer build %u", target,
                           job.runningBuild);
        return Outcome::ok();
    }
    job.events.message(kLevelError,
                       "Refusing to install build %u over newer build %u; to install it, "
                       "name it with -b %u or -f FILE",
                       target, job.runningBuild, target);
    return Outcome::failed(aErrVersion,
                           "build " + std::to_string(target) + " is older than build " +
                               std::to_string(job.runningBuild) + " that the device runs");
}

// needs: module, bird; produces: the loader running on the device.
Outcome sLoader(UpdateJob& job)
{
    const aErr e = _transfer_loader(job.events, job.module, job.bird);
    return e == aErrNone ? Outcome::ok() : transferFailed(job, e, "The loader transfer");
}

// needs: module, type, serialNumber; produces: module connected again when the device
// re-enumerated into its loader. A device not found again fails the firmware phase, which
// says so.
Outcome sAwaitReenumeration(UpdateJob& job)
{
    // A device that re-enumerates into its loader may still be on the bus here.
    if (job.module.isConnected() &&
        !awaitUnder(kLoaderLeave, [&] { return !job.module.isConnected(); }))
        return Outcome::ok();
    // Found again over the transport it was reached by.
    job.module.disconnect();
    reconnectDevice(job.module, job.type, {job.serialNumber}, job.type == USB, job.events);
    return Outcome::ok();
}

// needs: module, routerSerialNumber (behind a router the link stays up).
Outcome sRestart(UpdateJob& job)
{
    const aErr e = _restart_device(job.events, job.module, job.routerSerialNumber != 0);
    return e == aErrNone ? Outcome::ok() : transferFailed(job, e, "The restart");
}

} // namespace

Outcome Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& path,
                                 uint8_t moduleAddress, uint32_t routerSerialNumber, bool override,
                                 BuildOrigin origin)
{
    EventReporter events = reporter(serialNumber);
    m_lastUpdate = UpdateSummary();
    if (serialNumber == 0) {
        events.message(kLevelError, "Update command must specify the specific device");
        return Outcome::failed(aErrParam, "no device serial number given");
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(events, m_config.storeDirectory, "Update_Firmware", !m_config.dryRun);
    if (!store) return Outcome::failed(aErrIO, "the store cannot be opened");

    UpdateJob job(m_config, events, serialNumber, build, path, moduleAddress, routerSerialNumber,
                  override, origin);
    job.store = store.get();
    store->FindDevice(serialNumber, &job.item);
    job.start = aTime_GetMSTicks();
    // An update cut off after its loader started leaves the module in its loader, where
    // the module's own serial number no longer answers: that update is finished instead.
    if (readJournal(m_config.storeDirectory, serialNumber, job.journal) &&
        job.journal.loaderStarted() && !moduleAnswers(events, job.journal)) {
        UpdateJob resumed(m_config, events, serialNumber, job.journal.build, job.journal.file, 0,
                          job.journal.router, override, origin);
        resumed.store = store.get();
        resumed.item = job.item;
        resumed.journal = job.journal;
        resumed.start = job.start;
        const Outcome outcome = resumeUpdate(resumed);
        m_lastUpdate.toBuild = job.journal.build;
        m_lastUpdate.model = job.journal.model;
        HistoryEntry entry;
        entry.command = "update";
        entry.from = "-";
        entry.to = job.journal.file;
        entry.code = outcome.code;
        entry.seconds = double(aTime_GetMSTicks() - job.start) / 1000.0;
        entry.note = m_config.historyNote;
        recordHistory(m_config, serialNumber, entry);
        return outcome;
    }
    const bool send = !m_config.dryRun;
    const Outcome outcome = runPhases(
        events,
        {
            {"choose build", [&] { return sChooseBuild(job); }},
            {"load file", [&] { return sLoadFile(job); }},
            {"connect", [&] { return sConnectPhase(job); }},
            {"validate", [&] { return sValidate(job); }, [&] { return !job.pendingDownload; }},
            {"check build", [&] { return sCheckBuild(job); }},
            journaledPhase(
                job, "loader", [&] { return sLoader(job); }, [&] { return send; }),
            journaledPhase(
                job, "await re-enumeration", [&] { return sAwaitReenumeration(job); },
                [&] { return send && routerSerialNumber == 0; }),
            journaledPhase(
                job, "firmware", [&] { return firmwarePhase(job); }, [&] { return send; }),
            journaledPhase(
                job, "restart", [&] { return sRestart(job); }, [&] { return send; }),
            {"record", [&] { return recordPhase(job); }},
        });
    endJournal(job, outcome);
    m_lastUpdate.fromBuild = job.runningBuild;
    m_lastUpdate.toBuild = path.empty() ? job.build : job.bird.GetBuild();
    if (!job.bird.blocks.empty()) m_lastUpdate.model = job.bird.GetModel();
    HistoryEntry entry;
    entry.command = "update";
    entry.from = job.runningBuild != 0 ? std::to_string(job.runningBuild) : "-";
    entry.to = !path.empty() ? path : job.build != 0 ? birdFileName(job.build) : "-";
    entry.code = outcome.code;
    entry.seconds = double(aTime_GetMSTicks() - job.start) / 1000.0;
    entry.note = m_config.historyNote;
    recordHistory(m_config, serialNumber, entry);
    return outcome;
}
