// One UEI transaction (a get, set or call of one option of one entity of one module) and
// its wire encoding: the request packets the host sends and the reading of the replies.
//
// Request data: command, option | operation, index | 0x20, [sub-index], [value]; values are
// big-endian. Byte arrays travel in chunks of at most 24 payload bytes, each ending in a
// sequence byte (bit 7: more chunks follow; bits 0-6: chunk number modulo 128).
// Replies carry the bare option (or option | 0xC0 for an acknowledgement) and the bare
// index; bit 7 of the index byte marks an error reply whose next byte is an aErr code, bit 6
// a stream sample that never answers a request.
//
// Everything here is a plain function of its arguments: any thread may call it.
#ifndef KESTRELON2_API_UEI_H
#define KESTRELON2_API_UEI_H

#include "aError.h"
#include "aPacket.h"

#include <stddef.h>
#include <stdint.h>

namespace Veltrane {
namespace Kestrelon {

typedef enum {
    ueiTypeNone = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
} ueiType;

// Option byte: option code in bits 0-5, operation in bits 6-7.
constexpr uint8_t ueiOPTION_MASK = 0x3F;
constexpr uint8_t ueiOPTION_GET = 0x40;
constexpr uint8_t ueiOPTION_SET = 0x80;
constexpr uint8_t ueiOPTION_ACK = 0xC0;
// Specifier byte: entity index in bits 0-4, flags in bits 5-7.
constexpr uint8_t ueiSPECIFIER_INDEX_MASK = 0x1F;
constexpr uint8_t ueiSPECIFIER_REQUEST = 0x20;
constexpr uint8_t ueiSPECIFIER_STREAM = 0x40;
constexpr uint8_t ueiSPECIFIER_ERROR = 0x80;

// Commands (entity classes) the object layer uses.
constexpr uint8_t cmdSYSTEM = 3;
constexpr uint8_t cmdSLOT = 4;
constexpr uint8_t cmdI2C = 8;
constexpr uint8_t cmdDEBUG = 23;
constexpr uint8_t cmdINFO = 73;
constexpr uint8_t cmdSTORE = 92;
constexpr uint8_t cmdSTREAM = 93;
constexpr uint8_t cmdFACTORY = 94;

// Layout of UEI packet data.
constexpr size_t ueiHEADER_SIZE = 3;                     // command, option, specifier
constexpr size_t ueiCHUNK_PAYLOAD_MAX = 24;              // payload bytes of one byte-array chunk
constexpr size_t ueiCHUNK_MIN_DATA = ueiHEADER_SIZE + 1; // a chunk ends in its sequence byte
constexpr size_t ueiERROR_MIN_DATA = ueiHEADER_SIZE + 1; // an error reply carries its code
constexpr uint8_t ueiSEQUENCE_MORE = 0x80;
constexpr uint8_t ueiSEQUENCE_MASK = 0x7F;

// Reply time-outs: one reply, and the acknowledgement of a byte array above the threshold.
constexpr uint64_t ueiREPLY_TIMEOUT_MS = 1000;
constexpr uint64_t ueiLONG_REPLY_TIMEOUT_MS = 4000;
constexpr size_t ueiLONG_REPLY_THRESHOLD = 1000;

// Byte-array member of the value: data to send (or the receive position), the next
// sequence number and continuation flag while receiving, the number of bytes to send (or
// the capacity), and a count of bytes received (may be NULL).
struct ueiBytes {
    uint8_t* buffer;
    uint8_t sequence;
    uint8_t more;
    size_t length;
    size_t* received;
};

// One transaction. Zero-initialise (uei u{}) and fill the fields a call needs.
struct uei {
    uint8_t module;    // module address: non-zero and even
    uint8_t command;   // entity class
    uint8_t option;    // option code | operation bits
    uint8_t specifier; // entity index | flags
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        ueiBytes bytesVal;
    };
    ueiType type;
};

// True for a module address a packet may be sent to (non-zero and even).
inline bool ueiIsModuleAddress(uint8_t module)
{
    return module != 0 && (module & 1) == 0;
}

// Number of chunks a byte array of length bytes travels in (1 for an empty array).
size_t ueiChunkCount(size_t length);

// New request packet for u (type none, byte, short or int), with the sub-index byte before
// the value when hasSubindex. The option and specifier bytes are taken as they are. NULL
// for a byte-array type or one unknown, or when memory runs out. The caller frees it.
aPacket* ueiCreateRequest(const uei& u, bool hasSubindex, uint8_t subindex);

// New packet for chunk n of u's byte array (u.bytesVal.buffer may be NULL only when
// u.bytesVal.length is 0). NULL when n is not a chunk of the array, or when memory runs out.
aPacket* ueiCreateChunk(const uei& u, size_t n);

// The reply filter: true when packet (not NULL) comes from u->module, holds more than 2 data
// bytes, starts with u->command and exactly u->option, has the index u->specifier & 0x1F,
// and is not a stream sample. An error reply (index bit 7; at least 4 data bytes, else it
// is not accepted) stores its index byte in u->specifier and its code in u->byteVal; any
// other reply sets u->type and the value from its length (3: none, 4: byte, 5: short,
// 7: int; other lengths leave both as they were). u must not be NULL.
bool ueiAcceptReply(const aPacket* packet, uei* u);

// The module's code of an error reply held in u (aErrNone when u is not one): the code
// byte, aErrUnknown for code 0 or for a code this library does not know.
aErr ueiReplyError(const uei& u);

// How long to wait for the reply to u: 4000 ms for a byte array of more than 1000 bytes,
// 1000 ms otherwise.
uint64_t ueiReplyTimeout(const uei& u);

} // namespace Kestrelon
} // namespace Veltrane

#endif
