#include "RackCommands.h"

#include "EventReporter.h"
#include "Interrupt.h"
#include "JsonListings.h"
#include "Listings.h"
#include "LoaderSerialNumber.h"
#include "RackPlan.h"
#include "RackRunner.h"
#include "RackTable.h"
#include "TextFormat.h"
#include "Updater.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

const int INFO = kLevelInfo;
const int ERROR = kLevelError;

// Passes one module's events on and remembers what its result needs: the last error message
// (the reason when the engine gives none) and whether the loader is in place without the new
// firmware (the module then answers as its loader).
class ModuleTracker : public UpdaterEventSink {
public:
    explicit ModuleTracker(UpdaterEventSink& next) : m_next(next) {}
    // Called on the module's worker thread only.
    void onEvent(const UpdaterEvent& event) override
    {
        if (event.kind == UpdaterEvent::Kind::Message && event.level == kLevelError)
            m_lastError = event.text;
        if (event.kind == UpdaterEvent::Kind::PhaseEnded && event.result == aErrNone) {
            if (event.phase == "loader") m_loaderSent = true;
            if (event.phase == "firmware") m_firmwareSent = true;
        }
        m_next.onEvent(event);
    }
    const std::string& lastError() const { return m_lastError; }
    bool inLoader() const { return m_loaderSent && !m_firmwareSent; }

private:
    UpdaterEventSink& m_next;
    std::string m_lastError;
    bool m_loaderSent = false;
    bool m_firmwareSent = false;
};

uint32_t sBuildNumber(const std::string& text)
{
    if (text.empty()) return 0;
    const char* end = nullptr;
    return _get_int_arg(text.c_str(), &end);
}

linkType sDiscoveryTransport(const Parameters& params)
{
    return (params.transportGiven && params.transport != TRANSPORT_RECOVER)
               ? static_cast<linkType>(params.transport)
               : static_cast<linkType>(INVALID);
}

// What -D would list over the chosen transport: without -t USB and then the network.
std::vector<DeviceInfo> sDiscover(Updater& updater, const Parameters& params)
{
    const linkType transport = sDiscoveryTransport(params);
    if (transport != INVALID) return updater.Discover_Devices(transport);
    std::vector<DeviceInfo> all = updater.Discover_Devices(USB);
    if (!params.transportGiven) {
        const std::vector<DeviceInfo> network = updater.Discover_Devices(TCPIP);
        all.insert(all.end(), network.begin(), network.end());
    }
    return all;
}

EventDevice sDevice(uint32_t serialNumber)
{
    EventDevice device;
    device.serialNumber = serialNumber;
    return device;
}

nlohmann::json sResultFields(const RackResult& r, const char* verb)
{
    nlohmann::json fields = {
        {"ok", r.started && bool(r.outcome)},
        {"result", !r.started  ? "not started"
                   : r.outcome ? verb
                               : "failed"},
        {"model", r.model.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.model)},
        {"fromBuild", r.fromBuild != 0 ? nlohmann::json(r.fromBuild) : nlohmann::json(nullptr)},
        {"toBuild", r.toBuild != 0 ? nlohmann::json(r.toBuild) : nlohmann::json(nullptr)},
        {"seconds", r.seconds},
        {"leftInLoader", r.leftInLoader}};
    if (!r.outcome) fields["error"] = JsonError(r.outcome.code, r.outcome.reason);
    return fields;
}

