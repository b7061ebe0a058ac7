// Reading UEI requests and building their replies, shared by the module's UEI entities: value
// replies, acknowledgements, error replies, byte arrays cut into chunks and chunks of a set
// gathered again.
#ifndef VM_UEI_H
#define VM_UEI_H

#include "module.h"
#include "uei_wire.h"

#include <cstdint>
#include <vector>

namespace vm {

struct UeiRequest {
    uint8_t command = 0;
    uint8_t option = 0;             // code, without the operation bits
    uint8_t op = 0;                 // kOpGet or kOpSet
    uint8_t index = 0;              // without the flags
    const uint8_t* value = nullptr; // the bytes after command, option and specifier
    size_t valueLength = 0;
};

// Reads a request of an entity that has index 0 only. Answers what no entity could handle
// (2 bytes: short command; a specifier without the request flag or with the stream or error
// flag: bad packet; an index other than 0: index range) and logs replies sent to the module,
// which need no answer. True when the entity is to handle the request.
bool acceptUeiRequest(Module& m, Session& s, Device& d, const Packet& p, UeiRequest& r);

// Reply data. A value is 1, 2 or 4 bytes, big-endian.
std::vector<uint8_t> ueiValue(const UeiRequest& r, uint32_t value, size_t width);
std::vector<uint8_t> ueiAck(const UeiRequest& r);
std::vector<uint8_t> ueiError(const UeiRequest& r, uint8_t code);
// The chunks of a byte array, as get replies (an empty array is one chunk without payload).
std::vector<std::vector<uint8_t>> ueiChunks(const UeiRequest& r, const std::vector<uint8_t>& bytes);

// Big-endian value of the first `width` bytes.
uint32_t readBigEndian(const uint8_t* bytes, size_t width);

// One chunk of a byte-array set, gathered per session, device and option. More: further
// chunks are due (nothing to answer yet). Done: the array is in *bytes, or the transfer failed
// with *error (out of sequence: bad packet; longer than limit: size).
enum class Chunk { More, Done };
Chunk receiveChunk(Session& s, const Device& d, const UeiRequest& r, std::vector<uint8_t>* bytes,
                   uint8_t* error, size_t limit = kMaxByteArray);

} // namespace vm

#endif
