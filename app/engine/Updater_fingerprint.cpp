// Reading a recovery chip's fingerprint: an LPC's boot loader answers it on the serial port;
// an i.MX boot ROM first takes a live loader (by USB HID or a serial line), which then comes
// up on USB as a module and answers the four words by sub-index.
#include "Updater.h"

#include "PhaseDriver.h"
#include "Reconnect.h"
#include "Recovery.h"
#include "SettingsKeys.h"
#include "SerialOpenFailure.h"
#include "UpdaterDiscovery.h"

#include "BirdFile.h"
#include "LoaderSerialNumber.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SystemClass.h"
#include "UpdaterStore.h"

#include <stdexcept>

using Veltrane::Kestrelon::Module;
using Veltrane::Kestrelon::SystemClass;

namespace {

// Option read with sub-indexes 0 to 3, one fingerprint word each.
constexpr uint8_t kFingerprintOption = 0x27;

// One fingerprint read: the request, and what the phases produce on the way.
struct FingerprintJob {
    const EngineConfig& config;
    EventReporter& events;
    const std::string& port;
    uint32_t serialNumber; // the live loader's: the loader serial number unless given
    const std::string& path;
    uint32_t baudRate;
    bool resetAfter;
    Fingerprint& fp;
    uint8_t& chip;

