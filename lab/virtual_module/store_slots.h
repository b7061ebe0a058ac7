// Store slots (command 4): each device has kSlotStores stores of kSlotsPerStore numbered byte
// slots, all of the --slot-capacity. A host reaches a slot through a handle it opens for
// reading or writing; handles are small numbers (1 to kSlotHandles) of one session and one
// device, and go when they are closed or their session ends. The slots keep their bytes as
// long as the module runs.
//
// Also the store file (--store-file), written whole and atomically after every change of the
// slots, the open handles or the factory blocks, one line each (hex without separators, no
// HEX field when SIZE is 0):
//   slot ADDRESS STORE SLOT SIZE HEX
//   factory ADDRESS BLOCK SIZE HEX
//   handle ADDRESS SESSION HANDLE STORE SLOT read|write POSITION
#ifndef VM_STORE_SLOTS_H
#define VM_STORE_SLOTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vm {

class Module;

constexpr uint8_t kCmdSlot = 4;
constexpr uint8_t kSlotStores = 2;
constexpr uint8_t kSlotsPerStore = 8;
constexpr uint8_t kSlotHandles = 4; // open handles per session and device
constexpr uint32_t kMaxSlotCapacity = 65535;

struct SlotHandle {
    uint8_t store = 0;
    uint8_t slot = 0;
    bool writing = false;
    size_t position = 0; // next byte a read answers with
};

// One device's slots and the handles sessions hold on them.
struct SlotState {
    std::array<std::vector<uint8_t>, kSlotStores * kSlotsPerStore> slots; // store * 8 + slot
    std::map<std::pair<uint32_t, uint8_t>, SlotHandle> handles; // by session id and handle
    uint64_t writes = 0;                                        // write requests, for the fault
};

// Writes the store file of every device (nothing without --store-file); a failure is told on
// stderr.
void saveStoreFile(const Module& module);

} // namespace vm

#endif
