// A device's side of an upgrade: where it is (resident firmware, receiving loader blocks,
// loader running), the block transfer being received, the flash the loader has written and
// what it counted; and the files tests read them from (the flash image, the state object).
#ifndef VM_UPGRADE_STATE_H
#define VM_UPGRADE_STATE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vm {

// Flash as written: segments by address, adjacent and overlapping writes merged (later bytes
// win).
class FlashImage {
public:
    void write(uint32_t address, const uint8_t* bytes, size_t length);
    void clear() { m_segments.clear(); }
    size_t bytes() const;
    // Each segment: address u32 BE, length u32 BE, the bytes; by address.
    std::vector<uint8_t> serialize() const;
    // The segments, by address.
    const std::map<uint32_t, std::vector<uint8_t>>& segments() const { return m_segments; }
    // The firmware marker at the start of the lowest segment: "VMFW", build u32 BE, 16 bytes
    // of version text "MAJOR.MINOR.PATCH" padded with NUL or spaces. False when there is none.
    bool marker(uint32_t* build, uint32_t* version) const;

private:
    std::map<uint32_t, std::vector<uint8_t>> m_segments;
};

struct UpgradeCounters {
    uint64_t init = 0, prepare = 0, data = 0, dataBytes = 0, ueiSets = 0, ueiBytes = 0;
    uint64_t sum = 0, write = 0, load = 0, reboot = 0, boots = 0;
    uint64_t ignored = 0;  // packets a stalled device left unanswered
    uint64_t ramBytes = 0; // loader bytes received into RAM
};

struct UpgradeState {
    enum class Mode { Firmware, Receiving, Loader };
    Mode mode = Mode::Firmware; // Receiving: INIT done, loader blocks go to RAM
    bool prepared = false;      // a PREPARE since INIT or LOAD: transfers are taken
    uint32_t address = 0;       // where the transfer goes (RAM block or next flash bytes)
    std::vector<uint8_t> transfer;
    uint32_t sum = 0;
    FlashImage flash;
    std::shared_ptr<class FlashFile> flashFile; // the --flash-file, kept in step with flash
    bool rebooting = false; // away after a REBOOT: comes back with the new firmware
    bool loaderRan = false; // the REBOOT came while the loader ran
    UpgradeCounters counters;
    // What the faults count.
    uint64_t packets = 0, dataRequests = 0, sumReplies = 0, statusReplies = 0;
};

const char* modeName(UpgradeState::Mode mode);

// Writes bytes to path through a temporary file and a rename, so that a reader sees the old
// content or the new, never a part. False with a message in *error.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error);

// The state file's object, one key per line.
std::string upgradeStateJson(const UpgradeState& state, uint32_t build, uint32_t version,
                             bool away);

} // namespace vm

#endif
