// The ISP client's connection, its synchronisation and the commands answered by a status
// line (and numbers): one function per exchange.
#include "NXPSerial.h"

#include "Log.h"
#include "unix_streamserial.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kSyncWord[] = "Synchronized\r\n";
// The terminating NUL is not part of the answer, so 14 characters are compared.
constexpr size_t kSyncWordSize = sizeof kSyncWord - 1;
constexpr char kOk[] = "OK\r\n";
constexpr size_t kOkSize = sizeof kOk - 1;
constexpr size_t kReplyCapacity = 32;
constexpr size_t kCommandCapacity = 64;
// Must hold the same sizes CopyLength chooses from, otherwise CopyToFlash would refuse lengths
// that were padded for it.
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};

bool sStartsWith(const char* text, size_t n, const char* prefix, size_t prefixSize)
{
    // The size test has to come first, so that memcmp never reads beyond the n characters given.
    return n >= prefixSize && std::memcmp(text, prefix, prefixSize) == 0;
}

} // namespace

NXPSerialClass::~NXPSerialClass()
{
    Disconnect();
}

int NXPSerialClass::Connect(const char* port, uint32_t rate)
{
    // The old stream goes before the arguments are looked at, so a failed Connect leaves the
    // object without a connection rather than on the previous port.
    Disconnect();
    if (!port) return aErrParam;
    const int index = BaudIndexFor(rate);
    // This is the rate picked from the table, not the one asked for: a request for 10000 records
    // the next supported rate above it.
    baudRate = aStream_SerialBaudForIndex(index);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index,
             int(baudRate));
    aStreamRef opened = nullptr;
    const aErr result = aStream_CreateSerial(port, index, false, 0, 0, &opened);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port,
                 aError_GetErrorText(result));
        return result;
    }
    stream = opened;
    return aErrNone;
}

int NXPSerialClass::Attach(aStreamRef opened, uint32_t rate)
{
    // The stream passed in must not be the one already held, because that one is destroyed here
    // before the new pointer is stored.
    Disconnect();
    if (!opened) return aErrParam;
    stream = opened;
    baudRate = rate;
    return aErrNone;
}

int NXPSerialClass::Disconnect()
{
    // The destructor, Connect and Attach all come through here, so having no stream must be
    // harmless.
    if (stream) aStream_Destroy(&stream);
    stream = nullptr;
    return aErrNone;
}

void NXPSerialClass::SetEchoState(bool on)
{
    if (on != echo) Log::log(DEBUG_NXPSerial_E, "Echo state %d -> %d\n", int(echo), int(on));
    echo = on;
}

// Sends one synchronisation text without reading its echo, then reads the echo (all but
// the final line feed) and the chip's "OK", each of which must be exactly that.
int NXPSerialClass::SyncStep(const char* sent, const char* expected)
{
    const size_t n = std::strlen(sent);
    int result = Send(sent, n, false);
    if (result != aErrNone) return result;
    char reply[kReplyCapacity];
    size_t count = 0;
    // For the 14 characters of "Synchronized\r\n" this gives 13, up to the carriage return. The
    // cap keeps echoSize + 1 within reply, and sent must hold at least one character because n - 1
    // is unsigned.
    const size_t echoSize = std::min(n - 1, kReplyCapacity - 1);
    result = Response(reply, echoSize + 1, count, sent, echoSize);
    if (result == aErrNone && (count != echoSize || std::memcmp(reply, sent, echoSize) != 0))
        result = aErrIO;
    if (result == aErrNone) {
        result = Response(reply, sizeof reply, count, kOk, kOkSize);
        if (result == aErrNone && !sStartsWith(reply, count, kOk, kOkSize)) result = aErrIO;
    }
    if (result != aErrNone)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply,
                 expected);
    return result;
}

// A synchronised chip reads "?" as the start of a command line: it echoes it (or, with echo
// off, says nothing) instead of answering. Ending the line makes it answer with a return
// code (that of an unknown command): then it is listening, and needs no new synchronisation.
int NXPSerialClass::ResumeSynchronised()
{
    int result = Send("\r\n", 2, false);
    if (result != aErrNone) return result;
    char line[kReplyCapacity];
    for (int lines = 0; lines < 2; ++lines) { // the echoed line end, then the code
        size_t count = 0;
        result = GetLine(line, sizeof line, count, STATUS_BUDGET);
        if (result != aErrNone) return result;
        size_t digits = 0;
        while (digits < count && line[digits] >= '0' && line[digits] <= '9') ++digits;
        if (digits > 0 && std::strncmp(line + digits, "\r\n", count - digits) == 0) {
            Log::log(DEBUG_NXPSerial, "Chip is synchronised already (answered [%.*s])\n",
                     int(digits), line);
            return aErrNone;
        }
        if (std::strcmp(line, "\r\n") != 0 && std::strcmp(line, "\n") != 0) break;
    }
    Log::log(DEBUG_NXPSerial, "No return code after ending the line: [%s]\n", line);
    return aErrIO;
}

