// The ISP client on the wire: sending text (and reading its echo), reading answers, status
// lines and number lines, each within its budget, and the byte dumps of the debug log.
#include "NXPSerial.h"

#include "Log.h"
#include "aTime.h"

#include <cstring>
#include <string>

namespace {

// With one place kept for the NUL, GetLine() stores up to 31 characters in a buffer of this size.
constexpr size_t kStatusCapacity = 32;
constexpr size_t kNumberCapacity = 32;

// Lets callers skip building text that the log would discard.
bool sEnabled(unsigned package)
{
    return (Log::package_bitmask & package) != 0;
}

// "XX XX ..." and the printable form ("\r" and "\n" spelt out, other unprintables as spaces).
void sDump(unsigned package, const char* head, const void* data, size_t n, const char* tail)
{
    // Returns before any formatting, since dumps are requested for every send and answer.
    if (!sEnabled(package)) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::string text = head;
    // Room for a space, two hex digits and the NUL.
    char hex[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", bytes[i]);
        text += hex;
    }
    text += "] [";
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        if (b == '\r')
            text += "\\r";
        else if (b == '\n')
            text += "\\n";
        else
            text += (b >= 0x20 && b < 0x7F) ? char(b) : ' ';
    }
    Log::log(package, "%s]%s", text.c_str(), tail);
}

// Stops at 0: the budget is unsigned, and a plain subtraction would wrap to a very long wait.
void sCharge(uint32_t& budget, uint32_t units)
{
    budget = units >= budget ? 0 : budget - units;
}

bool sLineEnded(const char* buffer, size_t count)
{
    return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

} // namespace

// Reads one byte and charges the budget only when nothing was ready. A byte that arrives costs
// nothing here, so callers that discard bytes must charge for them themselves or a chattering port
// could hold them indefinitely. Other errors are returned at once, with the budget unchanged.
int NXPSerialClass::ReadByte(uint8_t& byte, uint32_t& budget)
{
    if (!stream) return aErrConnection;
    const uint64_t start = aTime_GetMSTicks();
    const aErr result = aStream_Read(stream, &byte, 1);
    if (result != aErrNotReady) return result;
    // The serial stream's get already waits a while for input; a stream that answers at
    // once is given the millisecond the budget's unit stands for.
    uint64_t spent = aTime_GetMSTicks() - start;
    if (spent == 0) {
        aTime_MSSleep(1);
        spent = 1;
    }
    // Compared in 64 bits before narrowing, so a very long wait empties the budget instead of
    // being truncated to a small charge.
    sCharge(budget, spent > budget ? budget : uint32_t(spent));
    return result;
}

// Writes the text and, if asked, consumes its echo. A missing or wrong echo does not fail the
// send; the result is that of the write.
int NXPSerialClass::Send(const char* text, size_t n, bool readEcho)
{
    if (!stream) return aErrConnection;
    sDump(DEBUG_NXPSerial_SR, "Sending:[", text, n, "\n");
    const aErr result = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), n);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(result));
        return result;
    }
    // The last character's echo is not awaited. For text ending in a line feed, that byte arrives
    // ahead of the answer, where GetLine() and Response() drop it.
    if (readEcho && n > 1) {
        size_t count = 0;
        GetEcho(text, n - 1, count);
    }
    return result;
}

// Like Send(), but follows the client's echo setting and logs an incomplete echo. That too leaves
// the result at aErrNone, because the chip's status line decides whether the command worked.
int NXPSerialClass::SendCommand(const char* text)
{
    if (!stream) return aErrConnection;
    const size_t n = std::strlen(text);
    sDump(DEBUG_NXPSerial_SR, "Sending:[", text, n, "\n");
    const aErr result = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), n);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(result));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(result));
        return result;
    }
    if (echo && n > 1) {
        size_t count = 0;
        GetEcho(text, n - 1, count);
        if (count < n - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", int(count),
                     int(n));
    }
    return aErrNone;
}

