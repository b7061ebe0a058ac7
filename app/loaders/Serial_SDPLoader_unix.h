// The serial download transport over a serial line (termios, 115200 baud, 8N1, raw): packets
// go out without their report id, and an answer is the 4-byte security mode followed by one
// 32-bit word.
#ifndef UPDATER_SERIAL_SDPLOADER_UNIX_H
#define UPDATER_SERIAL_SDPLOADER_UNIX_H

#include "SDPLoader_Interface.h"

#include <memory>
#include <string>

class PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr unsigned LINE_RATE = 115200; // baud, both directions
    static constexpr unsigned BITS_PER_BYTE = 10; // start bit, 8 data bits, stop bit
    static constexpr int SETTLE_MS = 1000;        // quiet time after the line is set up
    static constexpr int WRITE_STALL_MS = 2000;   // a write taking nothing this long ends

    // The serial device to open (a path such as "/dev/ttyUSB0"). Opens nothing yet.
    explicit Serial_SDPLoader(const std::string& path);
    // Discards what is queued in both directions and closes the port.
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens the path (read and write, not as controlling terminal, non-blocking); false when
    // it cannot be opened, is not a terminal or refuses the settings. Sets the line up, waits
    // SETTLE_MS and discards everything queued.
    bool init() override;
    // Writes bytes 1 to the end (the report id does not go out), retrying every millisecond
    // while the port takes nothing, for at most WRITE_STALL_MS without progress. Returns the
    // bytes written (packet size - 1 when all went out), -1 when the port is not open.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // Gathers up to one complete answer (8 bytes). The wait begins when the line has carried
    // everything written so far at LINE_RATE (an answer cannot come earlier) and lasts
    // timeoutMs from then; a time-out of 0 only takes what has arrived.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // Refuses when offset > 15 or the answer is shorter than 4 * (offset + 2) bytes; the word
    // is at bytes 4 + offset to 7 + offset.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                           uint32_t& value) override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> port;
};

#endif