int NXPSerialClass::Sync()
{
    int result = Send("?", 1, false);
    if (result != aErrNone) return result;
    char reply[kReplyCapacity];
    size_t count = 0;
    result = Response(reply, sizeof reply, count, kSyncWord, kSyncWordSize);
    const bool echoedOrSilent =
        count == 0 || (reply[0] == '?' && std::strspn(reply + 1, "\r\n") == count - 1);
    if (echoedOrSilent && ResumeSynchronised() == aErrNone) return aErrNone;
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 kSyncWord, reply);
        return result;
    }
    // Any port that talks would pass a check of the line end alone.
    if (!sStartsWith(reply, count, kSyncWord, kSyncWordSize)) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);
        return aErrIO;
    }
    result = SyncStep(kSyncWord, "OK");
    if (result != aErrNone) return result;
    char crystal[16];
    std::snprintf(crystal, sizeof crystal, "%d\r\n", int(CRYSTAL_DEFAULT * 1000 + 0.5f));
    return SyncStep(crystal, "OK");
}

int NXPSerialClass::GetDeviceID()
{
    int result = StatusCommand("N\r\n", "GetDeviceID() ");
    if (result != aErrNone) return result;
    uint32_t words[4];
    // The four lines are gathered in a local array, so a bad third line, say, leaves the earlier
    // deviceId whole instead of half replaced.
    result = ReadNumbers(words, 4, "GetDeviceID");
    if (result != aErrNone) return result;
    std::memcpy(deviceId, words, sizeof deviceId);
    return aErrNone;
}

int NXPSerialClass::Unlock()
{
    char command[kCommandCapacity];
    std::snprintf(command, sizeof command, "U %u\r\n", UNLOCK_CODE);
    return StatusCommand(command, nullptr);
}

int NXPSerialClass::Prepare(uint32_t first, uint32_t last)
{
    // Both ends are inclusive, so equal numbers name a single sector and are accepted.
    if (last < first) return aErrParam;
    char command[kCommandCapacity];
    std::snprintf(command, sizeof command, "P %u %u\r\n", first, last);
    return StatusCommand(command, "");
}

int NXPSerialClass::Erase(uint32_t first, uint32_t last)
{
    if (last < first) return aErrParam;
    char command[kCommandCapacity];
    std::snprintf(command, sizeof command, "E %u %u\r\n", first, last);
    // The chip answers once the sectors are erased, which takes a while for each.
    const uint32_t sectors = std::min<uint32_t>(last - first, LAST_SECTOR) + 1;
    // Erasing sectors 0 to 29 gets 100 + 30 * 150 = 4600 units. The cap on the sector count makes
    // that the largest budget, whatever range is passed, and keeps the product from overflowing.
    return StatusCommand(command, "", STATUS_BUDGET + sectors * ERASE_SECTOR_BUDGET);
}

int NXPSerialClass::SetEcho(bool on)
{
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", int(on));
    char command[kCommandCapacity];
    std::snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
    const int result = StatusCommand(command, nullptr);
    // The state changes only after the exchange, since the "A" line itself still runs under the
    // old setting. A refused command leaves the state as it was.
    if (result == aErrNone) SetEchoState(on);
    return result;
}

int NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count)
{
    // The count must match a size exactly: 300 is refused, while the 512 that CopyLength makes of
    // it passes.
    if (flash % COPY_ALIGN != 0 ||
        std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
        return aErrParam;
    char command[kCommandCapacity];
    std::snprintf(command, sizeof command, "C %u %u %u\r\n", flash, ram, count);
    return StatusCommand(command, "");
}

int NXPSerialClass::ExecuteFrom(uint32_t address)
{
    char command[kCommandCapacity];
    std::snprintf(command, sizeof command, "G %u T\r\n", address);
    // The T selects Thumb mode, the instruction set a Cortex-M3 runs. On success control passes to
    // the code at address, so this uses SendChecked rather than StatusCommand, which would wait
    // for a status line.
    return SendChecked(command, "");
}

int NXPSerialClass::GetBootLoaderVersion(int& major, int& minor)
{
    int result = StatusCommand("K\r\n", nullptr);
    uint32_t version[2];
    // Number lines follow only a good status, so after a refusal reading them would just use up
    // the silence budget and hide the first error.
    if (result == aErrNone) result = ReadNumbers(version, 2, "GetBootLoaderVersion");
    if (result != aErrNone) return result;
    major = int(version[0]);
    minor = int(version[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

int NXPSerialClass::GetPartNumber(uint32_t& number)
{
    int result = StatusCommand("J\r\n", nullptr);
    uint32_t part = 0;
    if (result == aErrNone) result = ReadNumbers(&part, 1, "GetPartNumber");
    if (result != aErrNone) return result;
    number = part;
    // Widening to 64 bits keeps part numbers above 0x7FFFFFFF from being printed as negative.
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", (long long)part);
    return aErrNone;
}

int NXPSerialClass::SetBaudRate(uint32_t rate)
{
    char command[kCommandCapacity];
    // The 1 is the number of stop bits, matching how Connect opens the port. Neither the stream
    // nor baudRate changes here, so BaudRate() goes on reporting the rate in use on this side.
    std::snprintf(command, sizeof command, "B %u 1\r\n", rate);
    return StatusCommand(command, nullptr);
}
