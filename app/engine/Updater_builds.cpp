// Build selection and download: the server's build list, the builds stored locally, and
// the download of one build into the device's store directory.
#include "Updater.h"
#include "BuildNumber.h"
#include "SettingsKeys.h"
#include "TextFormat.h"

#include "BirdFile.h"
#include "BirdFileCheck.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "aTime.h"
#include "base64.h"
#include "path.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

const int kInfo = kLevelInfo;
const int kError = kLevelError;
const char* const kBirdExtension = ".bird";
const char* const kSpinnerLabel = "Downloading";
const auto kSpinnerStep = std::chrono::milliseconds(100);

// The pointer refers to the string's own buffer, so url must stay alive and unchanged while the
// result is in use.
const char* _url_or_default(const std::string& url)
{
    return url.empty() ? nullptr : url.c_str();
}

// True when the server's build list for the device holds `build`.
bool _valid_build(uint32_t serialNumber, uint32_t build, const char* url)
{
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, url)) return false;
    for (const auto& entry : builds) {
        uint32_t value = 0;
        if (!_to_build(entry.first, value)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            value = 0;
        }
        if (value == build) return true;
    }
    return false;
}

} // namespace

// Accepts a decimal number that fits 32 bits, with optional white space after it: "1234\n" gives
// 1234, while "12a", "-1" and "4294967296" are refused. value is left alone on failure, so callers
// choose their own fallback.
bool _to_build(const std::string& text, uint32_t& value)
{
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number. Requiring a digit first rules out both.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE || v > UINT32_MAX) return false;
    for (; *end; ++end)
        if (!std::isspace(static_cast<unsigned char>(*end))) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

static void sSayServerFailure(EventReporter& events)
{
    const std::string why = UpdateServerRequest::LastFailure();
    if (!why.empty()) events.message(kError, "%s", why.c_str());
}

std::map<std::string, std::string> Updater::Get_BuildList(uint32_t serialNumber, aErr* error)
{
    std::map<std::string, std::string> builds;
    if (error) *error = aErrNone;
    EventReporter events = reporter(serialNumber);
    const char* url = m_config.serverUrl();
    if (!UpdateServerRequest::ping(url)) {
        events.message(kError, "Server request failed for %s", m_config.url.c_str());
        sSayServerFailure(events);
        if (error) *error = aErrConnection;
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, url)) {
        events.message(kError, "Failed to retrieve builds for %08X", serialNumber);
        sSayServerFailure(events);
        if (error) *error = aErrNotFound;
    }
    return builds;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(uint32_t serialNumber, aErr* error)
{
    std::map<std::string, std::string> builds;
    if (error) *error = aErrNone;
    EventReporter events = reporter(serialNumber);
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(events, m_config.storeDirectory, "Get_BuildListLocal");
    if (!store) {
        if (error) *error = aErrIO;
        return builds;
    }
    const std::string folderProblem = store->DeviceProblem(serialNumber);
    if (!folderProblem.empty()) {
        events.message(kError, "%s: its builds are not listed", folderProblem.c_str());
        if (error) *error = aErrIO;
        return builds;
    }

    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serialNumber, items);
    for (const UpdaterStoreItem& item : items) {
        const std::string buildText = item.name.substr(0, item.name.find(kBirdExtension));
        std::string version;
        if (item.IsValid()) {
            const std::string path = BuildPath(item.basePath, item.name);
            if (BirdFile::VerifyFile(path.c_str())) {
                try {
                    const UpdaterStoreItem folder(store->basePath, SerialNumberText(serialNumber),
                                                  STORE_ITEM_DIRECTORY, false);
                    const BirdFile bird = folder.ReadBirdFile(item.name);
                    version = bird.GetVersion();
                    if (!version.empty())
                        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n",
                                 path.c_str());
                } catch (const std::runtime_error& e) {
                    // Passes the header test but does not load: listed without a version.
                    Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n",
                             path.c_str());
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.insert(std::make_pair(buildText, version));
    }
    return builds;
}

