// What the module side of the object protocol looks like on the wire: commands, the UEI
// option and specifier bytes, error codes, the information queries, stream samples and the
// I2C entity. Declared once here; every handler builds and reads packets through these names.
// Written from the protocol description alone; shares no code with the product.
#ifndef VM_UEI_WIRE_H
#define VM_UEI_WIRE_H

#include <cstddef>
#include <cstdint>

namespace vm {

// Commands (first data byte).
constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kCmdI2c = 8;
constexpr uint8_t kCmdDebug = 23;
constexpr uint8_t kCmdInfo = 73;
constexpr uint8_t kCmdStore = 92;
constexpr uint8_t kCmdStream = 93;

// Commands that carry no UEI payload; any other command is answered as a UEI.
constexpr uint8_t kNotUeiCommands[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
bool isUeiCommand(uint8_t command);

// Offsets of a UEI packet's data.
constexpr size_t kUeiCommand = 0;
constexpr size_t kUeiOption = 1;
constexpr size_t kUeiSpecifier = 2;
constexpr size_t kUeiHeader = 3; // command, option, specifier
constexpr size_t kUeiSubindex = 3;

// Option byte: code in bits 0-5, operation in bits 6-7.
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kOpMask = 0xC0;
constexpr uint8_t kOpGet = 0x40;
constexpr uint8_t kOpSet = 0x80;
constexpr uint8_t kOpAck = 0xC0;

// Specifier byte: index in bits 0-4, then the request, stream and error flags.
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kSpecRequest = 0x20;
constexpr uint8_t kSpecStream = 0x40;
constexpr uint8_t kSpecError = 0x80;

// Byte arrays travel in chunks: header, up to 24 payload bytes, a sequence byte (bit 7: more
// chunks follow; bits 0-6: chunk number modulo 128).
constexpr size_t kChunkPayload = 24;
constexpr uint8_t kSeqMore = 0x80;
constexpr uint8_t kSeqMask = 0x7F;
constexpr size_t kMaxByteArray = 4096; // longest byte-array value the module keeps

// Error codes of error replies.
enum ErrorCode : uint8_t {
    kErrNone = 0,
    kErrParam = 2,
    kErrNotFound = 3,
    kErrBusy = 5,
    kErrIO = 6,
    kErrMode = 7,
    kErrWrite = 8,
    kErrPermission = 12,
    kErrRange = 13,
    kErrSize = 14,
    kErrTimeout = 18,
    kErrPacket = 24,
    kErrIndexRange = 26,
    kErrShortCommand = 27,
    kErrInvalidEntity = 28,
    kErrInvalidOption = 29,
    kErrResource = 30,
    kErrUnknown = 34,
};

// Information queries: 73, query, fields...; the reply repeats the request and adds the answer.
enum InfoQuery : uint8_t {
    kInfoHasUei = 1,      // 73 1 cmd opt index flags -> ... code
    kInfoClassQty = 4,    // 73 4 class -> ... quantity
    kInfoSubClassQty = 5, // 73 5 class sub -> ... quantity
    kInfoGroup = 6,       // 73 6 class sub -> ... group
    kInfoBuild = 0xFF,    // 73 FF -> 73 FF build(u32 BE)
};
constexpr uint8_t kHasUeiFlagMask = kOpGet | kOpSet; // the only flags a has-UEI query may carry

// Entity store (command 92): a set of the operation's option with the 32-bit value
// command * 256 + index of the entity concerned.
enum StoreOperation : uint8_t { kStoreSave = 0, kStoreFactory = 1, kStoreLoad = 2 };

// Stream control (command 93): option 1 get = streaming state; sets of 1 and 2 carry the
// low 32 bits of a stream key (module << 24 | command << 16 | option << 8 | index; 0xFF in the
// command, option or index matches any).
constexpr uint8_t kStreamState = 1;
constexpr uint8_t kStreamEnable = 1;
constexpr uint8_t kStreamDisable = 2;
constexpr uint8_t kStreamAny = 0xFF;

// A stream sample: command, option, index | 0x40, kind, [sub-index], timestamp (two u32 BE,
// high word first), value (1, 2 or 4 bytes BE), then a sequence byte of 0.
enum SampleKind : uint8_t {
    kSampleByte = 1,
    kSampleShort = 2,
    kSampleInt = 3,
    kSampleSubindexByte = 5,
    kSampleSubindexShort = 6,
    kSampleSubindexInt = 7,
};

// I2C entity (command 8; not a UEI). Requests: 8, index, address byte (bit 0 = read), length,
// speed, [bytes to write]; pull-up: 8, index, 1, on. Replies: 8, index, address byte, count,
// status (0, or 0x80 | error code), [bytes read].
constexpr size_t kI2cIndex = 1;
constexpr size_t kI2cAddress = 2;
constexpr size_t kI2cLength = 3;
constexpr size_t kI2cSpeed = 4;
constexpr size_t kI2cRequestHeader = 5;
constexpr size_t kI2cReplyHeader = 5;
constexpr size_t kI2cMaxTransfer = 23;
constexpr uint8_t kI2cReadBit = 0x01;
constexpr uint8_t kI2cPullup = 1; // third byte of a pull-up request (4 data bytes)
constexpr size_t kI2cPullupSize = 4;
constexpr uint8_t kI2cMaxSpeed = 3;
constexpr uint8_t kI2cStatusError = 0x80;

} // namespace vm

#endif
