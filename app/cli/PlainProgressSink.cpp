#include "PlainProgressSink.h"

#include "TextFormat.h"

namespace {

std::string sLabel(const EventDevice& device)
{
    if (device.serialNumber != 0) return SerialNumberText(device.serialNumber);
    return device.port.empty() ? std::string("-") : device.port;
}

} // namespace

void PlainProgressSink::onEvent(const UpdaterEvent& event)
{
    if (event.kind != UpdaterEvent::Kind::PhaseStarted &&
        event.kind != UpdaterEvent::Kind::ProgressStarted &&
        event.kind != UpdaterEvent::Kind::Progress)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string label = sLabel(event.device);
    DeviceState& state = m_devices[label];
    switch (event.kind) {
    case UpdaterEvent::Kind::PhaseStarted:
        state.phase = event.phase;
        state.announced = false;
        state.tenths = 0;
        break;
    case UpdaterEvent::Kind::ProgressStarted:
        // A phase is named once, when its first transfer begins.
        if (!state.announced && !state.phase.empty())
            std::fprintf(m_out, "%s: %s\n", label.c_str(), state.phase.c_str());
        state.announced = true;
        state.tenths = 0;
        break;
    case UpdaterEvent::Kind::Progress: {
        if (event.bytesTotal == 0) break;
        const uint64_t done =
            event.bytesDone < event.bytesTotal ? event.bytesDone : event.bytesTotal;
        const int tenths = int(done * 10 / event.bytesTotal);
        if (tenths <= state.tenths) break;
        state.tenths = tenths;
        const char* phase = state.phase.empty() ? "transfer" : state.phase.c_str();
        if (event.blocks != 0)
            std::fprintf(m_out, "%s: %s %d %% (block %u of %u)\n", label.c_str(), phase,
                         tenths * 10, event.block, event.blocks);
        else
            std::fprintf(m_out, "%s: %s %d %%\n", label.c_str(), phase, tenths * 10);
        break;
    }
    default:
        break;
    }
    std::fflush(m_out);
}