// One module's -G and/or -U, on a worker thread.
RackResult sWorkOne(const RackRun& run, const RackModule& m, const char* verb)
{
    const Parameters& params = *run.params;
    const auto started = std::chrono::steady_clock::now();
    ModuleTracker tracker(*run.sink);
    EventReporter events(tracker, sDevice(m.serialNumber));
    Updater updater(params.url, run.storeRoot, tracker);
    updater.Set_DryRun(params.dryRun);
    updater.Set_HistoryNote(params.deviceLogMessage);
    updater.Set_UEIBytes_Load(params.ueiBytesLoad);

    RackResult r;
    r.model = m.model;
    std::string build = params.build;
    const bool get = params.commands.IsSet(CMD_GET);
    const bool update = params.commands.IsSet(CMD_UPDATE);
    if (get) {
        events.message(INFO, "Retrieving firmware for device with serial number %08X",
                       m.serialNumber);
        if (build.empty()) {
            events.message(INFO, "No build specified");
            events.message(INFO, "Using Latest build");
        } else
            events.message(INFO, "Retrieving firmware build %s", build.c_str());
        const uint32_t fetched =
            updater.Download_Firmware(m.serialNumber, build, params.override, false);
        if (fetched == 0) {
            if (update) events.message(ERROR, "The download failed: no update was made");
            r.outcome =
                Outcome::failed(aErrUnknown, tracker.lastError().empty() ? "the download failed"
                                                                         : tracker.lastError());
        } else {
            build = std::to_string(fetched);
            r.toBuild = fetched;
        }
    }
    if (update && r.outcome) {
        const BuildOrigin origin = !get                   ? BuildOrigin::Given
                                   : params.build.empty() ? BuildOrigin::DownloadedLatest
                                                          : BuildOrigin::Downloaded;
        Outcome outcome =
            updater.Update_Firmware(m.serialNumber, sBuildNumber(build), params.birdFilePath,
                                    m.busAddress, m.routerSerialNumber, params.override, origin);
        if (!outcome && outcome.reason.empty())
            outcome.reason =
                tracker.lastError().empty() ? "the update failed" : tracker.lastError();
        const UpdateSummary& summary = updater.Last_Update();
        r.fromBuild = summary.fromBuild;
        r.toBuild = summary.toBuild;
        if (r.model.empty()) r.model = summary.model;
        r.outcome = outcome;
    }
    r.leftInLoader = tracker.inLoader();
    r.started = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.display->moduleEnded(m.serialNumber, RackResultText(r, verb));
    if (run.lines) run.lines->result(sDevice(m.serialNumber), sResultFields(r, verb));
    return r;
}

} // namespace

int RunRackWork(const RackRun& run, Outcome& failure, nlohmann::json& doneFields)
{
    const Parameters& params = *run.params;
    RackDisplay& display = *run.display;
    // A dry run does everything but the writing: its modules would be updated.
    const bool update = params.commands.IsSet(CMD_UPDATE);
    const char* verb = params.dryRun ? (update ? "would be updated" : "would be downloaded")
                                     : (update ? "updated" : "downloaded");

    // A file made for one module cannot go to several: refused before anything starts.
    if (params.commands.IsSet(CMD_UPDATE)) {
        const std::string refusal = GenericFileRefusal(params.birdFilePath);
        if (!refusal.empty()) {
            display.write(ERROR, refusal);
            failure = Outcome::failed(aErrParam, refusal);
            return 1;
        }
    }

    std::vector<DeviceInfo> found, bus;
    std::vector<UpdateJournal> journals;
    {
        Updater finder(params.url, run.storeRoot, *run.sink);
        journals = finder.Get_Journals();
        if (params.allDevices && params.routerSerialNumber == 0) {
            display.write(INFO, "Searching for Kestrelon devices");
            found = sDiscover(finder, params);
        }
        if (params.routerSerialNumber != 0) {
            char line[96];
            std::snprintf(line, sizeof line,
                          "Searching for Kestrelon Network devices connected to %08X",
                          params.routerSerialNumber);
            display.write(INFO, line);
            bus = finder.Discover_KXNetwork_Devices(params.routerSerialNumber,
                                                    sDiscoveryTransport(params));
        }
    }
    RackPlan plan = MakeRackPlan(params.deviceSerialNumbers, params.allDevices,
                                 params.routerSerialNumber, found, bus);
    if (params.allDevices && params.routerSerialNumber == 0)
        AddInterruptedModules(plan, found, journals);
    for (uint32_t serial : plan.leftOut) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "A module answers with its loader's serial number %08X: it is left out "
                      "(name it with -d to update it)",
                      serial);
        display.write(INFO, line);
    }
    if (plan.modules.empty()) {
        display.write(ERROR, "No modules found to work on");
        failure = Outcome::failed(aErrNotFound, "no modules found");
        doneFields["modules"] = 0;
        doneFields["succeeded"] = 0;
        return 1;
    }
    const unsigned jobs = RackJobs(params.jobs, plan.modules.size());
    for (const std::string& line : DescribeRackPlan(plan, jobs)) display.write(INFO, line);

    std::vector<uint32_t> serials;
    for (const RackModule& m : plan.modules) serials.push_back(m.serialNumber);
    display.setModules(serials);
    const std::vector<RackResult> results =
        RunRack(plan.modules, jobs, [&](const RackModule& m) { return sWorkOne(run, m, verb); });
    for (const RackResult& r : results)
        if (!r.started) display.moduleEnded(r.serialNumber, RackResultText(r, verb));
    display.finish();

    size_t succeeded = 0;
    for (const RackResult& r : results) {
        if (r.started && r.outcome) ++succeeded;
        if (!r.started && run.lines)
            run.lines->result(sDevice(r.serialNumber), sResultFields(r, verb));
    }
    if (InterruptRequested()) {
        size_t notStarted = 0;
        for (const RackResult& r : results) notStarted += r.started ? 0 : 1;
        display.write(ERROR, "Interrupted: " + std::to_string(notStarted) + " of " +
                                 std::to_string(results.size()) + " modules not started");
    }
    for (const RackResult& r : results) {
        if (!r.leftInLoader) continue;
        char line[160];
        std::snprintf(line, sizeof line,
                      "Module %08X is left in its loader (it answers as %08X): update it again "
                      "to finish",
                      r.serialNumber, kLoaderSerialNumber);
        display.write(ERROR, line);
    }
    std::string table = FormatRackTable(results, verb);
    table.pop_back(); // write() ends the text with its own newline
    display.write(INFO, table);

    doneFields["modules"] = results.size();
    doneFields["succeeded"] = succeeded;
    if (succeeded == results.size()) return 0;
    failure = Outcome::failed(aErrUnknown, std::to_string(results.size() - succeeded) + " of " +
                                               std::to_string(results.size()) + " modules failed");
    return 1;
}

