// Client of the i.MX RT1050 boot ROM's serial download protocol: puts a small loader program
// into the controller's RAM and starts it. One function per exchange (error status, write
// file, read register, jump address); the bytes travel through an owned transport
// (SDPLoader_Interface: HID_SDPLoader over USB HID, Serial_SDPLoader over a serial line).
//
// Every packet written and every answer read is dumped to the debug log, and every step is
// logged, under DEBUG_iMXSerial. Nothing throws; results are the codes below.
// Single-threaded: one thread at a time uses an object. Every wait is a bounded read of the
// transport.
#ifndef UPDATER_SDPLOADER_H
#define UPDATER_SDPLOADER_H

#include "SDPLoader_Interface.h"
#include "SDPLoader_wire.h"
#include "aError.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class SDPLoader {
public:
    // Results of the operations.
    static constexpr int SDP_OK = 0;
    static constexpr int SDP_NO_TRANSPORT = 1;     // no transport was set
    static constexpr int SDP_NO_ANSWER = 2;        // the device did not answer
    static constexpr int SDP_EARLY_ANSWER = 3;     // the device answered inside the transfer
    static constexpr int SDP_TRANSFER_FAILED = 4;  // the final status is not 0x88888888
    static constexpr int SDP_INIT_FAILED = aErrIO; // the transport did not open
    static constexpr int SDP_MALFORMED_ANSWER = 7; // an answer without a value

    // Limits of the exchanges.
    static constexpr int CONNECT_ATTEMPTS = 5;    // error-status commands before giving up
    static constexpr int ANSWER_TIMEOUT_MS = 100; // wait for each answer
    static constexpr int PEEK_TIMEOUT_MS = 0;     // look for an answer inside the transfer

    SDPLoader() = default;
    // Destroys the transport (which closes it).
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes the transport over. False for a null transport or when one is set already; a
    // refused transport is destroyed.
    bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);

    // Opens the transport: SDP_OK, SDP_NO_TRANSPORT, or SDP_INIT_FAILED.
    int init();

    // Writes size bytes at data (may be NULL only when size is 0) into device memory at
    // address: the connection check, the write-file command, the data in reports of at most
    // 1024 bytes (looking for an early answer before each), then the final status.
    // SDP_OK; SDP_NO_TRANSPORT; SDP_NO_ANSWER when the device does not answer the check;
    // SDP_EARLY_ANSWER when it answers inside the transfer; SDP_TRANSFER_FAILED when the final
    // status is not 0x88888888 (also when the transport stalls in the middle of the data).
    int writeLoader(const uint8_t* data, size_t size, uint32_t address);

    // Sends the jump command for the image vector table at address; the answer is read and not
    // examined. SDP_OK, or SDP_NO_TRANSPORT.
    int startLoader(uint32_t address);

    // Reads the fuse words CFG0 and CFG1 and ORs them into the low and high halves of value.
    // SDP_OK; SDP_NO_TRANSPORT; SDP_NO_ANSWER when the device does not answer the check;
    // SDP_MALFORMED_ANSWER when an answer has no value (value may then hold the first word).
    int getFingerprint(uint64_t& value);

private:
    bool _check_connection();
    bool _read_register(uint32_t address, uint32_t& word);
    ssize_t _send(const std::vector<uint8_t>& packet);
    ssize_t _receive(std::vector<uint8_t>& answer, int timeoutMs);

    std::unique_ptr<SDPLoader_Interface> loader;
};

#endif
