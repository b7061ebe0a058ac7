// The program's run: parse the command line, prepare the store root, run the requested
// commands in their fixed order (-N, -G, then the first of -D, -U, -B, -L) and map the
// results to the exit status.
#include "CLI_Display.h"
#include "Doctor.h"
#include "DirectoryProblem.h"
#include "Interrupt.h"
#include "JsonLinesSink.h"
#include "JsonListings.h"
#include "LoaderSerialNumber.h"
#include "Listings.h"
#include "Log.h"
#include "Parameters.h"
#include "PlainProgressSink.h"
#include "RackCommands.h"
#include "RackDisplay.h"
#include "StoredInfo.h"
#include "TextFormat.h"
#include "Updater.h"
#include "UsageText.h"
#include "aDirectory.h"
#include "kx_version.h"
#include "path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <unistd.h>

namespace {

const char* const APP_NAME = "Updater";
const char* const APP_VERSION = "Version: " KX_VERSION_TEXT " " __DATE__;
const char* const APP_COPYRIGHT = "Copyright (c) 2026 Veltrane. All rights reserved.";
const uint16_t STORE_DIRECTORY_MODE = 0755;

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// --json: standard output carries JSON, so every human line (the help too) goes to stderr.
bool g_humanToStderr = false;

void sWriteUsagePiece(const char* piece, FILE* to)
{
    std::string text(piece);
    const std::string marker = "{server host}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.replace(at, marker.size(), DefaultServerHost());
    std::fputs(text.c_str(), to);
}

// Decimal build text to a number; 0 when empty or not a number.
uint32_t sBuildNumber(const std::string& text)
{
    if (text.empty()) return 0;
    // _get_int_arg gives 0 for every text when its end pointer is NULL, so one is passed although
    // its result is not read. "120" gives 120, "12a" gives 0.
    const char* end = nullptr;
    return _get_int_arg(text.c_str(), &end);
}

// SIGINT and SIGTERM ask the work to stop at its next safe point; a second one ends the
// program at once.
void sOnSignal(int number)
{
    RequestInterrupt();
    std::signal(number, SIG_DFL);
}

void sCatchInterrupts()
{
    std::signal(SIGINT, sOnSignal);
    std::signal(SIGTERM, sOnSignal);
}

// The machine output of a run with --json: one document for a listing, or, when the run
// does long work (-N, -G, -U), a stream of event lines in which a listing is one more line
// ("event": "result") and which ends with exactly one "done".
class JsonRun {
public:
    JsonRun(bool enabled, bool stream, EventDevice device)
        : m_enabled(enabled), m_stream(stream), m_device(std::move(device)), m_lines(stdout)
    {
    }

    bool enabled() const { return m_enabled; }
    bool streaming() const { return m_enabled && m_stream; }
    // The sink the engine reports to: the console alone, or the console and the stream.
    UpdaterEventSink& sink(UpdaterEventSink& console)
    {
        if (!streaming()) return console;
        m_pair.reset(new SinkPair(console, m_lines));
        return *m_pair;
    }
    JsonLinesSink& lines() { return m_lines; }

    // Writes a listing's document (nothing without --json).
    void document(nlohmann::json document)
    {
        if (!m_enabled) return;
        if (m_stream) {
            // A line of the stream: it names its device as every event does.
            document["event"] = "result";
            if (!document.contains("device")) document["device"] = JsonLinesSink::device(m_device);
        }
        WriteJson(stdout, document);
    }
    // The run's outcome: an error line for a failure no phase reported, then "done" (only
    // when streaming).
    int finish(const EventDevice& device, int status, const Outcome& outcome,
               const nlohmann::json& fields = nlohmann::json::object())
    {
        // A signal that came after everything was done interrupted nothing.
        const bool interrupted = InterruptRequested() && (status != 0 || !outcome);
        if (interrupted) status = 1;
        if (!streaming()) return status;
        if (!outcome && !m_lines.errorWritten())
            m_lines.error(device, outcome.code, outcome.reason);
        else if (status != 0 && !m_lines.errorWritten() && !interrupted)
            m_lines.error(device, aErrUnknown, "the command failed");
        nlohmann::json all = fields;
        // done names the code the run failed with (aErrCancel when interrupted).
        if (!outcome || interrupted)
            all["error"] = JsonError(interrupted ? aErrCancel : outcome.code);
        m_lines.done(device, status, interrupted, all);
        return status;
    }

private:
    bool m_enabled;
    bool m_stream;
    EventDevice m_device;
    JsonLinesSink m_lines;
    std::unique_ptr<SinkPair> m_pair;
};

EventDevice sDevice(uint32_t serialNumber, const std::string& port = std::string())
{
    EventDevice device;
    device.serialNumber = serialNumber;
    device.port = port;
    return device;
}

} // namespace

