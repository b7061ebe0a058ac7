// Factory data (command 94, the character '^'): each device has kFactoryBlocks blocks of
// bytes. A session reads one block in pieces of up to 26 bytes, or writes one into a new
// buffer that replaces the block at the end of the transfer when its count agrees. Every
// block starts with --factory-size bytes of factoryPattern.
#ifndef VM_FACTORY_DATA_H
#define VM_FACTORY_DATA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vm {

constexpr uint8_t kCmdFactory = 94;
constexpr uint8_t kFactoryBlocks = 16;
constexpr uint32_t kMaxFactorySize = 4096; // longest block a write may leave

// Byte i of block b as the module starts: b * 0x11 + i, modulo 256.
inline uint8_t factoryPattern(uint8_t block, size_t i)
{
    return uint8_t(block * 0x11 + i);
}

// The transfer a session has in progress with one device.
struct FactoryTransfer {
    bool writing = false;
    uint8_t block = 0;
    size_t position = 0;        // reading: bytes sent so far
    std::vector<uint8_t> bytes; // writing: bytes received so far
};

struct FactoryState {
    std::array<std::vector<uint8_t>, kFactoryBlocks> blocks;
    std::map<uint32_t, FactoryTransfer> transfers; // by session id
    uint64_t writes = 0;                           // write requests, for the fault
};

} // namespace vm

#endif
