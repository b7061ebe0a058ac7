// The journal of an update, and finishing one that was cut off after its loader started: the
// module's live loader is looked for where the journal left it, the stored file checked
// against the journal's digest, and the firmware phase, the restart and the record run on it.
#include "UpdateJob.h"

#include "FirmwareFile.h"
#include "LoaderSerialNumber.h"
#include "PhaseDriver.h"
#include "Retry.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"

#include "Log.h"

#include <arpa/inet.h>

#include <stdexcept>
#include <vector>

using Veltrane::Kestrelon::Module;

namespace {

// needs: module, bird, serialNumber, store; produces: the journal of the update so far, with
// where the module is and what is being installed.
void sStartJournal(UpdateJob& job)
{
    UpdateJournal& j = job.journal;
    j.serialNumber = job.serialNumber;
    j.model = job.bird.GetModel();
    j.file = job.bird.path;
    j.sha256 = fileSha256(job.bird.path);
    j.build = job.path.empty() ? job.build : job.bird.GetBuild();
    j.router = job.routerSerialNumber;
    j.moduleAddress = job.routerSerialNumber != 0 ? job.module.getModuleAddress() : 0;
    linkSpec spec{};
    if (job.module.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP) {
        in_addr address{};
        address.s_addr = spec.ip_address;
        j.link = "TCPIP";
        j.ipAddress = inet_ntoa(address);
        j.ipPort = spec.ip_port;
    } else {
        j.link = "USB";
        j.usbPort = usbPortPath(spec);
    }
    if (!job.item.IsValid()) {
        try {
            job.item = job.store->AddDevice(job.serialNumber);
        } catch (const std::runtime_error&) {
        }
    }
    job.journalOn = true;
}

// The phase about to start goes into the journal (nothing in a dry run).
} // namespace

void markPhase(UpdateJob& job, const char* phase)
{
    if (job.config.dryRun) return;
    if (!job.journalOn) sStartJournal(job);
    job.journal.phase = phase;
    if (!writeJournal(job.config.storeDirectory, job.journal))
        Log::log(DEBUG_Updater, "The update's journal cannot be written\n");
}

Phase journaledPhase(UpdateJob& job, const char* name, std::function<Outcome()> run,
                     std::function<bool()> send)
{
    return Phase{name,
                 [&job, name, run = std::move(run)] {
                     markPhase(job, name);
                     return run();
                 },
                 std::move(send)};
}

// At the end of an update: its journal goes when it ended well, else it keeps the reason.
void endJournal(UpdateJob& job, const Outcome& outcome)
{
    if (!job.journalOn) return;
    if (outcome) {
        removeJournal(job.config.storeDirectory, job.serialNumber);
        return;
    }
    job.journal.reason = outcome.reason;
    writeJournal(job.config.storeDirectory, job.journal);
}

// Whether the module itself (not its loader) answers: directly, or on the journal's router's
// bus.
bool moduleAnswers(EventReporter& events, const UpdateJournal& journal)
{
    if (journal.router == 0) return _discover_link_type(journal.serialNumber) != 0;
    for (const DeviceInfo& d : _discover_bus_devices(events, journal.router, INVALID))
        if (d.spec.serial_num == journal.serialNumber) return true;
    return false;
}