// Puts who in front of the error text, so it must be a valid string; StatusCommand() replaces a
// null one before calling.
int NXPSerialClass::SendChecked(const char* command, const char* who)
{
    const int result = SendCommand(command);
    if (result != aErrNone)
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", who, command,
                 aError_GetErrorText(result));
    return result;
}

// Matches expected in order and discards bytes that do not fit, so stray bytes before the echo do
// no harm: for "R 0", the input "?R 0" still gives a count of 3. Success is read from count, since
// the return value is just that of the last read.
int NXPSerialClass::GetEcho(const char* expected, size_t n, size_t& count)
{
    count = 0;
    if (sEnabled(DEBUG_NXPSerial_E)) {
        std::string hex;
        char part[4];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(part, sizeof part, "%s%02X", i ? " " : "", uint8_t(expected[i]));
            hex += part;
        }
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", hex.c_str(), int(n));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    // One budget covers the whole echo, not one per byte.
    uint32_t budget = STATUS_BUDGET;
    int result = aErrNone;
    while (count < n && budget > 0) {
        uint8_t b = 0;
        result = ReadByte(b, budget);
        if (result == aErrNotReady) {
            Log::log(DEBUG_NXPSerial_E, ".");
            continue;
        }
        if (result != aErrNone) break;
        if (b == uint8_t(expected[count])) {
            ++count;
            Log::log(DEBUG_NXPSerial_E, " %02X", b);
        } else {
            // Not the echo: dropped, and paid for, so that a talking port ends the wait.
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", b, uint8_t(expected[count]));
            sCharge(budget, 1);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return result;
}

// Waits for an answer of known length, then collects bytes until the limit, a line end, an error
// or the end of the budget. The buffer is NUL-terminated whenever capacity is not 0, and count
// tells how much arrived, even when an error is returned.
int NXPSerialClass::Response(char* buffer, size_t capacity, size_t& count, const char* expected,
                             size_t expectedLen)
{
    count = 0;
    if (capacity == 0) return aErrParam;
    // An expected text of 14 bytes in a buffer of 32 gives a limit of 14; in a buffer of 8 the
    // limit is 7. Either way, a place remains for the NUL.
    const size_t limit = expected && expectedLen < capacity ? expectedLen : capacity - 1;
    const uint32_t wait = ReplyWaitMs(expectedLen, baudRate);
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             int(expectedLen), int(baudRate), int(wait));
    // This sleep comes on top of the budget, which starts counting afterwards.
    aTime_MSSleep(wait);
    uint32_t budget = STATUS_BUDGET;
    int result = aErrNone;
    while (count < limit && !sLineEnded(buffer, count)) {
        uint8_t b = 0;
        result = ReadByte(b, budget);
        if (result == aErrNotReady) {
            Log::log(DEBUG_NXPSerial_E, ".");
            // Tested after the read rather than in the loop condition, so bytes already waiting
            // are still collected once the budget is spent.
            if (budget == 0) break;
            continue;
        }
        if (result != aErrNone) break;
        const char* dropped = nullptr;
        if (count == 0 && b == '\n')
            dropped = "Response ignoring leading \\n\n";
        else if (count == 0 && b == '\r')
            dropped = "Response ignoring leading \\r\n";
        else if (count <= 2 && b == 0)
            dropped = "Response ignoring leading 0 byte\n";
        if (dropped) {
            Log::log(DEBUG_NXPSerial_E, "%s", dropped);
            // Dropped bytes are charged for, so a port sending nothing else still ends the wait.
            sCharge(budget, 1);
            if (budget == 0) {
                // The last read did succeed, so without this the caller would see aErrNone for an
                // answer that did not come.
                result = aErrNotReady;
                break;
            }
            continue;
        }
        // A mismatch is logged but the byte is kept, leaving the caller to judge the answer as
        // received.
        if (expected && count < expectedLen && char(b) != expected[count]) {
            const char shown = (b >= 0x20 && b < 0x7F) ? char(b) : ' ';
            const uint8_t want = uint8_t(expected[count]);
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     int(count), b, shown, (want >= 0x20 && want < 0x7F) ? char(want) : ' ', want);
        }
        buffer[count++] = char(b);
    }
    buffer[count] = '\0';
    sDump(DEBUG_NXPSerial_SR, "Response: [", buffer, count, "\n");
    return result;
}

