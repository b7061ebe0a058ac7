/*
 * Loads a program into the RAM of an i.MX chip through its boot ROM's serial download protocol and
 * starts it, or reads the chip's fingerprint from its fuse registers. Commands and data pass
 * through one exclusively owned transport, which must be set before anything else works; the
 * public calls check for it, and the private helpers rely on that check. Loading and fingerprint
 * reading first probe the connection with an error-status command, while starting does not. A
 * loader is therefore normally written first and then started at its address.
 */
#include "SDPLoader.h"

#include "Log.h"
#include "TransferLoop.h"

#include <cstdio>

namespace {

// Bytes of a dump per log call: "%X " takes at most 3 characters, so a call stays well inside
// the log's 2048-byte line buffer.
constexpr size_t kDumpBytesPerLine = 256;

// A data packet the transport did not take whole ends the data phase.
constexpr int kShortWrite = -1;

// The bytes as "%X " each, then "\n".
void _dump_packet(const uint8_t* bytes, size_t size)
{
    // Skips the formatting when the log package is off, which matters for every data packet of a
    // transfer.
    if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) return;
    char text[kDumpBytesPerLine * 3 + 1];
    // A dump of 600 bytes takes three log calls, of 256, 256 and 88 bytes.
    for (size_t at = 0; at < size; at += kDumpBytesPerLine) {
        size_t used = 0;
        for (size_t i = at; i < size && i < at + kDumpBytesPerLine; ++i)
            used += size_t(std::snprintf(text + used, sizeof text - used, "%X ", bytes[i]));
        Log::log(DEBUG_iMXSerial, "%s", text);
    }
    Log::log(DEBUG_iMXSerial, "\n");
}

} // namespace

SDPLoader::~SDPLoader() = default;

// Accepts a transport once. A null one or a second one is refused, and since the pointer is passed
// by value, a refused transport is destroyed on return.
bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport)
{
    if (!transport || loader) return false;
    loader = std::move(transport);
    return true;
}

// Reduces the transport's yes or no to a result code; a missing transport has a code of its own.
int SDPLoader::init()
{
    if (!loader) return SDP_NO_TRANSPORT;
    return loader->init() ? SDP_OK : SDP_INIT_FAILED;
}

// Uses loader unchecked, so callers must have made sure a transport is set.
ssize_t SDPLoader::_send(const std::vector<uint8_t>& packet)
{
    _dump_packet(packet.data(), packet.size());
    return loader->writeData(packet);
}

// Clears the answer first, so bytes of an earlier exchange cannot be taken for a new one. A
// timeout of PEEK_TIMEOUT_MS makes it a brief look, ANSWER_TIMEOUT_MS a real wait.
ssize_t SDPLoader::_receive(std::vector<uint8_t>& answer, int timeoutMs)
{
    answer.clear();
    const ssize_t count = loader->readData(answer, timeoutMs);
    if (!answer.empty()) _dump_packet(answer.data(), answer.size());
    return count;
}