namespace {

// Where a loader was found, as text.
std::string sPlaceOf(const linkSpec& spec, uint32_t router)
{
    if (router != 0) return "router " + hexText(router) + " address " + std::to_string(spec.module);
    if (spec.type != TCPIP) {
        const std::string port = usbPortPath(spec);
        return port.empty() ? "USB" : "USB port " + port;
    }
    in_addr address{};
    address.s_addr = spec.ip_address;
    return std::string("TCPIP ") + inet_ntoa(address) + ":" + std::to_string(spec.ip_port);
}

// needs: journal; produces: module connected to the one live loader where the journal left
// the module. None or several there: says what was found and what to do.
Outcome sFindLoader(UpdateJob& job)
{
    EventReporter& events = job.events;
    const UpdateJournal& j = job.journal;
    std::vector<DeviceInfo> found;
    if (j.router != 0) {
        found = _discover_bus_devices(events, j.router, INVALID);
    } else {
        aDiscovery_EnumerateModules(USB, _discovered_device, &found, kAnyInterface);
        aDiscovery_EnumerateModules(TCPIP, _discovered_device, &found, kAnyInterface);
    }
    std::vector<DeviceInfo> loaders, matching;
    for (const DeviceInfo& d : found) {
        if (d.spec.serial_num != kLoaderSerialNumber) continue;
        loaders.push_back(d);
        if (journalMatches(j, d.spec)) matching.push_back(d);
    }
    if (matching.size() == 1) {
        const DeviceInfo& loader = matching.front();
        aErr e = aErrNone;
        if (j.router != 0) {
            job.module.setModuleAddress(static_cast<uint8_t>(loader.spec.module));
            Module router(0, 0);
            e = connectBySerial(router, j.router);
            if (e == aErrNone) e = job.module.connectThroughLinkModule(&router);
        } else {
            e = job.module.connectFromSpec(loader.spec);
        }
        if (e != aErrNone) {
            events.message(kLevelError, "Failed to connect to the loader at %s",
                           sPlaceOf(loader.spec, j.router).c_str());
            reportInUse(events, e);
            return Outcome::failed(e, "Failed to connect to the loader" + codeText(e));
        }
        job.type = connectedLinkType(job.module);
        events.message(kLevelInfo, "Module %08X is in its loader at %s: resuming its update",
                       j.serialNumber, sPlaceOf(loader.spec, j.router).c_str());
        return Outcome::ok();
    }
    std::string list;
    for (const DeviceInfo& d : loaders)
        list += (list.empty() ? "" : ", ") + sPlaceOf(d.spec, j.router);
    if (matching.empty()) {
        events.message(kLevelError,
                       "Module %08X was not found, and no loader answers at %s where its "
                       "update to build %u stopped (loaders found: %s); connect the module "
                       "there and run the same command again",
                       j.serialNumber, journalPlace(j).c_str(), j.build,
                       list.empty() ? "none" : list.c_str());
        return Outcome::failed(aErrNotFound, "no loader at " + journalPlace(j));
    }
    events.message(kLevelError,
                   "Module %08X was not found, and %zu loaders answer at %s where its update "
                   "stopped (%s); they cannot be told apart: leave only the one to finish "
                   "connected and run the same command again",
                   j.serialNumber, matching.size(), journalPlace(j).c_str(), list.c_str());
    return Outcome::failed(aErrDuplicate, "several loaders at " + journalPlace(j));
}

// needs: journal, serialNumber; produces: bird, the journal's file, unchanged since.
Outcome sLoadJournalFile(UpdateJob& job)
{
    const UpdateJournal& j = job.journal;
    const std::string sha = fileSha256(j.file);
    if (sha.empty() || sha != j.sha256) {
        job.events.message(kLevelError,
                           "The file %s of the interrupted update %s; not resuming. Install "
                           "a file with -f FILE -OVERRIDE through the loader serial number",
                           j.file.c_str(), sha.empty() ? "cannot be read" : "has changed since");
        return Outcome::failed(aErrMedia, "the file " + j.file +
                                              " differs from the one the update began with");
    }
    try {
        job.bird =
            loadBird(job.config, job.events, "Resuming", j.file, j.serialNumber, j.build, false);
    } catch (const std::runtime_error& e) {
        job.events.message(kLevelError, "Failed to load bird file");
        return Outcome::failed(aErrRead, std::string("Failed to load bird file: ") + e.what());
    }
    const Outcome checked = _check_transfer_blocks(job.events, job.bird, true);
    if (!checked) return checked;
    if (job.bird.serialTemplate && !job.bird.ReplaceSerialNumber(j.serialNumber))
        return Outcome::failed(aErrParse, "Unable to set the serial number into " + j.file);
    return Outcome::ok();
}

// How long a resumed module may take to come back with its own serial number.
constexpr WaitRule kResumedReturn = {30000, 500};

// needs: module (on the loader), journal. The loader's link need not show the reboot: the
// module's own serial number answering again is the proof.
Outcome sRestartResumed(UpdateJob& job)
{
    const aErr e = _restart_device(job.events, job.module, true);
    if (e != aErrNone) return transferFailed(job, e, "The restart");
    job.module.disconnect();
    if (awaitUnder(kResumedReturn, [&] { return moduleAnswers(job.events, job.journal); }))
        return Outcome::ok();
    job.events.message(kLevelError, "Module %08X did not come back after the restart",
                       job.serialNumber);
    return Outcome::failed(aErrTimeout, "the module did not come back after the restart");
}

// A dry run of a resume: what it would do.
Outcome sSayResume(UpdateJob& job)
{
    const UpdateJournal& j = job.journal;
    job.events.message(kLevelInfo,
                       "Dry run: would resume the update of %08X to build %u from %s on its "
                       "loader at %s; nothing was written",
                       j.serialNumber, j.build, j.file.c_str(), journalPlace(j).c_str());
    return Outcome::ok();
}

} // namespace

// The update the journal says was cut off after its loader started: the firmware phase on
// the live loader where the module was, then the restart and the record.
Outcome resumeUpdate(UpdateJob& job)
{
    job.journalOn = true;
    const bool send = !job.config.dryRun;
    const Outcome outcome = runPhases(
        job.events,
        {
            {"find loader", [&] { return sFindLoader(job); }},
            {"load file", [&] { return sLoadJournalFile(job); }},
            journaledPhase(
                job, "firmware", [&] { return firmwarePhase(job); }, [&] { return send; }),
            journaledPhase(
                job, "restart", [&] { return sRestartResumed(job); }, [&] { return send; }),
            {"record", [&] { return send ? recordPhase(job) : sSayResume(job); }},
        });
    if (outcome) {
        if (send) removeJournal(job.config.storeDirectory, job.serialNumber);
    } else if (send && job.journal.phase != "find loader") {
        job.journal.reason = outcome.reason;
        writeJournal(job.config.storeDirectory, job.journal);
    }
    return outcome;
}