void _display_app_version(UpdaterDisplayInterface& console)
{
    console.message(INFO, "%s (%s)", APP_NAME, APP_VERSION);
}

void _display_copyright(UpdaterDisplayInterface& console)
{
    console.message(INFO, "%s", APP_COPYRIGHT);
}

void _display_usage(bool extended, bool help)
{
    // Help asked for is the program's output; the usage after a refusal or without a command
    // goes with the errors.
    FILE* to = help && !g_humanToStderr ? stdout : stderr;
    std::fflush(stdout);
    sWriteUsagePiece(kUsageShort, to);
    if (!help) return;
    sWriteUsagePiece(kUsageCommands, to);
    if (extended) sWriteUsagePiece(kUsageExtended, to);
    sWriteUsagePiece(kUsageSamples, to);
    std::fflush(to);
}

namespace {

// The -k log file for as long as the run lasts: every debug line is copied to it.
class LogFileCopy {
public:
    ~LogFileCopy()
    {
        if (!m_file) return;
        Log::SetCopy(nullptr);
        std::fclose(m_file);
    }
    bool open(const std::string& path, const std::string& mode)
    {
        m_file = std::fopen(path.c_str(), mode.c_str());
        if (!m_file) return false;
        std::setvbuf(m_file, nullptr, _IOLBF, 0);
        Log::SetCopy(m_file);
        return true;
    }

private:
    FILE* m_file = nullptr;
};

} // namespace

namespace {

nlohmann::json sBuildsDocument(const char* command, uint32_t serialNumber,
                               const std::map<std::string, std::string>& builds, aErr error,
                               const std::string& directory = std::string())
{
    nlohmann::json document = JsonDocument(command);
    document["device"] = JsonSerial(serialNumber);
    document["ok"] = error == aErrNone;
    document["builds"] = JsonBuilds(builds, directory);
    if (error != aErrNone) document["error"] = JsonError(error);
    return document;
}

// Runs the commands of a parsed command line in their order; the exit status. failure gets
// the outcome of a flow that failed; doneFields what the event stream's "done" adds.
int sRunCommands(Parameters& params, CLI_Display& console, UpdaterEventSink& sink,
                 EventReporter& front, JsonRun& json, Outcome& failure, nlohmann::json& doneFields,
                 RackDisplay* rack)
{
    LogFileCopy logFile;
    if (params.logFileGiven && !logFile.open(params.logFileName, params.logFileMode)) {
        front.message(ERROR, "Could not open log file %s: %s", params.logFileName.c_str(),
                      std::strerror(errno));
        return 1;
    }

    std::string storeRoot;
    if (params.storeDirectory.empty()) {
        std::string home;
        const aErr err = _home_directory(home);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return 1;
        }
        storeRoot = BuildPath(home, ".veltrane");
    } else {
        storeRoot = params.storeDirectory;
    }
    storeRoot = BuildPath(storeRoot, "updater");
    // A dry run makes nothing, the store's root included.
    if (!params.dryRun && aDirectory_Ensure(storeRoot.c_str(), STORE_DIRECTORY_MODE) != aErrNone) {
        front.message(ERROR, "Could not find updater directory at %s", storeRoot.c_str());
        const std::string why = DescribeDirectoryProblem(storeRoot);
        if (!why.empty()) front.message(ERROR, "%s", why.c_str());
        return 1;
    }

