// Client of the LPC17xx boot loader's serial In-System Programming (ISP) protocol. It
// synchronises with the boot loader, reads the chip's serial number (the recovery
// fingerprint), unlocks, prepares and erases sectors, loads data into RAM in uuencoded lines
// with checksums, copies RAM to flash and starts the new firmware.
//
// Each command is one exchange: the command line (echoed back while the chip's echo is on),
// a status line holding the chip's return code, and the command's own lines. Every wait for
// the chip is bounded twice: by a budget of silence (one unit per millisecond spent waiting
// for a byte, at least one per empty read) and by the bytes the answer may hold, and a byte
// dropped as noise costs a unit too, so a port that stays silent or keeps talking rubbish
// ends each read.
//
// All methods return an aErr code (0 success): aErrParam (2) for a refused argument or a
// chip that answered with a nonzero return code, aErrIO (6) for an answer that is not the
// protocol's, aErrNotReady (11) when nothing came in time, aErrTimeout (18) when the resend
// budget is spent, aErrConnection (25) without a connection; errors of the serial stream are
// passed on. Single-threaded: one thread at a time uses an object, which owns its stream.
#ifndef UPDATER_NXPSERIAL_H
#define UPDATER_NXPSERIAL_H

#include "aStream.h"

#include <array>
#include <cstddef>
#include <cstdint>

// One entry of a sector table.
struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};

// The LPC17xx flash: sectors 0-15 of 4 KiB from 0, sectors 16-29 of 32 KiB from 0x10000 (the
// last ending at 0x80000); an entry of start 0xFFFFFFFF, size 0, number 30 ends the table.
extern const NXPSector NXP_LPC17XX_sectors[31];

class NXPSerialClass {
public:
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45; // data bytes per uuencoded line
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;              // resend budget of one Write or Read
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM buffer for copies to flash
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;    // MHz, sent as 14746 (kHz)
    static constexpr int MAX_ERROR = 20;                  // last index of ERROR_TEXT
    static constexpr uint32_t UNLOCK_CODE = 23130;        // the boot loader's published code
    static constexpr uint32_t LAST_SECTOR = 29;
    static constexpr uint32_t NO_SECTOR = 30; // SectorFromAddress outside the flash
    static constexpr uint32_t FLASH_END = 0x80000;
    static constexpr uint32_t COPY_ALIGN = 256; // flash side of a copy
    static constexpr uint32_t MAX_COPY = 4096;
    static constexpr size_t UU_LINE_MAX = 1 + 4 * 15; // characters of a 45-byte line

    // Budgets of silence, in units of one millisecond (see the file comment).
    static constexpr uint32_t STATUS_BUDGET = 100;       // status, echo and data lines
    static constexpr uint32_t CHECKSUM_BUDGET = 2000;    // the answer to a Write checksum
    static constexpr uint32_t ERASE_SECTOR_BUDGET = 150; // more per sector an erase may take
    static constexpr uint32_t REPLY_WAIT_EXTRA_MS = 20;

    // Texts of the chip's return codes 0 to 19, and "Unknown error" at MAX_ERROR.
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass() = default;
    ~NXPSerialClass(); // destroys the stream
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the serial port at path (aErrParam when NULL) at the first supported rate that is at
    // least `rate` (9600 for a request above 230400), 8 data bits, no parity, one stop bit,
    // replacing any open stream. Errors of aStream_CreateSerial (aErrNotFound,
    // aErrPermission, aErrIO, aErrResource).
    int Connect(const char* port, uint32_t rate);
    // Takes over an open stream (must not be NULL; owned from now on, also on failure) as if
    // it ran at `rate`; for serving canned answers. aErrParam for a NULL stream.
    int Attach(aStreamRef stream, uint32_t rate);
    // Destroys the stream. Always 0.
    int Disconnect();

    // Auto-baud synchronisation: "?", "Synchronized", the crystal frequency; each answer
    // is checked, the final "OK" included. A chip that an earlier connection left
    // synchronised (it echoes the "?" or keeps silent, and answers a line end with a return
    // code) is taken as it is. aErrIO for a wrong answer, aErrNotReady when the chip is
    // silent.
    int Sync();
    // "N": the chip's serial number into DeviceId() (written only on success). aErrParam for
    // a nonzero return code, aErrIO for lines that are not four numbers.
    int GetDeviceID();
    // "U 23130". aErrParam when the chip refuses (INVALID_CODE).
    int Unlock();
    // "P first last" and "E first last"; aErrParam at once when last < first. An erase may
    // take ERASE_SECTOR_BUDGET more per sector.
    int Prepare(uint32_t first, uint32_t last);
    int Erase(uint32_t first, uint32_t last);
    // "A 1" or "A 0"; the echo state follows on success only.
    int SetEcho(bool on);
    // Loads count bytes of data (must not be NULL) into RAM at address. count must be above 0
    // and a multiple of 4 (aErrParam, nothing sent). aErrIO for an answer to a checksum
    // other than "OK" or "RESEND", aErrTimeout when the third "RESEND" comes.
    int Write(uint32_t address, uint32_t count, const uint8_t* data);
    // Reads count bytes (above 0, a multiple of 4) at address into data (must not be NULL,
    // room for count bytes; filled as the lines arrive, complete on success only). aErrIO
    // for lines that are not the protocol's, aErrTimeout after the third bad checksum.
    int Read(uint32_t address, uint32_t count, uint8_t* data);
    // "C flash ram count": flash must be a multiple of 256 and count 256, 512, 1024 or 4096
    // (aErrParam, nothing sent).
    int CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    // "G address T". No answer is read.
    int ExecuteFrom(uint32_t address);
    // "K": boot code version (written only on success).
    int GetBootLoaderVersion(int& major, int& minor);
    // "J": part identification (written only on success).
    int GetPartNumber(uint32_t& number);
    // "B rate 1". The port itself keeps its rate.
    int SetBaudRate(uint32_t rate);