uint32_t Updater::Download_Firmware(uint32_t serialNumber, const std::string& buildText,
                                    bool override, bool noCalibration)
{
    EventReporter events = reporter(serialNumber);
    const uint64_t start = aTime_GetMSTicks();
    uint32_t build = 0;
    const Outcome outcome =
        fetchFirmware(m_config, events, serialNumber, buildText, override, noCalibration, build);
    if (!m_config.dryRun) {
        HistoryEntry entry;
        entry.command = "download";
        entry.to = build != 0 ? std::to_string(build) + kBirdExtension : buildText;
        entry.code = outcome.code;
        entry.seconds = double(aTime_GetMSTicks() - start) / 1000.0;
        entry.note = m_config.historyNote;
        recordHistory(m_config, serialNumber, entry);
    }
    return outcome ? build : 0;
}

uint32_t downloadFirmware(const EngineConfig& config, EventReporter& events, uint32_t serialNumber,
                          const std::string& buildText, bool override, bool noCalibration)
{
    uint32_t build = 0;
    const Outcome outcome =
        fetchFirmware(config, events, serialNumber, buildText, override, noCalibration, build);
    return outcome ? build : 0;
}

Outcome fetchFirmware(const EngineConfig& config, EventReporter& events, uint32_t serialNumber,
                      const std::string& buildText, bool override, bool noCalibration,
                      uint32_t& build)
{
    build = 0;
    if (!buildText.empty() && !_to_build(buildText, build)) {
        events.message(kError, "Build number '%s' must be an number", buildText.c_str());
        return Outcome::failed(aErrParam, "build number '" + buildText + "' is not a number");
    }
    if (serialNumber == 0) {
        events.message(kError, "Serial Number must be non-zero");
        return Outcome::failed(aErrParam, "no device serial number given");
    }
    const char* url = config.serverUrl();
    if (!UpdateServerRequest::ping(url)) {
        events.message(kError, "Server request failed for %s", config.url.c_str());
        sSayServerFailure(events);
        return Outcome::failed(aErrConnection, "the update server does not answer: " +
                                                   UpdateServerRequest::LastFailure());
    }

    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(events, config.storeDirectory, "Download_Firmware", !config.dryRun);
    if (!store) return Outcome::failed(aErrIO, "the store cannot be opened");
    // The device's directory is made only when there is a file to put in it, so a failed
    // download leaves no empty directory behind.
    UpdaterStoreItem item;
    const bool known = store->FindDevice(serialNumber, &item);
    if (!known) Log::log(DEBUG_APP, "Could not find device in our update history.\n");

    std::string latestBuildText, firmwareId;
    if (!UpdateServerRequest::QueryBuild(serialNumber, latestBuildText, firmwareId, url)) {
        events.message(kError, "No build information for device");
        return Outcome::failed(aErrNotFound, "the server has no build information for the device");
    }
    if (build == 0 && !_to_build(latestBuildText, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestBuildText.c_str());
        build = 0;
    }

    events.message(kInfo, "Retrieving build %u", build);
    if (override) {
        events.message(kInfo, "Override specified, skipping validation of build %u", build);
    } else {
        events.message(kInfo, "Validating build %u with server", build);
        if (!_valid_build(serialNumber, build, url)) {
            events.message(kError, "No valid build %u", build);
            return Outcome::failed(aErrNotFound,
                                   "the server does not list build " + std::to_string(build));
        }
        events.message(kInfo, "Build %u is valid", build);
    }

    const std::string downloadBuild = std::to_string(build);
    const std::string fileName = downloadBuild + kBirdExtension;
    if (config.dryRun) {
        events.message(
            kInfo, "Dry run: would download build %u into %s; nothing was written", build,
            BuildPath(store->basePath, SerialNumberText(serialNumber), fileName).c_str());
        return Outcome::ok();
    }

    // The request runs on a worker while this thread keeps the spinner turning. The worker
    // owns copies of its arguments; the payload is read only after the join.
    std::string payload, failure;
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker;
    try {
        worker = std::thread(
            [serialNumber, firmwareId, downloadBuild, noCalibration, &payload, &failure,
             urlText = config.url](std::promise<bool> promise) {
                const bool got = UpdateServerRequest::GetBuild(
                    serialNumber, firmwareId.c_str(), downloadBuild.c_str(), payload,
                    _url_or_default(urlText), noCalibration);
                // The reason is kept per thread: this one's is handed over with the result.
                failure = UpdateServerRequest::LastFailure();
                promise.set_value(got);
            },
            std::move(done));
    } catch (const std::system_error&) {
        events.message(kError, "Download failed");
        return Outcome::failed(aErrResource, "the download's worker could not be started");
    }
    events.activity(true, kSpinnerLabel);
    while (result.wait_for(kSpinnerStep) != std::future_status::ready)
        events.activity(true, kSpinnerLabel);
    events.activity(false, kSpinnerLabel);
    const bool got = result.get();
    worker.join();
    if (!got) {
        events.message(kError, "Download failed");
        if (!failure.empty()) events.message(kError, "%s", failure.c_str());
    }

    if (payload.empty()) {
        events.message(kError, "Failed to retrieve a valid BIRD file");
        return Outcome::failed(aErrRead, "the server sent no firmware file");
    }
    size_t count = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> bytes(
        base64_decode(payload.data(), payload.size(), &count), &std::free);
    if (!bytes) {
        // Nothing usable arrived: store nothing and report the download as failed.
        events.message(kError, "Failed to retrieve a valid BIRD file");
        return Outcome::failed(aErrParse, "the server's firmware file is not valid base64");
    }
    // Only a whole firmware file is stored and recorded: text or half a file is refused here.
    const std::string badFile = DescribeBirdBytesProblem(bytes.get(), count);
    if (!badFile.empty()) {
        events.message(kError, "The file the server sent for build %u %s; nothing was stored",
                       build, badFile.c_str());
        return Outcome::failed(aErrParse, "the file the server sent for build " +
                                              std::to_string(build) + " " + badFile);
    }
    if (!known) {
        try {
            item = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            events.message(kError, "Could not create directory for storing BIRD file");
            events.message(kError, "%s", e.what());
            return Outcome::failed(aErrIO, std::string("the device's store directory cannot be "
                                                       "made: ") +
                                               e.what());
        }
    }
    // A download that could not be recorded is not stored: the settings were not read whole,
    // or the module folder is not the store's own.
    if (!item.settings.problem.empty()) {
        events.message(kError, "%s; nothing was stored", item.settings.problem.c_str());
        return Outcome::failed(aErrIO, item.settings.problem + "; nothing was stored");
    }
    const aErr written = item.WriteFile(fileName, bytes.get(), count);
    if (written != aErrNone) {
        // The store does not hold the build, so it must not be recorded as downloaded.
        events.message(kError, "Failed to write file with %d", static_cast<int>(written));
        const std::string why = item.FileProblem(fileName);
        if (!why.empty()) events.message(kError, "%s", why.c_str());
        return Outcome::failed(written, "the firmware file could not be stored" +
                                            (why.empty() ? std::string() : ": " + why));
    }
    item.settings.Add(KEY_LATEST_DOWNLOAD, fileName);
    item.settings.Add(KEY_LAST_DOWNLOAD_DATE, CurrentTimeText());
    item.settings.Save();
    return Outcome::ok();
}

void recordHistory(const EngineConfig& config, uint32_t serialNumber, const HistoryEntry& entry)
{
    if (config.dryRun) return;
    try {
        const UpdaterStore store(config.storeDirectory);
        UpdaterStoreItem item;
        // Only a device the store knows gets a line: a failure on a new device leaves nothing.
        if (!store.FindDevice(serialNumber, &item)) return;
        const aErr e = item.AppendHistory(entry);
        if (e != aErrNone)
            Log::log(DEBUG_Updater, "Could not append to the history of %08X: %d\n", serialNumber,
                     int(e));
    } catch (const std::runtime_error&) {
    }
}
