// The packet log: the engine link records the packets it sends and receives in its packet
// debug buffer, and a log pump copies the records to a text file, one line per record:
// "<size> <direction> " then the bytes ("0x%X " each, or the characters of a text record),
// then "\r\n". Direction ">" is a packet sent to the module, "<" anything else.
#include "internal/LinkImpl.h"

#include "aTime.h"

#include <stdio.h>

namespace Veltrane {
namespace Kestrelon {

namespace {

// The pump's longest wait when the buffer is empty; an append, a disable or the link's
// stop wakes it sooner.
constexpr uint64_t kEmptyWaitMs = 1000;
constexpr uint64_t kGonePauseMs = 5;
constexpr uint32_t kRecordMax = 255; // a record's length is one byte
// Record size and direction, then up to 255 bytes of "0xFF ", then "\r\n".
constexpr size_t kLineMax = 16 + 5 * kRecordMax + 2;
const char kStartText[] = "START";

// Formats one record as its line; returns the line's length.
size_t sFormatRecord(uint8_t type, const uint8_t* bytes, uint32_t length, char* line)
{
    int n =
        snprintf(line, kLineMax, "%d %s ", int(length), type == aLINK_LOG_TYPE_SENT ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        if (type == aLINK_LOG_TYPE_MARKER) {
            line[n++] = char(bytes[i]);
        } else {
            n += snprintf(line + n, kLineMax - size_t(n), "0x%X ", unsigned(bytes[i]));
        }
    }
    line[n++] = '\r';
    line[n++] = '\n';
    return size_t(n);
}

// Moves the oldest record of link's debug buffer to file as one line. False when there
// was none (or the link is gone).
bool sWriteOneRecord(aFileHandle file, aLinkRef link)
{
    uint8_t type = 0;
    uint8_t bytes[kRecordMax];
    uint32_t length = sizeof bytes;
    if (aLink_PacketDebug_Read(link, &type, &length, bytes) != aErrNone) return false;
    char line[kLineMax];
    const size_t n = sFormatRecord(type, bytes, length, line);
    // One write per line, so that a reader of the file never sees half a line.
    aFile_Write(file, reinterpret_cast<const uint8_t*>(line), n, nullptr);
    return true;
}

// readDebugBuffer: the log pump's callback (on its worker), for the engine link reference.
void readDebugBuffer(aFileHandle file, uint32_t reference)
{
    if (sWriteOneRecord(file, reference)) return;
    // A link that is gone cannot wake the pump: it paces itself until it is stopped.
    if (aLink_PacketDebug_Await(reference, kEmptyWaitMs) == aErrParam) aTime_MSSleep(kGonePauseMs);
}

// The pump's wake procedure: its disable ends the wait above.
void wakeDebugBufferReader(uint32_t reference)
{
    aLink_PacketDebug_Wake(reference);
}

} // namespace

aErr Link::impl::stopPacketLog()
{
    if (!logRunning) return aErrNone;
    logRunning = false;
    // Nothing new is recorded from here, so what is left is finite; the pump is joined
    // before the rest is written after its last line.
    aLink_PacketDebug_Disable(loggerLink);
    const aErr e = aLogger_Disable(logger);
    if (e != aErrNone) return e;
    aFileHandle file = aFile_Open(logPath.c_str(), kFileAppend);
    if (file) {
        while (sWriteOneRecord(file, loggerLink)) {}
        aFile_Close(&file);
    }
    return aErrNone;
}

void Link::impl::destroyPacketLog()
{
    std::lock_guard<std::mutex> guard(logMutex);
    stopPacketLog();
    aLogger_Destroy(&logger);
}

aErr Link::enablePacketLog(const char* path)
{
    if (!m_impl) return aErrConfiguration;
    impl& d = *m_impl;
    const aLinkRef id = d.linkId.load();
    if (id == 0) return aErrConfiguration;
    if (!path) return aErrParam;
    std::lock_guard<std::mutex> guard(d.logMutex);
    if (d.logger && d.loggerLink != id) {
        // Made for an earlier engine link of this Link: start over for this one.
        d.stopPacketLog();
        if (aLogger_Destroy(&d.logger) != aErrNone) return aErrBusy;
        d.loggerLink = 0;
    }
    aErr e = aLink_PacketDebug_Enable(id);
    if (e != aErrNone) return e;
    if (!d.logger) {
        try {
            d.logPath = path;
        } catch (...) {
            aLink_PacketDebug_Disable(id);
            return aErrMemory;
        }
        d.logger = aLogger_Create(id, readDebugBuffer, path);
        if (!d.logger) {
            aLink_PacketDebug_Disable(id);
            return aErrIO;
        }
        aLogger_SetWake(d.logger, wakeDebugBufferReader);
        d.loggerLink = id;
    }
    e = aLogger_Enable(d.logger);
    if (e != aErrNone) {
        aLink_PacketDebug_Disable(id);
        return e;
    }
    d.logRunning = true;
    return aLink_PacketDebug_Write(id, aLINK_LOG_TYPE_MARKER, sizeof kStartText - 1,
                                   reinterpret_cast<const uint8_t*>(kStartText));
}

aErr Link::disablePacketLog()
{
    if (!m_impl || m_impl->linkId.load() == 0) return aErrConfiguration;
    std::lock_guard<std::mutex> guard(m_impl->logMutex);
    return m_impl->stopPacketLog();
}

} // namespace Kestrelon
} // namespace Veltrane