// Error status, up to CONNECT_ATTEMPTS times, until an answer carries a value.
bool SDPLoader::_check_connection()
{
    const std::vector<uint8_t> command = SDP_BuildCommand(SDP_ERROR_STATUS, 0, 0);
    std::vector<uint8_t> answer;
    loaders::RetryBudget attempts(CONNECT_ATTEMPTS);
    const int result = loaders::Retry(attempts, SDP_NO_ANSWER, [&](bool& again) {
        const ssize_t written = _send(command);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
        const ssize_t read = _receive(answer, ANSWER_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        uint32_t status = 0;
        // The decoded value is what counts: any status will do, and a failed write shows up here
        // as a missing answer. The status itself is discarded.
        again = !loader->getDataFromBuffer(answer, 0, status);
        return SDP_OK;
    });
    if (result == SDP_OK) return true;
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// Sends the write command with address and size, then the data in packets, and finally judges the
// chip's closing status. The size announced in the command has to match the bytes that follow,
// which is why null data is turned into size 0 before the command is built.
int SDPLoader::writeLoader(const uint8_t* data, size_t size, uint32_t address)
{
    if (!loader) return SDP_NO_TRANSPORT;
    if (!_check_connection()) return SDP_NO_ANSWER;
    if (!data) size = 0;

    const ssize_t commandWritten =
        _send(SDP_BuildCommand(SDP_WRITE_FILE, address, static_cast<uint32_t>(size)));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", commandWritten);

    std::vector<uint8_t> answer;
    std::vector<uint8_t> packet;
    // One extra byte for the report number; reserving the largest packet once avoids reallocation
    // in the loop.
    packet.reserve(1 + MAX_WRITE_BYTES);
    int total = 0;
    int piece = 0;
    const int sent = loaders::ForEachChunk(size, MAX_WRITE_BYTES, [&](size_t at, size_t length) {
        // A boot ROM that has something to say before the last byte has refused the file.
        const ssize_t early = _receive(answer, PEEK_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", early);
        if (early > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDP_EARLY_ANSWER;
        }
        // Replaces the previous packet with the report number alone, and the data is appended
        // after it. A piece of length bytes thus travels as length + 1, the size shown in the log.
        packet.assign(1, SDP_REPORT_DATA);
        packet.insert(packet.end(), data + at, data + at + length);
        const ssize_t written = _send(packet);
        if (written > 0) total += int(written);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 written, total, piece, long(at + length), ssize_t(packet.size()));
        ++piece;
        // Both transports count at least the data bytes of a packet they took whole.
        return written < ssize_t(length) ? kShortWrite : 0;
    });
    // An early answer has already been consumed, so waiting for a closing status would be
    // pointless. Any other outcome is left to that status.
    if (sent == SDP_EARLY_ANSWER) return SDP_EARLY_ANSWER;

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    // The answer still belongs to the last peek and must not be mistaken for the closing status.
    answer.clear();
    loader->readData(answer, ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _dump_packet(answer.data(), answer.size());
    uint32_t status = 0;
    // Both tests are needed: a value must be decoded, and it must be the completion code.
    if (loader->getDataFromBuffer(answer, 0, status) && status == SDP_STATUS_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_TRANSFER_FAILED;
}

// Sends the jump command and reads back whatever arrives for the log. Neither the bytes written
// nor the answer affects the result, so SDP_OK says that a transport was present, not that the
// program is running.
int SDPLoader::startLoader(uint32_t address)
{
    if (!loader) return SDP_NO_TRANSPORT;
    const ssize_t written = _send(SDP_BuildCommand(SDP_JUMP_ADDRESS, address, 0));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    std::vector<uint8_t> answer;
    _receive(answer, ANSWER_TIMEOUT_MS);
    return SDP_OK;
}

// Read register for one 32-bit word.
bool SDPLoader::_read_register(uint32_t address, uint32_t& word)
{
    const ssize_t written = _send(SDP_BuildCommand(SDP_READ_REGISTER, address, 0));
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
    std::vector<uint8_t> answer;
    const ssize_t read = _receive(answer, ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
    // Cleared so that word does not keep an earlier register's value when decoding fails.
    word = 0;
    return loader->getDataFromBuffer(answer, 0, word);
}

// Joins two 32-bit fuse words, CFG0 as the lower half and CFG1 as the upper. Starting from a value
// of 0, the words 0x11111111 and 0x22222222 give 0x2222222211111111. If the second read fails, the
// lower half is already in value, so use it only after SDP_OK.
int SDPLoader::getFingerprint(uint64_t& value)
{
    if (!loader) return SDP_NO_TRANSPORT;
    if (!_check_connection()) return SDP_NO_ANSWER;
    uint32_t word = 0;
    if (!_read_register(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, word))
        return SDP_MALFORMED_ANSWER;
    value |= word;
    if (!_read_register(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, word))
        return SDP_MALFORMED_ANSWER;
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    value |= uint64_t(word) << 32;
    return SDP_OK;
}
