/*
 * Translates between protocol fields and bytes in both directions. Commands are built big-endian
 * and answer values are read little-endian, so each direction has its own helper. No state is kept
 * between calls: an HID answer grows in the caller's vector, one report per call, and its value
 * can be read only once the full length is there.
 */
#include "SDPLoader_wire.h"

namespace {

// Does not resize: packet must already hold four bytes from at. 0x401F4410 is stored as 40 1F 44
// 10.
void _put_be32(std::vector<uint8_t>& packet, size_t at, uint32_t value)
{
    packet[at] = uint8_t(value >> 24);
    packet[at + 1] = uint8_t(value >> 16);
    packet[at + 2] = uint8_t(value >> 8);
    packet[at + 3] = uint8_t(value);
}

// Each byte is widened before its shift, since a promoted int would overflow for bytes[3] from
// 0x80 on.
uint32_t _get_le32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

} // namespace

std::vector<uint8_t> SDP_BuildCommand(SDPCommandType type, uint32_t address, uint32_t fileLength)
{
    std::vector<uint8_t> packet(MAX_COMMAND_BYTES, 0);
    packet[SDP_CMD_REPORT_ID] = SDP_REPORT_COMMAND;
    packet[SDP_CMD_TYPE] = uint8_t(type >> 8);
    packet[SDP_CMD_TYPE + 1] = uint8_t(type);
    uint32_t count = 0;
    switch (type) {
    case SDP_READ_REGISTER:
        count = SDP_REGISTER_BYTES;
        break;
    case SDP_WRITE_FILE:
        count = fileLength;
        break;
    case SDP_ERROR_STATUS:
        // The packet carries address 0 here, whatever the caller passed.
        address = 0;
        break;
    case SDP_JUMP_ADDRESS:
        break;
    }
    _put_be32(packet, SDP_CMD_ADDRESS, address);
    if (type == SDP_READ_REGISTER || type == SDP_WRITE_FILE)
        packet[SDP_CMD_FORMAT] = SDP_FORMAT_32BIT;
    _put_be32(packet, SDP_CMD_COUNT, count);
    return packet;
}

bool SDP_AppendHIDReport(std::vector<uint8_t>& answer, const uint8_t* report, size_t length)
{
    if (answer.size() >= SDP_HID_ANSWER_BYTES) return true;
    if (length == 0 || !report) return false;
    const bool security = report[0] == SDP_REPORT_SECURITY;
    size_t keep = security ? SDP_HID_SECURITY_KEPT : MAX_READ_BYTES;
    if (keep > length) keep = length;
    // After a 5-byte security part 70 - 5 = 65 bytes are free, so a full status report still fits.
    // After two security parts only 60 are, and the report is cut.
    if (keep > SDP_HID_ANSWER_BYTES - answer.size()) keep = SDP_HID_ANSWER_BYTES - answer.size();
    answer.insert(answer.end(), report, report + keep);
    return !security || answer.size() >= SDP_HID_ANSWER_BYTES;
}

bool SDP_HIDAnswerValue(const uint8_t* answer, size_t size, unsigned offset, uint32_t& value)
{
    if (!answer || offset > SDP_MAX_VALUE_OFFSET || size != SDP_HID_ANSWER_BYTES) return false;
    value |= _get_le32(answer + SDP_HID_VALUE_OFFSET + offset);
    return true;
}

bool SDP_SerialAnswerValue(const uint8_t* answer, size_t size, unsigned offset, uint32_t& value)
{
    // Offset 0 needs 8 bytes and offset 1 already 12, so a complete 8-byte answer yields a value
    // for offset 0 only.
    if (!answer || offset > SDP_MAX_VALUE_OFFSET || size < 4 * (size_t(offset) + 2)) return false;
    value |= _get_le32(answer + SDP_SERIAL_SECURITY_BYTES + offset);
    return true;
}
