/*
 * Turns packets into bytes and back for two links, and builds discovery datagrams. The bare form
 * is address, length, data; the serial form adds a CRC, COBS-encodes the whole and ends it with
 * 0x00. Both parsers take one byte at a time, keep the unfinished packet in m_buf and write to out
 * only when they return true.
 */
#include "wire.h"

namespace vm {

std::vector<uint8_t> Packet::wire() const
{
    std::vector<uint8_t> out;
    out.push_back(address);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool isDiscoveryRequest(const uint8_t* data, size_t length)
{
    return length == kDiscoverySize && data[0] == kDiscoveryRequestCode;
}

std::vector<uint8_t> discoveryReply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model)
{
    std::vector<uint8_t> out(kDiscoverySize, 0);
    out[kDiscoveryAddressOffset] = address;
    // Low byte first: port 9888 (0x26A0) goes out as A0 26.
    for (size_t i = 0; i < 2; ++i) out[kDiscoveryPortOffset + i] = uint8_t(port >> (8 * i));
    for (size_t i = 0; i < 4; ++i) out[kDiscoverySerialOffset + i] = uint8_t(serial >> (8 * i));
    out[kDiscoveryModelOffset] = model;
    return out;
}

bool PacketParser::feed(uint8_t byte, Packet& out)
{
    // Only a zero in the address position is dropped; later zeros are a length or data.
    if (m_buf.empty() && byte == 0) return false;
    if (m_buf.size() == 1 && byte > kMaxData) {
        m_buf.clear();
        return false;
    }
    m_buf.push_back(byte);
    if (m_buf.size() >= kHeaderSize && m_buf.size() == kHeaderSize + m_buf[1]) {
        out.address = m_buf[0];
        out.data.assign(m_buf.begin() + kHeaderSize, m_buf.end());
        m_buf.clear();
        return true;
    }
    return false;
}

// Dallas/Maxim CRC-8: reflected polynomial 0x8C, initial 0, no final XOR, bit by bit.
uint8_t crc8(const uint8_t* data, size_t length)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

std::vector<uint8_t> cobsEncode(const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> out;
    out.push_back(0); // placeholder for the first code byte
    size_t codePos = 0;
    uint8_t code = 1;
    for (uint8_t b : in) {
        if (b == 0) {
            out[codePos] = code;
            codePos = out.size();
            out.push_back(0);
            code = 1;
        } else {
            out.push_back(b);
            // A code byte counts itself, so 0xFF stands for 254 data bytes with no zero after
            // them. 11 00 22 becomes 02 11 02 22.
            if (++code == 0xFF) {
                out[codePos] = code;
                codePos = out.size();
                out.push_back(0);
                code = 1;
            }
        }
    }
    out[codePos] = code;
    return out;
}

bool cobsDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out)
{
    out.clear();
    size_t i = 0;
    while (i < in.size()) {
        const uint8_t code = in[i];
        // A zero code would never advance i.
        if (code == 0 || i + code > in.size()) return false;
        out.insert(out.end(), in.begin() + i + 1, in.begin() + i + code);
        i += code;
        if (code != 0xFF && i < in.size()) out.push_back(0);
    }
    return true;
}

std::vector<uint8_t> frame(const Packet& packet, bool corruptCrc)
{
    std::vector<uint8_t> raw = packet.wire();
    uint8_t crc = crc8(raw.data(), raw.size());
    if (corruptCrc) crc ^= 0xFF;
    raw.push_back(crc);
    std::vector<uint8_t> out = cobsEncode(raw);
    out.push_back(0);
    return out;
}

bool FrameParser::feed(uint8_t byte, Packet& out)
{
    if (byte != 0) {
        // A good frame has at most 32 encoded bytes (2 + 28 + 1, plus one code byte), so the cap
        // bounds memory without cutting one short.
        if (m_buf.size() < 64) m_buf.push_back(byte);
        return false;
    }
    if (m_buf.empty()) return false;
    std::vector<uint8_t> decoded;
    const bool ok = cobsDecode(m_buf, decoded);
    m_buf.clear();
    // The size tests come first, since decoded[1] and the iterators below need address, length and
    // CRC to be there.
    if (!ok || decoded.size() < 3 || decoded.size() != size_t(decoded[1]) + 3 ||
        decoded[1] > kMaxData || decoded[0] == 0 ||
        crc8(decoded.data(), decoded.size() - 1) != decoded.back()) {
        ++m_bad;
        return false;
    }
    out.address = decoded[0];
    out.data.assign(decoded.begin() + 2, decoded.end() - 1);
    return true;
}

} // namespace vm
