// The lab's scratch entity (command 0xF2, index 0): options that exist only to carry every UEI
// value type both ways, for the object layer's tests. A real module has no such entity.
//   1 u8, 2 u16, 3 u32, 4 byte array (up to 4096 bytes), 5 u8, 6 u16, 7 u32 by sub-index
//   0..7; all may be read and set. They start as 0x12, 0x1234, 0x12345678 (plus the
//   sub-index) and an empty array, per device, and keep what was set until the module ends.
#ifndef VM_SCRATCH_ENTITY_H
#define VM_SCRATCH_ENTITY_H

#include "module.h"

#include <cstdint>

namespace vm {

constexpr uint8_t kCmdScratch = 0xF2;
constexpr uint8_t kScratchSubindexes = 8;

struct ScratchOption {
    uint8_t code;
    uint8_t width; // 1, 2 or 4; 0: a byte array
    bool subindexed;
};

const ScratchOption* scratchOptions(size_t* count);
const ScratchOption* findScratchOption(uint8_t code);
uint32_t scratchValue(const Device& d, uint8_t option, uint8_t subindex);

} // namespace vm

#endif
