// The program's run: parse the command line, prepare the store root, run the requested
// commands in their fixed order (-N, -G, then the first of -D, -U, -B, -L) and map the
// results to the exit status.
#include "CLI_Display.h"
#include "DirectoryProblem.h"
#include "LoaderSerialNumber.h"
#include "Listings.h"
#include "Log.h"
#include "Parameters.h"
#include "StoredInfo.h"
#include "Updater.h"
#include "UsageText.h"
#include "aDirectory.h"
#include "kx_version.h"
#include "path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const APP_NAME = "Updater";
const char* const APP_VERSION = "Version: " KX_VERSION_TEXT " " __DATE__;
const char* const APP_COPYRIGHT = "Copyright (c) 2026 Veltrane. All rights reserved.";
const uint16_t STORE_DIRECTORY_MODE = 0755;

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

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
    const char* end = nullptr;
    return _get_int_arg(text.c_str(), &end);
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
    FILE* to = help ? stdout : stderr;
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

    _display_app_version(console);
    if (params.versionRequested) {
        _release_params(&params);
        return 0;
    }
    if (params.helpRequested || !params.commands.IsSet(CMD_ANY_MASK)) {
        _display_copyright(console);
        _display_usage(params.logMaskGiven, params.helpRequested);
        _release_params(&params);
        return 0;
    }

    LogFileCopy logFile;
    if (params.logFileGiven && !logFile.open(params.logFileName, params.logFileMode)) {
        console.message(ERROR, "Could not open log file %s: %s", params.logFileName.c_str(),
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
        console.message(ERROR, "Could not find updater directory at %s", storeRoot.c_str());
        const std::string why = DescribeDirectoryProblem(storeRoot);
        if (!why.empty()) console.message(ERROR, "%s", why.c_str());
        return 1;
    }

    Updater updater(params.url, storeRoot, console);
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
            console.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, kLoaderSerialNumber,
                                    params.birdFilePath, params.baudRate, true)) {
            _display_fingerprint(console, fingerprint);
        } else {
            console.message(ERROR, "Got no response from chip");
            status = 1;
        }
    }

    if (params.commands.IsSet(CMD_GET)) {
        if (params.deviceSerialNumber == 0) {
            console.message(ERROR, "-G must specify a specific device via -d");
            console.message(ERROR, "--help for usage information");
            return 1;
        }
        console.message(INFO, "Retrieving firmware for device with serial number %08X",
                        params.deviceSerialNumber);
        if (params.build.empty()) {
            console.message(INFO, "No build specified");
            console.message(INFO, "Using Latest build");
        } else {
            console.message(INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        const uint32_t fetched = updater.Download_Firmware(params.deviceSerialNumber, params.build,
                                                           params.override, false);
        // The status stays 1 when an earlier command failed: 0 means everything asked did its
        // job.
        if (fetched != 0) params.build = std::to_string(fetched);
        if (fetched == 0) status = 1;
        if (fetched == 0 && params.commands.IsSet(CMD_UPDATE)) {
            console.message(ERROR, "The download failed: no update was made");
            return 1;
        }
    }

    // -I shows a device with -d, every stored device with -D; alone it does nothing.
    if (params.commands.IsSet(CMD_INFO) &&
        (params.deviceSerialNumber != 0 || params.commands.IsSet(CMD_DISCOVER)))
        return _display_stored_info(console, updater, params.deviceSerialNumber,
                                    params.commands.IsSet(CMD_DISCOVER)) != 0
                   ? 1
                   : status;

    if (params.commands.IsSet(CMD_DISCOVER)) {
        const linkType transport = (params.transportGiven && params.transport != TRANSPORT_RECOVER)
                                       ? params.transport
                                       : static_cast<linkType>(INVALID);
        if (params.routerSerialNumber != 0) {
            console.message(INFO, "Searching for Kestrelon Network devices connected to %08X",
                            params.routerSerialNumber);
            aErr error = aErrNone;
            _display_device_list(
                console,
                updater.Discover_KXNetwork_Devices(params.routerSerialNumber, transport, &error),
                transport);
            if (error != aErrNone) status = 1;
        } else {
            console.message(INFO, "Searching for Kestrelon devices");
            if (transport == INVALID) {
                // Without -t: USB, then the network, each with its own list (-t RECOVER
                // names no network: USB only).
                _display_device_list(console, updater.Discover_Devices(USB), USB);
                if (!params.transportGiven)
                    _display_device_list(console, updater.Discover_Devices(TCPIP), TCPIP);
            } else {
                _display_device_list(console, updater.Discover_Devices(transport), transport);
            }
        }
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
                console.message(ERROR, "Must specify the specific device to be updated");
                return 1;
            }
            outcome = updater.Update_Firmware(params.deviceSerialNumber, build, params.birdFilePath,
                                              params.moduleAddress, params.routerSerialNumber,
                                              params.override, origin);
        }
        return outcome ? status : 1;
    }

    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (params.deviceSerialNumber == 0) {
            console.message(ERROR, "Error must supply a serial number for the List Builds command");
            _display_usage(false, false);
            return 1;
        }
        aErr error = aErrNone;
        _display_builds(console, updater.Get_BuildList(params.deviceSerialNumber, &error),
                        params.deviceSerialNumber);
        return error == aErrNone ? status : 1;
    }

    if (params.commands.IsSet(CMD_LIST_LOCAL)) {
        if (params.deviceSerialNumber == 0) {
            console.message(ERROR,
                            "Error must supply a serial number for the List Local Builds command");
            _display_usage(false, false);
            return 1;
        }
        aErr error = aErrNone;
        _display_builds(console, updater.Get_BuildListLocal(params.deviceSerialNumber, &error),
                        params.deviceSerialNumber);
        return error == aErrNone ? status : 1;
    }

    _release_params(&params);
    return status;
}
