// Reading a recovery chip's fingerprint: an LPC's boot loader answers it on the serial port;
// an i.MX boot ROM first takes a live loader (by USB HID or a serial line), which then comes
// up on USB as a module and answers the four words by sub-index.
#include "Updater.h"

#include "Recovery.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "SystemClass.h"
#include "UpdaterStore.h"

#include <stdexcept>

using Veltrane::Kestrelon::Module;
using Veltrane::Kestrelon::SystemClass;

namespace {

const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;
const char* const KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
// Start address used when the file has no BLOCK_LOADER_START block of at least four bytes.
constexpr uint32_t kDefaultLoaderStart = 0x20000400;
// Option read with sub-indexes 0 to 3, one fingerprint word each.
constexpr uint8_t kFingerprintOption = 0x27;

} // namespace

// Opens the port, synchronises with the boot loader and only then asks for the device ID. Failures
// are just logged, not displayed, since Get_Fingerprint takes them as a sign to try the i.MX way.
// fp is written only after everything succeeded.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& fp)
{
    NXPSerialClass isp;
    int e = isp.Connect(port.c_str(), baudRate);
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

// Sends each loader block of the file to the boot ROM and then starts the loader. The port name
// "USB" selects USB HID; any other text is opened as a serial port. aErrNotReady means the ROM
// could not be initialised, aErrConnection that a block failed.
aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& bird, const std::string& port)
{
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    if (port == "USB")
        loader.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID));
    else
        loader.setLoader(std::make_unique<Serial_SDPLoader>(port));
    if (loader.init() != SDPLoader::SDP_OK) return aErrNotReady;

    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    for (size_t k = 0; k < blocks.size(); ++k) {
        const BirdBlock& b = blocks[k];
        uint32_t address = 0;
        const uint8_t* payload = b.data;
        size_t size = b.length;
        // A block of four bytes or more begins with its load address, which is not part of the
        // payload: a length of 1028 sends 1024 bytes to b.address. A shorter block has no room for
        // an address and is sent whole, to address 0.
        if (b.length > 3) {
            address = b.address;
            payload = b.data + 4;
            size = b.length - 4;
        }
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", int(k), size,
                 int(address));
        // The ROM must not jump into a loader with a block missing.
        if (loader.writeLoader(payload, size, address) != SDPLoader::SDP_OK) return aErrConnection;
    }
    uint32_t start = kDefaultLoaderStart;
    // The first start block long enough to hold four bytes wins; shorter ones are passed over.
    for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_LOADER_START)) {
        if (b.length > 3) {
            start = BirdFile::GetInt(b.data);
            break;
        }
    }
    loader.startLoader(start);
    return aErrNone;
}

// Picks a loader image, sends it to the boot ROM, waits for the loader to come up on USB and reads
// the fingerprint from it. The image is the given file, the latest download of a known device, or
// a new download. On false the contents of fp are not to be used.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& storeDirectory, const std::string& port,
                          uint32_t serialNumber, const std::string& birdFilePath, Fingerprint& fp,
                          bool resetAfter)
{
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storeDirectory, "_get_fingerprint_imx");
    if (!store) return false;
    // Zero means the caller does not know the device; the shared loader serial number then selects
    // the image and is also what is looked for on USB.
    if (serialNumber == 0) serialNumber = UpdaterEntity::LOADER_SERIAL_NUMBER;
    UpdaterStoreItem item;
    bool found = store->FindDevice(serialNumber, &item);

    BirdFile bird;
    try {
        if (!birdFilePath.empty()) {
            // A file is accepted only together with a specific serial number, because the loader
            // started from it is searched for by that number.
            if (serialNumber == UpdaterEntity::LOADER_SERIAL_NUMBER) {
                display.message(kError, "Add serial number or remove the bird filename to use a "
                                        "default recovery image.");
                return false;
            }
            bird = BirdFile(birdFilePath);
        } else {
            std::string fileName;
            if (!found) {
                display.mute_messages(true);
                Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
                // The returned build number doubles as the file name: build 1234 is read back as
                // "1234.bird". Zero means nothing was downloaded.
                const uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
                if (build != 0) {
                    fileName = std::to_string(build) + ".bird";
                    // The first look-up failed, so it is repeated after the download to give item
                    // the device's entry.
                    found = store->FindDevice(serialNumber, &item);
                }
                display.mute_messages(false);
            } else {
                fileName = item.settings.GetString(KEY_LATEST_DOWNLOAD);
            }
            bird = item.ReadBirdFile(fileName);
        }
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, bird, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) return false;
    // The boot ROM leaves USB and the loader enumerates as a new device, which takes time; hence
    // the repeated search with renewal of the libusb context.
    if (!_rediscover(module, USB, {serialNumber}, true, display)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        if (system.getUEI32(kFingerprintOption, i, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(i));
            return false;
        }
        // The loader counts the words from the other end: sub-index 0 goes to word[3] and
        // sub-index 3 to word[0]. If a later read fails, the words stored so far remain in fp.
        fp.word[3 - i] = word;
    }
    // Recover_Firmware passes false, because it goes on to send firmware through this same running
    // loader.
    if (resetAfter) system.reset();
    return true;
}

// Tries the LPC boot loader first and falls back to i.MX when it does not answer. The chip kind is
// left in m_recoveryChip, by which Recover_Firmware chooses its path. On the i.MX way it is set
// before the outcome is known, so it counts only when the result is true.
bool Updater::Get_Fingerprint(Fingerprint& fp, const std::string& port, uint32_t serialNumber,
                              const std::string& birdFilePath, uint32_t baudRate, bool resetAfter)
{
    if (_get_fingerprint_lpc(port, baudRate, fp)) {
        m_recoveryChip = kRecoveryChipLPC;
        return true;
    }
    m_recoveryChip = kRecoveryChipIMX;
    return _get_fingerprint_imx(m_display, *this, m_storeDirectory, port, serialNumber,
                                birdFilePath, fp, resetAfter);
}
