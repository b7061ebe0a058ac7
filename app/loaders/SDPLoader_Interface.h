// The transport under the serial download client: one table of operations that USB HID and a
// serial line both fill. Every operation runs on the caller's thread and blocks at most for the
// bound it names; one thread at a time uses a transport.
#ifndef UPDATER_SDPLOADER_INTERFACE_H
#define UPDATER_SDPLOADER_INTERFACE_H

#include <cstdint>
#include <sys/types.h>
#include <vector>

class SDPLoader_Interface {
public:
    // Closes the transport if it is open.
    virtual ~SDPLoader_Interface() = default;

    // Opens the transport. Blocks for the opening only (a serial line also lets the line
    // settle, about one second). True when it is ready for packets.
    virtual bool init() = 0;

    // Sends one packet as the client builds it, byte 0 being the HID report id (a command
    // packet of 17 bytes, or a data packet of report id 2 and up to 1024 bytes). Blocks until
    // the packet has been handed to the system, bounded by the transport. Returns the number of
    // bytes written (the report id counts on HID only), fewer when the transport stalls, -1 on
    // an error or when the transport is not open.
    virtual ssize_t writeData(const std::vector<uint8_t>& bytes) = 0;

    // Gathers one answer and appends it to bytes. Blocks until a complete answer has arrived
    // or timeoutMs has passed, whichever is first; a time-out of 0 only takes what has arrived
    // already. An answer never grows past one complete answer of the transport, so a device
    // that keeps talking cannot hold the caller. Returns the number of bytes appended (0 when
    // nothing came), -1 when the transport is not open.
    virtual ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) = 0;

    // The little-endian word of an answer at the transport's value position plus offset
    // (offset 0 is the first value word; offsets above 15 are refused), OR-ed into value,
    // which the caller sets to 0 first. False, value unchanged, when the answer is malformed.
    // Does not block.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                                   uint32_t& value) = 0;
};

#endif