    bool Echo() const { return echo; }
    uint32_t BaudRate() const { return baudRate; }
    std::array<uint32_t, 4> DeviceId() const
    {
        return {deviceId[0], deviceId[1], deviceId[2], deviceId[3]};
    }

    // Sector arithmetic.
    // Smallest of 256, 512, 1024 and 4096 that is at least n; n itself above 4096 (logged).
    static uint32_t CopyLength(uint32_t n);
    // Number of the sector holding address; NO_SECTOR outside the flash.
    static uint32_t SectorFromAddress(uint32_t address);

    // Line rate chosen for a requested one, as its index in the serial stream's table.
    static int BaudIndexFor(uint32_t requested);
    // Milliseconds slept before reading an answer of n bytes at rate:
    // (n * 9000 + 18000) / rate + 1 (1 for rate 0), plus REPLY_WAIT_EXTRA_MS.
    static uint32_t ReplyWaitMs(size_t n, uint32_t rate);

    // Sum of n bytes (data may be NULL when n is 0), each unsigned, in 32 bits.
    static uint32_t sum(const uint8_t* data, size_t n);
    // Uuencoding of the ISP data lines: one character for the count, then 4 characters per
    // 3 bytes (the last group padded with zeros), each a 6-bit value plus 32, 0 written as
    // the backquote.
    static char uuchar(uint8_t value);
    // Encodes at most 45 bytes of data (may be NULL when n is 0) into line (must not be NULL,
    // room bytes), NUL-terminated. Returns the bytes consumed; 0 when line has too little
    // room (UU_LINE_MAX + 1 is always enough).
    static size_t uuencode(const uint8_t* data, size_t n, char* line, size_t room);
    // Decodes one line of `length` characters (line must not be NULL) into out (may be NULL
    // only when room is 0). Returns the bytes decoded; 0 when the count is above room or 45,
    // the line is shorter or longer than its count needs ("Error buffer overrun" logged for
    // a short one) or holds a character outside the encoding.
    static size_t uudecode(const char* line, size_t length, uint8_t* out, size_t room);
    // Text of the return code a line starts with (strtol base 0; text must not be NULL):
    // ERROR_TEXT of 0 to 20, "Unknown error" otherwise.
    static const char* GetErrorText(const char* text);
    // Reads a status line of n bytes: true with its code when the line is one or two decimal
    // digits ending in "\r\n".
    static bool ParseStatusLine(const char* line, size_t n, int& code);
    // Reads a number line of n bytes: true when the line is a number (strtoul base 0, no
    // sign or space) up to 0xFFFFFFFF ending in "\r\n".
    static bool ParseNumberLine(const char* line, size_t n, uint32_t& value);

private:
    int Send(const char* text, size_t n, bool readEcho);
    int SendCommand(const char* text);
    int SendChecked(const char* command, const char* errorFormat);
    int GetEcho(const char* expected, size_t n, size_t& count);
    int Response(char* buffer, size_t capacity, size_t& count, const char* expected,
                 size_t expectedLen);
    int GetLine(char* buffer, size_t capacity, size_t& count, uint32_t budget);
    int ReadByte(uint8_t& byte, uint32_t& budget);
    int CheckStatus(const char* errorFormat, uint32_t budget = STATUS_BUDGET);
    int ReadNumbers(uint32_t* values, size_t n, const char* who);
    int StatusCommand(const char* command, const char* errorFormat,
                      uint32_t budget = STATUS_BUDGET);
    int SyncStep(const char* sent, const char* answer);
    int ResumeSynchronised();
    int WriteBlock(const uint8_t* block, uint32_t length, uint32_t end, uint32_t count,
                   bool& again);
    int ReadBlock(uint8_t* block, uint32_t length, uint32_t end, uint32_t count, bool& again);
    void SetEchoState(bool on);

    aStreamRef stream = nullptr;
    bool echo = true;
    uint32_t baudRate = 0;
    uint32_t deviceId[4] = {0, 0, 0, 0};
};

#endif
