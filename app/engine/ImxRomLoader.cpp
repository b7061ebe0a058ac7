// Writing the live loader into an i.MX boot ROM by its serial download protocol (over USB HID
// or a serial line) and starting it.
#include "Recovery.h"

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include <memory>
#include <vector>

namespace {

constexpr uint32_t kDefaultLoaderStart = 0x20000400;

} // namespace

aErr _transfer_recovery_loader(EventReporter&, BirdFile& bird, const std::string& port)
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
    for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_LOADER_START)) {
        if (b.length > 3) {
            start = BirdFile::GetInt(b.data);
            break;
        }
    }
    loader.startLoader(start);
    return aErrNone;
}