    if (SeveralModules(params)) {
        RackRun run;
        run.params = &params;
        run.storeRoot = storeRoot;
        run.display = rack;
        run.sink = &sink;
        run.lines = json.streaming() ? &json.lines() : nullptr;
        run.console = &console;
        run.jsonDocument = json.enabled() && !json.streaming();
        if (rack) return RunRackWork(run, failure, doneFields);
        return RunRackDiscover(run);
    }

    Updater updater(params.url, storeRoot, sink);
    updater.Set_DryRun(params.dryRun);
    updater.Set_RecoveryEcho(params.echoEnabled);
    updater.Set_HistoryNote(params.deviceLogMessage);
    int status = 0;
    // -G without -b fetches the latest: -U then installs a build the user did not name.
    const BuildOrigin origin = !params.commands.IsSet(CMD_GET) ? BuildOrigin::Given
                               : params.build.empty()          ? BuildOrigin::DownloadedLatest
                                                               : BuildOrigin::Downloaded;

    if (params.commands.IsSet(CMD_CHECK) &&
        !updater.Check_Firmware(params.birdFilePath, params.deviceSerialNumber))
        status = 1;

    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            front.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        uint8_t chip = 0;
        const Outcome read =
            updater.Get_Fingerprint(fingerprint, params.serialPort, kLoaderSerialNumber,
                                    params.birdFilePath, params.baudRate, true, &chip);
        nlohmann::json document = JsonDocument("fingerprint");
        document["port"] = params.serialPort;
        document["ok"] = bool(read);
        if (read) {
            _display_fingerprint(console, fingerprint);
            document["fingerprint"] = JsonFingerprint(fingerprint, chip);
        } else {
            front.message(ERROR, "Got no response from chip");
            document["error"] = JsonError(read.code, read.reason);
            failure = read;
            status = 1;
        }
        json.document(document);
    }

    if (params.commands.IsSet(CMD_GET)) {
        if (params.deviceSerialNumber == 0) {
            front.message(ERROR, "-G must specify a specific device via -d");
            front.message(ERROR, "--help for usage information");
            return 1;
        }
        front.message(INFO, "Retrieving firmware for device with serial number %08X",
                      params.deviceSerialNumber);
        if (params.build.empty()) {
            front.message(INFO, "No build specified");
            front.message(INFO, "Using Latest build");
        } else {
            front.message(INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        const uint32_t fetched = updater.Download_Firmware(params.deviceSerialNumber, params.build,
                                                           params.override, false);
        if (fetched != 0) doneFields["downloadedBuild"] = fetched;
        // The status stays 1 when an earlier command failed: 0 means everything asked did its
        // job.
        if (fetched != 0) params.build = std::to_string(fetched);
        if (fetched == 0) {
            status = 1;
            failure = Outcome::failed(aErrUnknown, "the download failed");
        }
        if (fetched == 0 && params.commands.IsSet(CMD_UPDATE)) {
            front.message(ERROR, "The download failed: no update was made");
            return 1;
        }
    }

    // -I shows a device with -d, every stored device with -D; alone it does nothing.
    if (params.commands.IsSet(CMD_INFO) &&
        (params.deviceSerialNumber != 0 || params.commands.IsSet(CMD_DISCOVER))) {
        const bool all = params.commands.IsSet(CMD_DISCOVER);
        const int shown = _display_stored_info(console, updater, params.deviceSerialNumber, all);
        if (json.enabled())
            json.document(_stored_info_document(updater, params.deviceSerialNumber, all));
        return shown != 0 ? 1 : status;
    }

    if (params.commands.IsSet(CMD_DISCOVER)) {
        const linkType transport = (params.transportGiven && params.transport != TRANSPORT_RECOVER)
                                       ? params.transport
                                       : static_cast<linkType>(INVALID);
        nlohmann::json document = JsonDocument("discover");
        document["devices"] = nlohmann::json::array();
        document["searched"] = nlohmann::json::array();
        // Each list is printed as found and kept for the document.
        const std::vector<UpdateJournal> journals = updater.Get_Journals();
        auto show = [&](const std::vector<DeviceInfo>& list, linkType kind) {
            _display_device_list(console, list, kind, journals);
            document["searched"].push_back(params.routerSerialNumber != 0 ? "router"
                                                                          : JsonLinkName(kind));
            for (const DeviceInfo& device : list) {
                nlohmann::json entry = JsonDevice(device);
                if (device.spec.serial_num == kLoaderSerialNumber) {
                    entry["inLoader"] = true;
                    entry["interrupted"] = nlohmann::json::array();
                    for (const UpdateJournal& j : _journals_at(device.spec, journals))
                        entry["interrupted"].push_back({{"serial", JsonSerial(j.serialNumber)},
                                                        {"build", j.build},
                                                        {"file", j.file},
                                                        {"phase", j.phase},
                                                        {"reason", j.reason}});
                }
                document["devices"].push_back(entry);
            }
        };
        aErr error = aErrNone;
        if (params.routerSerialNumber != 0) {
            front.message(INFO, "Searching for Kestrelon Network devices connected to %08X",
                          params.routerSerialNumber);
            document["router"] = JsonSerial(params.routerSerialNumber);
            show(updater.Discover_KXNetwork_Devices(params.routerSerialNumber, transport, &error),
                 transport);
            if (error != aErrNone) status = 1;
        } else {
            front.message(INFO, "Searching for Kestrelon devices");
            if (transport == INVALID) {
                // Without -t: USB, then the network, each with its own list (-t RECOVER
                // names no network: USB only).
                show(updater.Discover_Devices(USB), USB);
                if (!params.transportGiven) show(updater.Discover_Devices(TCPIP), TCPIP);
            } else {
                show(updater.Discover_Devices(transport), transport);
            }
        }
        document["ok"] = status == 0;
        if (error != aErrNone) document["error"] = JsonError(error);
        json.document(document);
        return status;
    }

    if (params.commands.IsSet(CMD_UPDATE)) {
        const uint32_t build = sBuildNumber(params.build);
        updater.Set_UEIBytes_Load(params.ueiBytesLoad);
        Outcome outcome;
        if (params.transport == TRANSPORT_RECOVER) {
            outcome = updater.Recover_Firmware(params.serialPort, build, params.baudRate,
                                               params.deviceSerialNumber, params.birdFilePath,
                                               params.override);
        } else {
            if (params.deviceSerialNumber == 0) {
                front.message(ERROR, "Must specify the specific device to be updated");
                return 1;
            }
            outcome = updater.Update_Firmware(params.deviceSerialNumber, build, params.birdFilePath,
                                              params.moduleAddress, params.routerSerialNumber,
                                              params.override, origin);
            const UpdateSummary& summary = updater.Last_Update();
            doneFields["fromBuild"] = summary.fromBuild != 0 ? nlohmann::json(summary.fromBuild)
                                                             : nlohmann::json(nullptr);
            doneFields["toBuild"] =
                summary.toBuild != 0 ? nlohmann::json(summary.toBuild) : nlohmann::json(nullptr);
        }
        if (!outcome) failure = outcome;
        return outcome ? status : 1;
    }

    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (params.deviceSerialNumber == 0) {
            front.message(ERROR, "Error must supply a serial number for the List Builds command");
            _display_usage(false, false);
            return 1;
        }
        aErr error = aErrNone;
        const std::map<std::string, std::string> builds =
            updater.Get_BuildList(params.deviceSerialNumber, &error);
        _display_builds(console, builds, params.deviceSerialNumber);
        json.document(sBuildsDocument("list-builds", params.deviceSerialNumber, builds, error));
        return error == aErrNone ? status : 1;
    }

    if (params.commands.IsSet(CMD_LIST_LOCAL)) {
        if (params.deviceSerialNumber == 0) {
            front.message(ERROR,
                          "Error must supply a serial number for the List Local Builds command");
            _display_usage(false, false);
            return 1;
        }
        aErr error = aErrNone;
        const std::map<std::string, std::string> builds =
            updater.Get_BuildListLocal(params.deviceSerialNumber, &error);
        _display_builds(console, builds, params.deviceSerialNumber);
        json.document(
            sBuildsDocument("list-local", params.deviceSerialNumber, builds, error,
                            BuildPath(storeRoot, SerialNumberText(params.deviceSerialNumber))));
        return error == aErrNone ? status : 1;
    }

    return status;
}

} // namespace

