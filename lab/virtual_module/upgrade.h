// The upgrade protocol (command 95) as the device answers it: its requests, replies and
// status codes. Written from the protocol description alone; shares no code with the product.
#ifndef VM_UPGRADE_H
#define VM_UPGRADE_H

#include <cstddef>
#include <cstdint>

namespace vm {

constexpr uint8_t kCmdUpgrade = 95;

// Second data byte of a request (the option byte of a UEI set has operation bits instead).
enum UpgradeRequest : uint8_t {
    kUpInit = 0,    // -> 5F 00 BASE(u32)
    kUpData = 1,    // D1..Dn -> 5F 01 ACCEPTED
    kUpLoad = 2,    // -> 5F 02
    kUpPrepare = 3, // FLAGS ADDRESS(u32) -> status, BLOCK SIZE(u16)
    kUpSum = 4,     // -> status, SUM(u32)
    kUpWrite = 5,   // COUNT(u16) -> status
    kUpReboot = 6,  // no reply
};
constexpr uint8_t kUpStatusReply = 7; // 5F 07 STATUS [...]

enum UpgradeStatus : uint8_t {
    kUpOk = 0,
    kUpWrongState = 1, // PREPARE before INIT, WRITE while the loader does not run
    kUpBadCount = 2,   // WRITE of 0, of more than a block, or not what was received
    kUpMalformed = 3,  // wrong length, flags out of range, unknown request
};

constexpr uint8_t kUpgradeOption = 10; // byte-array set: a block transfer in one go

// Request sizes (data bytes, with command and sub-command).
constexpr size_t kUpBareSize = 2;
constexpr size_t kUpPrepareSize = 7;
constexpr size_t kUpWriteSize = 4;
constexpr size_t kUpMaxData = 26;
constexpr uint8_t kUpMaxFlags = 7;
constexpr size_t kUpMaxTransfer = 1 << 20; // ceiling of one block transfer (DATA or option 10)

} // namespace vm

#endif