    BirdFile bird;
    Module module{0, 0};
};

// needs: port, baudRate; produces: fp and chip when an LPC boot loader answers, else chip
// i.MX (which has no boot loader of that kind).
Outcome sAskBootLoader(FingerprintJob& job)
{
    aErr opened = aErrNone;
    job.chip = _get_fingerprint_lpc(job.port, job.baudRate, job.fp, &opened) ? kRecoveryChipLPC
                                                                             : kRecoveryChipIMX;
    // A port that is missing, held by another program or closed to this user cannot reach
    // either chip: say so instead of trying the other one ("USB" names the i.MX ROM on USB).
    const bool portUnusable =
        opened == aErrNotFound || opened == aErrBusy || opened == aErrPermission;
    if (job.port != "USB" && portUnusable) {
        const std::string why = DescribeSerialOpenFailure(job.port, opened);
        job.events.message(kLevelError, "%s", why.c_str());
        return Outcome::failed(opened, why);
    }
    return Outcome::ok();
}

// needs: path, serialNumber, the store; produces: bird, the live loader's file (the given
// one, the stored latest download, or a fresh download).
Outcome sLiveLoaderFile(FingerprintJob& job)
{
    EventReporter& events = job.events;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(
        events, job.config.storeDirectory, "_get_fingerprint_imx", !job.config.dryRun);
    if (!store) return Outcome::failed(aErrIO, "the store cannot be opened");
    UpdaterStoreItem item;
    bool found = store->FindDevice(job.serialNumber, &item);
    try {
        if (!job.path.empty()) {
            if (job.serialNumber == kLoaderSerialNumber) {
                events.message(kLevelError,
                               "Add serial number or remove the bird filename to use a "
                               "default recovery image.");
                return Outcome::failed(aErrParam, "a recovery image file needs the device's "
                                                  "serial number");
            }
            // Whatever the override says, only a firmware file is sent.
            if (!BirdFile::VerifyFile(job.path.c_str()))
                throw std::runtime_error(job.path + " is not a firmware file");
            job.bird = BirdFile(job.path);
        } else {
            std::string fileName;
            if (!found && job.config.dryRun) {
                // The live loader would be downloaded first; a dry run goes no further.
                job.bird = BirdFile();
                job.bird.path = "its download";
                return Outcome::ok();
            }
            if (!found) {
                Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
                // The download is a means here: its own messages would only confuse.
                EventReporter quiet = events.quiet();
                const uint32_t build =
                    downloadFirmware(job.config, quiet, job.serialNumber, "", false, false);
                if (build != 0) {
                    fileName = std::to_string(build) + ".bird";
                    found = store->FindDevice(job.serialNumber, &item);
                }
            } else {
                fileName = item.settings.GetString(KEY_LATEST_DOWNLOAD);
            }
            job.bird = item.ReadBirdFile(fileName);
        }
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return Outcome::failed(aErrRead, std::string("the live loader's file: ") + e.what());
    }
    return Outcome::ok();
}

// needs: bird, port; produces: the live loader running.
Outcome sStartLiveLoader(FingerprintJob& job)
{
    const aErr e = _transfer_recovery_loader(job.events, job.bird, job.port);
    if (e == aErrNone) return Outcome::ok();
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return Outcome::failed(e, std::string("the boot ROM on ") + job.port +
                                  " did not take the live loader: " + aError_GetErrorText(e));
}

// needs: serialNumber; produces: module connected to the live loader over USB.
Outcome sConnectLiveLoader(FingerprintJob& job)
{
    aErr e = _disableEther(job.module, job.events);
    if (e != aErrNone) return Outcome::failed(e, "Failed to SET network configuration");
    e = reconnectDevice(job.module, USB, {job.serialNumber}, true, job.events);
    if (e == aErrNone) return Outcome::ok();
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return Outcome::failed(e, std::string("the live loader did not come up on USB: ") +
                                  aError_GetErrorText(e));
}

// needs: module; produces: fp (then resets the live loader when resetAfter).
Outcome sReadWords(FingerprintJob& job)
{
    SystemClass system;
    system.init(&job.module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        const aErr e = system.getUEI32(kFingerprintOption, i, &word);
        if (e != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(i));
            return Outcome::failed(e, "reading identifier word " + std::to_string(i) +
                                          " failed: " + aError_GetErrorText(e));
        }
        job.fp.word[3 - i] = word;
    }
    if (job.resetAfter) system.reset();
    return Outcome::ok();
}

} // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& fp,
                          aErr* openError)
{
    NXPSerialClass isp;
    int e = isp.Connect(port.c_str(), baudRate);
    if (openError) *openError = aErr(e);
    if (e != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", e);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    e = isp.Sync();
    if (e != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", e);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    const std::array<uint32_t, 4> id = isp.DeviceId();
    for (size_t i = 0; i < 4; ++i) fp.word[i] = id[i];
    return true;
}

Outcome readFingerprint(const EngineConfig& config, EventReporter& events, const std::string& port,
                        uint32_t serialNumber, const std::string& birdFilePath, uint32_t baudRate,
                        bool resetAfter, Fingerprint& fp, uint8_t& chip)
{
    chip = kRecoveryChipNone;
    if (serialNumber == 0) serialNumber = kLoaderSerialNumber;
    FingerprintJob job{config,   events,     port, serialNumber, birdFilePath,
                       baudRate, resetAfter, fp,   chip,         {}};
    const auto liveLoader = [&] { return job.chip == kRecoveryChipIMX; };
    // Starting the live loader writes to the chip: a dry run stops before it.
    const auto start = [&] { return liveLoader() && !config.dryRun; };
    const Outcome outcome = runPhases(
        events, {
                    {"boot loader", [&] { return sAskBootLoader(job); }},
                    {"live loader file", [&] { return sLiveLoaderFile(job); }, liveLoader},
                    {"start live loader", [&] { return sStartLiveLoader(job); }, start},
                    {"connect live loader", [&] { return sConnectLiveLoader(job); }, start},
                    {"read fingerprint", [&] { return sReadWords(job); }, start},
                });
    if (outcome && config.dryRun && liveLoader())
        events.message(kLevelInfo, "Dry run: would start the live loader from %s on %s",
                       job.bird.path.c_str(), port.c_str());
    return outcome;
}

Outcome Updater::Get_Fingerprint(Fingerprint& fp, const std::string& port, uint32_t serialNumber,
                                 const std::string& birdFilePath, uint32_t baudRate,
                                 bool resetAfter, uint8_t* chipOut)
{
    EventReporter events = reporter(0, port);
    uint8_t chip = kRecoveryChipNone;
    // Reading a fingerprint is not one of the commands a dry run holds back.
    EngineConfig config = m_config;
    config.dryRun = false;
    const Outcome outcome = readFingerprint(config, events, port, serialNumber, birdFilePath,
                                            baudRate, resetAfter, fp, chip);
    if (chipOut) *chipOut = chip;
    return outcome;
}
