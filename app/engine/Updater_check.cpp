// The check command: whether a firmware file can be used, what it holds and for which
// module, without a module or the store.
#include "BirdFile.h"
#include "BirdFileCheck.h"
#include "FirmwareFile.h"
#include "Updater.h"

#include <cstdio>

namespace {

const char* sBlockKind(uint8_t type)
{
    switch (type) {
    case BirdFile::BLOCK_LOADER:
        return "loader";
    case BirdFile::BLOCK_FIRMWARE:
        return "firmware";
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return "serial offsets";
    case BirdFile::BLOCK_INFO:
        return "info";
    case BirdFile::BLOCK_LOADER_START:
        return "loader start";
    default:
        return nullptr;
    }
}

bool sHasAddress(uint8_t type)
{
    return type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE;
}

} // namespace

Outcome Updater::Check_Firmware(const std::string& path, uint32_t serialNumber)
{
    EventReporter events = reporter(serialNumber);
    if (path.empty()) {
        events.message(kLevelError, "-C checks the firmware file given with -f FILE");
        return Outcome::failed(aErrParam, "no firmware file given");
    }
    const std::string problem = DescribeBirdFileProblem(path);
    if (!problem.empty()) {
        events.message(kLevelError, "%s", problem.c_str());
        return Outcome::failed(aErrParse, problem);
    }
    BirdFile bird(path);
    events.message(kLevelInfo, "Firmware file %s", path.c_str());
    events.message(kLevelInfo, "  Format version  0x%04X", unsigned(bird.version));
    events.message(kLevelInfo, "  Build           %u", bird.GetBuild());
    events.message(kLevelInfo, "  Version         %s", bird.GetVersion().c_str());
    events.message(kLevelInfo, "  Model           %s", bird.GetModel().c_str());
    if (bird.serialTemplate)
        events.message(kLevelInfo, "  Serial number   none (generic: written in for each module)");
    else
        events.message(kLevelInfo, "  Serial number   %08X", bird.GetSerialNumber());
    events.message(kLevelInfo, "  Blocks          %u", unsigned(bird.blocks.size()));
    for (const BirdBlock& b : bird.blocks) {
        char kind[24];
        const char* name = sBlockKind(b.type);
        if (name)
            std::snprintf(kind, sizeof kind, "%s", name);
        else
            std::snprintf(kind, sizeof kind, "type %u", unsigned(b.type));
        if (sHasAddress(b.type) && b.length >= BirdFile::BLOCK_ADDRESS_SIZE)
            events.message(kLevelInfo, "    %-15s at 0x%08X %9u bytes", kind, b.address,
                           unsigned(b.length - BirdFile::BLOCK_ADDRESS_SIZE));
        else
            events.message(kLevelInfo, "    %-15s %22u bytes", kind, unsigned(b.length));
    }

    Outcome outcome = _check_transfer_blocks(events, bird, false);
    if (outcome && serialNumber != 0 && !bird.serialTemplate &&
        !bird.ValidateSerialNumber(serialNumber)) {
        events.message(kLevelError, "Firmware file %s is made for module %08X, not %08X",
                       path.c_str(), bird.GetSerialNumber(), serialNumber);
        outcome = Outcome::failed(aErrParam, "the file is made for another module");
    }
    if (outcome) events.message(kLevelInfo, "Firmware file %s can be installed", path.c_str());
    return outcome;
}
