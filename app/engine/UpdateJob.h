// One device's update as the phases share it: the job record and the helpers that both the
// update and the finishing of an interrupted one use. Private to the engine.
#ifndef UPDATER_UPDATE_JOB_H
#define UPDATER_UPDATE_JOB_H

#include "EngineConfig.h"
#include "EventReporter.h"
#include "Outcome.h"
#include "PhaseDriver.h"
#include "UpdateJournal.h"
#include "Updater.h"

#include "BirdFile.h"
#include "Module.h"
#include "UpdaterStore.h"

#include <cstdint>
#include <string>

// One device's update: the request, and what the phases produce on the way.
struct UpdateJob {
    UpdateJob(const EngineConfig& config, EventReporter& events, uint32_t serialNumber,
              uint32_t build, const std::string& path, uint8_t moduleAddress,
              uint32_t routerSerialNumber, bool override, BuildOrigin origin)
        : config(config), events(events), serialNumber(serialNumber), build(build), path(path),
          routerSerialNumber(routerSerialNumber), override(override),
          buildNamed(!path.empty() || (build != 0 && origin != BuildOrigin::DownloadedLatest)),
          downloaded(origin != BuildOrigin::Given), module(moduleAddress, 0)
    {
    }

    const EngineConfig& config;
    EventReporter& events;
    const uint32_t serialNumber;
    uint32_t build;
    const std::string path;
    const uint32_t routerSerialNumber;
    const bool override;
    // The user named what to install (-b or -f): an older build is installed, with a line.
    const bool buildNamed;
    // The build was fetched by this run's download (which in a dry run only said so).
    const bool downloaded;

    UpdaterStore* store = nullptr;
    UpdaterStoreItem item;
    BirdFile bird;
    Veltrane::Kestrelon::Module module; // its address: the one given, or found on the router's bus
    linkType type = USB;
    uint64_t start = 0;
    uint32_t runningBuild = 0; // the build the device runs (0: not known)
    // Dry run of -G -U: the build is not stored yet, its download was only announced.
    bool pendingDownload = false;
    // The update's journal, written from the loader phase on (journalOn).
    UpdateJournal journal;
    bool journalOn = false;
};

// Direct connection by serial number: USB first, TCP/IP when USB does not know it.
aErr connectBySerial(Veltrane::Kestrelon::Module& module, uint32_t serialNumber);
// A device that was found but could not be opened: say why (no permission, not responding, or
// held by another program such as another process's link server), with the code, as the
// device list does.
void reportInUse(EventReporter& events, aErr e);
std::string hexText(uint32_t value);
// " [CODE, NAME]".
std::string codeText(aErr e);
// The link kind the module is connected by (USB when it cannot be told).
linkType connectedLinkType(const Veltrane::Kestrelon::Module& module);
// A transfer to the device failed: one report, whichever transfer it was.
Outcome transferFailed(UpdateJob& job, aErr e, const char* what);

// needs: module, bird, ueiBytesLoad.
Outcome firmwarePhase(UpdateJob& job);
// needs: store, item, path, build, start; produces: the transfer in the device's settings.
Outcome recordPhase(UpdateJob& job);

// The phase about to start goes into the journal (nothing in a dry run); the first call
// fills the journal from the job (module, bird, serialNumber, store).
void markPhase(UpdateJob& job, const char* phase);
// A phase that marks itself in the journal before it runs, and runs only when send is true
// at its turn (a dry run passes over it).
Phase journaledPhase(UpdateJob& job, const char* name, std::function<Outcome()> run,
                     std::function<bool()> send);
// At the end of an update: its journal goes when it ended well, else it keeps the reason.
void endJournal(UpdateJob& job, const Outcome& outcome);

// Whether the module itself (not its loader) answers: directly, or on the journal's router's
// bus.
bool moduleAnswers(EventReporter& events, const UpdateJournal& journal);
// The update the journal (job.journal) says was cut off after its loader started: the
// firmware phase on the live loader where the module was, then the restart and the record.
Outcome resumeUpdate(UpdateJob& job);

#endif