int UpdaterMain(int argc, const char* const* argv)
{
    Parameters params;
    CLI_Display console;
    Log::SetOutput(stderr);

    if (_get_params(console, argc, argv, &params) != 0) {
        _display_app_version(console);
        _display_copyright(console);
        _display_usage(false, false);
        _release_params(&params);
        return 1;
    }
    g_humanToStderr = params.json;
    if (params.json) console.setInfoStream(stderr);

    _display_app_version(console);
    if (params.versionRequested) {
        _release_params(&params);
        return 0;
    }
    if (params.doctor) return RunDoctor(params);
    if (params.helpRequested || !params.commands.IsSet(CMD_ANY_MASK)) {
        _display_copyright(console);
        _display_usage(params.logMaskGiven, params.helpRequested);
        _release_params(&params);
        return 0;
    }

    // Long work (-N, -G, -U) stops cleanly on SIGINT and SIGTERM and, with --json, writes
    // the event stream; listings alone write one document.
    const bool longWork = params.commands.IsSet(CMD_FINGERPRINT | CMD_GET | CMD_UPDATE);
    if (longWork) sCatchInterrupts();
    const EventDevice runDevice = sDevice(params.deviceSerialNumber, params.serialPort);
    JsonRun json(params.json, longWork, runDevice);
    // Off a terminal no bars are drawn: long work writes plain progress lines instead.
    PlainProgressSink plain(stderr);
    SinkPair consoleAndPlain(console, plain);
    const bool plainProgress = longWork && !params.json && isatty(STDOUT_FILENO) != 1;
    // Several modules at once have a console of their own: each line names its module.
    const bool several = longWork && SeveralModules(params);
    FILE* humanOut = params.json ? stderr : stdout;
    RackDisplay rack(humanOut, stderr, isatty(fileno(humanOut)) == 1);
    SinkPair rackAndPlain(rack, plain);
    UpdaterEventSink& sink = several         ? (plainProgress ? rackAndPlain : json.sink(rack))
                             : plainProgress ? consoleAndPlain
                                             : json.sink(console);
    // The front end's own lines of long work go through the sink, so the stream has them too.
    EventReporter front(sink, runDevice);
    if (json.streaming()) {
        nlohmann::json commands = nlohmann::json::array();
        if (params.commands.IsSet(CMD_FINGERPRINT)) commands.push_back("fingerprint");
        if (params.commands.IsSet(CMD_GET)) commands.push_back("download");
        if (params.commands.IsSet(CMD_UPDATE))
            commands.push_back(params.transport == TRANSPORT_RECOVER ? "recover" : "update");
        nlohmann::json fields = {{"commands", commands}};
        if (!params.build.empty()) fields["build"] = params.build;
        if (!params.birdFilePath.empty()) fields["file"] = params.birdFilePath;
        if (SeveralModules(params)) {
            nlohmann::json devices = nlohmann::json::array();
            for (uint32_t serial : params.deviceSerialNumbers)
                devices.push_back(JsonSerial(serial));
            fields["devices"] = params.allDevices ? nlohmann::json("all") : devices;
        }
        json.lines().start(commands.back().get<std::string>().c_str(), runDevice, fields);
    }
    Outcome failure;
    nlohmann::json doneFields = nlohmann::json::object();
    const int status = sRunCommands(params, console, sink, front, json, failure, doneFields,
                                    several ? &rack : nullptr);
    _release_params(&params);
    return json.finish(runDevice, status, failure, doneFields);
}
