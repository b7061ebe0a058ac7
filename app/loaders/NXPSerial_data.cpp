// The ISP client's data exchanges: loading RAM ("W") and reading memory ("R"), in uuencoded
// lines with a checksum after every LINES_PER_CHECKSUM lines and at the end. A block whose
// checksum is refused is sent (or asked for) again from its start, within one resend budget
// per call.
#include "NXPSerial.h"

#include "Log.h"
#include "TransferLoop.h"
#include "aTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kBlockBytes =
    NXPSerialClass::MAX_BYTES_PER_LINE * NXPSerialClass::LINES_PER_CHECKSUM;
constexpr char kOk[] = "OK\r\n";
constexpr char kResend[] = "RESEND\r\n";
constexpr size_t kAnswerCapacity = 32;
constexpr size_t kLineCapacity = NXPSerialClass::UU_LINE_MAX + 8; // with its line end

bool sIs(const char* line, size_t n, const char* text)
{
    return n == std::strlen(text) && std::memcmp(line, text, n) == 0;
}

bool sLineEnded(const char* line, size_t n)
{
    return n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n';
}

double sPercent(uint32_t done, uint32_t count)
{
    return count ? 100.0 * done / count : 100.0;
}

} // namespace

int NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char command[64];
    std::snprintf(command, sizeof command, "W %u %u\r\n", address, count);
    int result = StatusCommand(command, "Write() ");
    if (result != aErrNone) return result;
    loaders::RetryBudget resends(MAX_READ_RETRY);
    result = loaders::ForEachChunk(count, kBlockBytes, [&](size_t offset, size_t length) {
        return loaders::Retry(resends, aErrTimeout, [&](bool& again) {
            return WriteBlock(data + offset, uint32_t(length), uint32_t(offset + length), count,
                              again);
        });
    });
    if (result == aErrTimeout && resends.left() < 1)
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
    return result;
}

// One checksum block: its lines, its checksum, and the chip's verdict.
int NXPSerialClass::WriteBlock(const uint8_t* block, uint32_t length, uint32_t end, uint32_t count,
                               bool& again)
{
    int result = loaders::ForEachChunk(length, MAX_BYTES_PER_LINE, [&](size_t at, size_t n) {
        // The line and its end go out together: the echo of the line's last character is
        // then read with the line's, and a line costs one write.
        char line[kLineCapacity];
        uuencode(block + at, n, line, sizeof line - 2);
        size_t size = std::strlen(line);
        line[size++] = '\r';
        line[size++] = '\n';
        return Send(line, size, echo);
    });
    if (result != aErrNone) return result;
    const uint32_t checksum = sum(block, length);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
    char text[16];
    std::snprintf(text, sizeof text, "%u\r\n", checksum);
    result = Send(text, std::strlen(text), echo);
    if (result != aErrNone) return result;
    char answer[kAnswerCapacity];
    size_t n = 0;
    const uint64_t start = aTime_GetMSTicks();
    GetLine(answer, sizeof answer, n, CHECKSUM_BUDGET);
    Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
             int(aTime_GetMSTicks() - start));
    if (sIs(answer, n, kOk)) {
        Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                 int(end), int(count), sPercent(end, count));
        return aErrNone;
    }
    if (sIs(answer, n, kResend)) {
        again = true;
        return aErrNone;
    }
    Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
    return aErrIO;
}

int NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char command[64];
    std::snprintf(command, sizeof command, "R %u %u\r\n", address, count);
    int result = StatusCommand(command, "");
    if (result != aErrNone) return result;
    loaders::RetryBudget resends(MAX_READ_RETRY);
    return loaders::ForEachChunk(count, kBlockBytes, [&](size_t offset, size_t length) {
        return loaders::Retry(resends, aErrTimeout, [&](bool& again) {
            return ReadBlock(data + offset, uint32_t(length), uint32_t(offset + length), count,
                             again);
        });
    });
}

// One checksum block of a read: up to LINES_PER_CHECKSUM full lines, then the chip's sum,
// answered "OK" or "RESEND". A line that does not decode is taken as a full line, so the
// checksum still comes where the chip sends it, and the block is asked for again.
int NXPSerialClass::ReadBlock(uint8_t* block, uint32_t length, uint32_t end, uint32_t count,
                              bool& again)
{
    uint32_t got = 0;
    bool bad = false;
    for (uint32_t lines = 0; got < length && lines < LINES_PER_CHECKSUM; ++lines) {
        char line[kLineCapacity];
        size_t n = 0;
        const int result = GetLine(line, sizeof line, n, STATUS_BUDGET);
        if (!sLineEnded(line, n)) return (n == 0 && result != aErrNone) ? result : aErrIO;
        const size_t decoded = uudecode(line, n - 2, block + got, length - got);
        if (decoded == 0) bad = true;
        got += decoded ? uint32_t(decoded) : std::min(MAX_BYTES_PER_LINE, length - got);
    }
    if (got != length) return aErrIO; // lines shorter than the protocol's
    char line[kAnswerCapacity];
    size_t n = 0;
    const int result = GetLine(line, sizeof line, n, STATUS_BUDGET);
    if (!sLineEnded(line, n)) return (n == 0 && result != aErrNone) ? result : aErrIO;
    uint32_t checksum = 0;
    if (!bad && ParseNumberLine(line, n, checksum) && checksum == sum(block, length)) {
        int sent = Send(kOk, std::strlen(kOk), false);
        if (sent == aErrNone && echo) {
            // "OK\r" while more follows (the line feed goes with the next line), all of it
            // at the end.
            size_t echoed = 0;
            GetEcho(kOk, end < count ? 3 : 4, echoed);
        }
        if (sent == aErrNone)
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n", int(end),
                     int(count), sPercent(end, count));
        return sent;
    }
    const int sent = Send(kResend, std::strlen(kResend), echo);
    if (sent == aErrNone) again = true;
    return sent;
}
