// Wire formats the virtual module speaks: link packets (address, length, data), the link's
// reserved packets, the serial framing (CRC-8/MAXIM over the packet, COBS, 0x00) and the
// discovery request and reply (UDP).
// Written from the protocol description alone; shares no code with the product.
#ifndef VM_WIRE_H
#define VM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vm {

constexpr uint8_t kSyncAddress = 0xAD;       // sync query; answered with our address, length 0
constexpr uint8_t kForceRouteAddress = 0xAF; // force route; ignored by a plain module
constexpr size_t kMaxData = 28;
constexpr size_t kHeaderSize = 2;

// Commands of the lab's own test requests (first data byte).
constexpr uint8_t kCmdHeartbeat = 0x00; // heartbeat: data 0x00, state
constexpr uint8_t kCmdFault = 0xF0;     // fault control: data 0xF0, action, argument
constexpr uint8_t kCmdEcho = 0xF1;      // echo: the packet comes back unchanged
constexpr uint8_t kCmdSink = 0xF3;      // counted and never answered (for throughput runs)

// Actions of kCmdFault (second data byte).
enum FaultAction : uint8_t {
    kFaultOddAddress = 1,  // send one packet with an odd address now
    kFaultCorruptNext = 2, // corrupt the next reply
    kFaultClose = 3,       // close this connection now
    kFaultSilent = 4,      // send nothing for argument x 100 ms
    kFaultHeartbeat = 5,   // send a heartbeat now with state = argument
    kFaultReport = 6,      // reply: 0xF0 6, then four u32 BE counters: packets received on
                           // this connection, heartbeat replies counted, heartbeat-shaped
                           // packets that answered no sent heartbeat, echo replies dropped
};

constexpr uint8_t kHeartbeatReplyOffset = 2; // a reply's state is the heartbeat's plus this

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> wire() const;
};

// Incremental parser of the bare wire form (TCP). A zero address or a length above 28 is a
// framing error: the byte is dropped and parsing starts again at the next byte.
class PacketParser {
public:
    // Feeds one byte; true when it completed a packet (then left in `out`).
    bool feed(uint8_t byte, Packet& out);

private:
    std::vector<uint8_t> m_buf;
};

uint8_t crc8(const uint8_t* data, size_t length);
std::vector<uint8_t> cobsEncode(const std::vector<uint8_t>& in);
// False when a code byte points past the end.
bool cobsDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

// Serial frame of a packet: COBS(wire + CRC) then 0x00. corruptCrc flips the CRC's bits.
std::vector<uint8_t> frame(const Packet& packet, bool corruptCrc);

// Collects framed serial input; a good frame yields its packet, a bad one is counted.
class FrameParser {
public:
    // Feeds one byte; true when a delimiter ended a good frame (packet in `out`).
    bool feed(uint8_t byte, Packet& out);
    uint64_t badFrames() const { return m_bad; }

private:
    std::vector<uint8_t> m_buf;
    uint64_t m_bad = 0;
};

// Discovery: a host multicasts a 16-byte request (byte 0 = 1, the rest 0) to the group's
// port; each module answers the sender's reply port with 16 bytes: 0, module address, TCP
// port (u16 LE), serial number (u32 LE), 4 zeros, model, 3 zeros.
constexpr uint32_t kDiscoveryGroup = 0xE8020202; // 232.2.2.2, host order
constexpr uint16_t kDiscoveryRequestPort = 9888;
constexpr uint16_t kDiscoveryReplyPort = 9889;
constexpr size_t kDiscoverySize = 16; // request and reply
constexpr uint8_t kDiscoveryRequestCode = 1;
constexpr size_t kDiscoveryAddressOffset = 1;
constexpr size_t kDiscoveryPortOffset = 2;
constexpr size_t kDiscoverySerialOffset = 4;
constexpr size_t kDiscoveryModelOffset = 12;

// True for a well-formed request: exactly 16 bytes, the first 1.
bool isDiscoveryRequest(const uint8_t* data, size_t length);
std::vector<uint8_t> discoveryReply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model);

} // namespace vm

#endif
