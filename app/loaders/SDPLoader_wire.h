// The serial download protocol's wire, declared once: the sizes of command, data and answer
// reports, the offsets and codes of a command packet, the boot ROM's status words, and the
// gathering and reading of answers as both transports receive them. Pure functions on bytes,
// so that the answer parsing is tested and fuzzed without a device.
#ifndef UPDATER_SDPLOADER_WIRE_H
#define UPDATER_SDPLOADER_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t MAX_COMMAND_BYTES = 17; // command report: report id and 16 command bytes
constexpr size_t MAX_READ_BYTES = 65;    // one HID input report: report id and 64 bytes
constexpr size_t MAX_WRITE_BYTES = 1024; // data bytes per data report

// The i.MX RT1050 boot ROM and the fuse words that make the chip's fingerprint.
namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410; // low half of the fingerprint
constexpr uint32_t CFG1_OFFSET = 0x420; // high half
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
} // namespace IMX1050

// Command types (the same code in both bytes of the field).
enum SDPCommandType : uint16_t {
    SDP_READ_REGISTER = 0x0101,
    SDP_WRITE_FILE = 0x0404,
    SDP_ERROR_STATUS = 0x0505,
    SDP_JUMP_ADDRESS = 0x0B0B,
};

// HID report ids. On a serial line no report id goes out.
constexpr uint8_t SDP_REPORT_COMMAND = 1;
constexpr uint8_t SDP_REPORT_DATA = 2;
constexpr uint8_t SDP_REPORT_SECURITY = 3; // the ROM's security mode, first part of an answer
constexpr uint8_t SDP_REPORT_STATUS = 4;   // status or data, last part of an answer

// Offsets in a command packet; every multi-byte field is big-endian.
constexpr size_t SDP_CMD_REPORT_ID = 0;
constexpr size_t SDP_CMD_TYPE = 1;    // 2 bytes
constexpr size_t SDP_CMD_ADDRESS = 3; // 4 bytes
constexpr size_t SDP_CMD_FORMAT = 7;  // 1 byte
constexpr size_t SDP_CMD_COUNT = 8;   // 4 bytes
constexpr size_t SDP_CMD_DATA = 12;   // 4 bytes, always 0 here
constexpr size_t SDP_CMD_RESERVED = 16;

constexpr uint8_t SDP_FORMAT_32BIT = 0x20;           // read register and write file
constexpr uint32_t SDP_REGISTER_BYTES = 4;           // one 32-bit word per register read
constexpr uint32_t SDP_STATUS_COMPLETE = 0x88888888; // a file written completely

// Answers as the transports gather them.
// HID: of a report 3 its id and the 4-byte security mode are kept, of any other report all of
// it; a complete answer (report 3, then report 4) is 70 bytes, its value at bytes 6 to 9.
constexpr size_t SDP_HID_SECURITY_KEPT = 5;
constexpr size_t SDP_HID_ANSWER_BYTES = SDP_HID_SECURITY_KEPT + MAX_READ_BYTES;
constexpr size_t SDP_HID_VALUE_OFFSET = SDP_HID_SECURITY_KEPT + 1;
// Serial: the 4-byte security mode, then the value; 8 bytes make a complete answer.
constexpr size_t SDP_SERIAL_SECURITY_BYTES = 4;
constexpr size_t SDP_SERIAL_ANSWER_BYTES = 8;
constexpr unsigned SDP_MAX_VALUE_OFFSET = 15; // largest offset getDataFromBuffer accepts

// The 17-byte command packet: report id 1, the type, the address, format 0x20 for read register
// and write file (else 0), the count (file length for write file, 4 for read register, else 0)
// and zeros.
std::vector<uint8_t> SDP_BuildCommand(SDPCommandType type, uint32_t address, uint32_t fileLength);

// Adds one HID input report of `length` bytes (report may be NULL when length is 0) to an
// answer being gathered: the first 5 bytes of a report 3, all of any other report (at most
// 65), never growing the answer past 70 bytes. True when the answer is complete: a report
// other than 3 has arrived, or the answer has reached 70 bytes; the caller stops reading then.
bool SDP_AppendHIDReport(std::vector<uint8_t>& answer, const uint8_t* report, size_t length);

// The little-endian word of an HID answer at byte 6 + offset, OR-ed into value. False (value
// unchanged) unless the answer is exactly 70 bytes and offset is at most 15.
bool SDP_HIDAnswerValue(const uint8_t* answer, size_t size, unsigned offset, uint32_t& value);

// The little-endian word of a serial answer at byte 4 + offset, OR-ed into value. False (value
// unchanged) when offset is above 15 or the answer is shorter than 4 * (offset + 2) bytes.
bool SDP_SerialAnswerValue(const uint8_t* answer, size_t size, unsigned offset, uint32_t& value);

#endif