// Reads up to and including "\r\n". It can return aErrNone without a complete line when the buffer
// fills first, and a timeout may leave a partial line, so callers check the line's ending or parse
// it instead of trusting the result alone. The budget is taken by value, so the caller's own
// figure does not change.
int NXPSerialClass::GetLine(char* buffer, size_t capacity, size_t& count, uint32_t budget)
{
    count = 0;
    if (capacity == 0) return aErrParam;
    int result = aErrNone;
    // Keeps one place free for the NUL.
    while (count + 1 < capacity && !sLineEnded(buffer, count)) {
        uint8_t b = 0;
        result = ReadByte(b, budget);
        if (result == aErrNotReady) {
            Log::log(DEBUG_NXPSerial_SR, ".");
            if (budget == 0) break;
            continue;
        }
        if (result != aErrNone) break;
        if (count == 0 && b == '\n') {
            // The line feed of an echo the client does not read; costs like an empty read.
            Log::log(DEBUG_NXPSerial_SR, ",");
            sCharge(budget, 1);
            if (budget == 0) {
                result = aErrNotReady;
                break;
            }
            continue;
        }
        buffer[count++] = char(b);
    }
    buffer[count] = '\0';
    if (sEnabled(DEBUG_NXPSerial_SR)) {
        char tail[96];
        std::snprintf(tail, sizeof tail, " %d %s [%s]\n", int(count),
                      sLineEnded(buffer, count) ? "term" : "non-term", aError_GetErrorText(result));
        sDump(DEBUG_NXPSerial_SR, "GetLine() Received: [", buffer, count, tail);
    }
    return result;
}

// Turns a status line into a result: code 0 is success, while any other code, a malformed line or
// a partial one becomes aErrParam. With no bytes at all, the read error is passed on, which lets
// callers tell a silent chip from a refusal. A null who suppresses the log entry.
int NXPSerialClass::CheckStatus(const char* who, uint32_t budget)
{
    char line[kStatusCapacity];
    size_t n = 0;
    const int result = GetLine(line, sizeof line, n, budget);
    if (n == 0) return result != aErrNone ? result : aErrNotReady;
    // Stays at -1 if parsing fails, as ParseStatusLine() leaves it alone then.
    int code = -1;
    if (ParseStatusLine(line, n, code) && code == 0) return aErrNone;
    if (who) Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", who, GetErrorText(line));
    return aErrParam;
}

// The status is awaited only after a successful write. A null who is kept for CheckStatus(), where
// it means silence, but becomes "" for SendChecked(), which prints it.
int NXPSerialClass::StatusCommand(const char* command, const char* who, uint32_t budget)
{
    const int result = SendChecked(command, who ? who : "");
    return result != aErrNone ? result : CheckStatus(who, budget);
}

// Reads one number per line, each with a fresh STATUS_BUDGET. It stops at the first bad line; the
// values before it are already stored.
int NXPSerialClass::ReadNumbers(uint32_t* values, size_t n, const char* who)
{
    for (size_t i = 0; i < n; ++i) {
        char line[kNumberCapacity];
        size_t count = 0;
        const int result = GetLine(line, sizeof line, count, STATUS_BUDGET);
        if (ParseNumberLine(line, count, values[i])) continue;
        Log::log(DEBUG_NXPSerial, "%s() bad answer line %d [%s]\n", who, int(i), line);
        // Silence returns the read error; bytes that do not form a number return aErrIO.
        return (count == 0 && result != aErrNone) ? result : aErrIO;
    }
    return aErrNone;
}
