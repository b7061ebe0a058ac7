#include "RackDisplay.h"

#include "TextFormat.h"

namespace {

const int kBarWidth = 30;
const char* const kBarRun = "==============================";
// Progress alone redraws at most this often; every other change at once.
const std::chrono::milliseconds kRedrawInterval(100);

std::string sPrefixed(uint32_t serialNumber, const std::string& text)
{
    if (serialNumber == 0) return text;
    return SerialNumberText(serialNumber) + ": " + text;
}

} // namespace

RackDisplay::RackDisplay(FILE* out, FILE* err, bool terminal)
    : m_out(out), m_err(err), m_terminal(terminal)
{
}

void RackDisplay::setModules(const std::vector<uint32_t>& serialNumbers)
{
    std::lock_guard<std::mutex> guard(m_lock);
    eraseLines();
    m_lines.clear();
    for (uint32_t serial : serialNumbers) {
        ModuleLine line;
        line.serialNumber = serial;
        m_lines.push_back(line);
    }
    drawLines();
}

RackDisplay::ModuleLine* RackDisplay::find(uint32_t serialNumber)
{
    for (ModuleLine& line : m_lines)
        if (line.serialNumber == serialNumber) return &line;
    return nullptr;
}

void RackDisplay::eraseLines()
{
    if (!m_terminal || m_drawn == 0) return;
    // Up to the first module line, then clear to the end of the screen.
    std::fprintf(m_out, "\033[%zuA\r\033[J", m_drawn);
    m_drawn = 0;
}

void RackDisplay::drawLines()
{
    if (!m_terminal || m_finished) return;
    const auto now = std::chrono::steady_clock::now();
    for (const ModuleLine& line : m_lines)
        std::fprintf(m_out, "%s\n", formatLine(line, now).c_str());
    m_drawn = m_lines.size();
    m_lastDraw = now;
    std::fflush(m_out);
}

std::string RackDisplay::formatLine(const ModuleLine& line,
                                    std::chrono::steady_clock::time_point now)
{
    char text[256];
    const std::string serial = SerialNumberText(line.serialNumber);
    if (!line.transferring || line.bytesTotal == 0) {
        std::snprintf(text, sizeof text, "%s  %-.60s", serial.c_str(), line.state.c_str());
        return text;
    }
    const uint64_t done = line.bytesDone < line.bytesTotal ? line.bytesDone : line.bytesTotal;
    const int percent = int(done * 100 / line.bytesTotal);
    const int filled = int(done * kBarWidth / line.bytesTotal);
    const double seconds = std::chrono::duration<double>(now - line.phaseStarted).count();
    const double rate = seconds > 0 ? double(line.earlierBlocks + done) / 1024.0 / seconds : 0.0;
    std::snprintf(text, sizeof text, "%s  %-20.20s [%.*s>%*s] %3d %%  %7.1f KiB/s", serial.c_str(),
                  line.state.c_str(), filled, kBarRun, kBarWidth - filled, "", percent, rate);
    return text;
}

void RackDisplay::write(int level, const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    eraseLines();
    std::fprintf(level == kLevelError ? m_err : m_out, "%s\n", text.c_str());
    drawLines();
}

void RackDisplay::moduleEnded(uint32_t serialNumber, const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ModuleLine* line = find(serialNumber);
    if (!line) return;
    line->state = text;
    line->transferring = false;
    eraseLines();
    drawLines();
}

void RackDisplay::finish()
{
    std::lock_guard<std::mutex> guard(m_lock);
    eraseLines();
    drawLines();
    m_finished = true;
    m_drawn = 0;
}

void RackDisplay::onEvent(const UpdaterEvent& event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (event.kind == UpdaterEvent::Kind::Message) {
        eraseLines();
        std::fprintf(event.level == kLevelError ? m_err : m_out, "%s\n",
                     sPrefixed(event.device.serialNumber, event.text).c_str());
        drawLines();
        return;
    }
    ModuleLine* line = find(event.device.serialNumber);
    if (!line) return;
    const auto now = std::chrono::steady_clock::now();
    bool redraw = true;
    switch (event.kind) {
    case UpdaterEvent::Kind::PhaseStarted:
        line->state = event.phase;
        line->transferring = false;
        line->earlierBlocks = 0;
        line->block = 0;
        line->phaseStarted = now;
        break;
    case UpdaterEvent::Kind::PhaseEnded:
        // A phase that ended well changes nothing until the next one starts.
        redraw = event.result != aErrNone;
        if (redraw) {
            line->state = event.phase + " failed";
            line->transferring = false;
        }
        break;
    case UpdaterEvent::Kind::ProgressStarted:
        line->transferring = true;
        break;
    case UpdaterEvent::Kind::Progress:
        if (event.block != line->block) {
            if (line->block != 0) line->earlierBlocks += line->bytesTotal;
            line->block = event.block;
        }
        line->bytesDone = event.bytesDone;
        line->bytesTotal = event.bytesTotal;
        redraw = now - m_lastDraw >= kRedrawInterval || event.bytesDone >= event.bytesTotal;
        break;
    case UpdaterEvent::Kind::ProgressEnded:
    case UpdaterEvent::Kind::Activity:
        redraw = false;
        break;
    case UpdaterEvent::Kind::Message:
        break;
    }
    if (!redraw || !m_terminal) return;
    eraseLines();
    drawLines();
}