int RunRackDiscover(const RackRun& run)
{
    const Parameters& params = *run.params;
    CLI_Display& console = *run.console;
    Updater updater(params.url, run.storeRoot, console);
    const linkType transport = sDiscoveryTransport(params);
    nlohmann::json document = JsonDocument("discover");
    document["devices"] = nlohmann::json::array();
    document["searched"] = nlohmann::json::array();
    document["notFound"] = nlohmann::json::array();
    std::vector<uint32_t> seen;
    auto wanted = [&](const DeviceInfo& d) {
        if (params.allDevices) return true;
        for (uint32_t serial : params.deviceSerialNumbers)
            if (serial == d.spec.serial_num) return true;
        return false;
    };
    auto show = [&](const std::vector<DeviceInfo>& list, linkType kind) {
        std::vector<DeviceInfo> shown;
        for (const DeviceInfo& d : list) {
            if (!wanted(d)) continue;
            shown.push_back(d);
            seen.push_back(d.spec.serial_num);
            document["devices"].push_back(JsonDevice(d));
        }
        document["searched"].push_back(params.routerSerialNumber != 0 ? "router"
                                                                      : JsonLinkName(kind));
        _display_device_list(console, shown, kind);
    };
    aErr error = aErrNone;
    if (params.routerSerialNumber != 0) {
        console.message(INFO, "Searching for Kestrelon Network devices connected to %08X",
                        params.routerSerialNumber);
        document["router"] = JsonSerial(params.routerSerialNumber);
        show(updater.Discover_KXNetwork_Devices(params.routerSerialNumber, transport, &error),
             transport);
    } else {
        console.message(INFO, "Searching for Kestrelon devices");
        if (transport == INVALID) {
            show(updater.Discover_Devices(USB), USB);
            if (!params.transportGiven) show(updater.Discover_Devices(TCPIP), TCPIP);
        } else {
            show(updater.Discover_Devices(transport), transport);
        }
    }
    int status = error == aErrNone ? 0 : 1;
    if (!params.allDevices) {
        for (uint32_t serial : params.deviceSerialNumbers) {
            if (std::find(seen.begin(), seen.end(), serial) != seen.end()) continue;
            console.message(ERROR, "Module %08X was not found", serial);
            document["notFound"].push_back(JsonSerial(serial));
            status = 1;
        }
    }
    document["ok"] = status == 0;
    if (error != aErrNone) document["error"] = JsonError(error);
    if (run.jsonDocument) WriteJson(stdout, document);
    return status;
}
