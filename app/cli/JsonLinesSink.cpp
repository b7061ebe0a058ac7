#include "JsonLinesSink.h"

#include "JsonListings.h"
#include "TextFormat.h"

using nlohmann::json;

namespace {
// At most ten progress lines a second per device.
constexpr std::chrono::milliseconds kProgressInterval(100);
} // namespace

JsonLinesSink::JsonLinesSink(FILE* out) : m_out(out), m_started(std::chrono::steady_clock::now()) {}

json JsonLinesSink::device(const EventDevice& device)
{
    if (device.serialNumber != 0) return JsonSerial(device.serialNumber);
    if (!device.port.empty()) return json{{"port", device.port}};
    return nullptr;
}

std::string JsonLinesSink::deviceKey(const EventDevice& device)
{
    return device.serialNumber != 0 ? SerialNumberText(device.serialNumber) : device.port;
}

void JsonLinesSink::write(json line)
{
    line["schema"] = kJsonSchema;
    WriteJson(m_out, line);
}

void JsonLinesSink::onEvent(const UpdaterEvent& event)
{
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        json line;
        switch (event.kind) {
        case UpdaterEvent::Kind::PhaseStarted:
            m_phase[deviceKey(event.device)] = event.phase;
            line = {{"event", "phase"}, {"name", event.phase}, {"state", "started"}};
            break;
        case UpdaterEvent::Kind::PhaseEnded:
            line = {{"event", "phase"},
                    {"name", event.phase},
                    {"state", "ended"},
                    {"result", event.result == aErrNone ? json("ok") : JsonError(event.result)}};
            if (event.result != aErrNone) {
                line["device"] = device(event.device);
                write(line);
                json error = {{"event", "error"},
                              {"error", JsonError(event.result, event.text)},
                              {"phase", event.phase}};
                error["device"] = device(event.device);
                write(error);
                m_errorWritten = true;
                return;
            }
            break;
        case UpdaterEvent::Kind::Progress: {
            const auto now = std::chrono::steady_clock::now();
            const std::string key = deviceKey(event.device);
            const auto last = m_lastProgress.find(key);
            const bool finished = event.bytesTotal != 0 && event.bytesDone >= event.bytesTotal;
            if (!finished && last != m_lastProgress.end() && now - last->second < kProgressInterval)
                return;
            m_lastProgress[key] = now;
            const auto phase = m_phase.find(key);
            line = {{"event", "progress"},
                    {"phase", phase != m_phase.end() ? json(phase->second) : json(nullptr)},
                    {"bytesDone", event.bytesDone},
                    {"bytesTotal", event.bytesTotal},
                    {"block", event.block},
                    {"blocks", event.blocks}};
            break;
        }
        case UpdaterEvent::Kind::Message:
            line = {{"event", "message"},
                    {"level", event.level == kLevelError ? "error" : "info"},
                    {"text", event.text}};
            break;
        case UpdaterEvent::Kind::ProgressStarted:
        case UpdaterEvent::Kind::ProgressEnded:
        case UpdaterEvent::Kind::Activity:
            return;
        }
        line["device"] = device(event.device);
        write(line);
    } catch (const std::exception&) {
        // A line that cannot be formed is dropped; the run goes on.
    }
}

void JsonLinesSink::start(const char* command, const EventDevice& dev, const json& fields)
{
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        m_started = std::chrono::steady_clock::now();
        json line = {{"event", "start"}, {"command", command}};
        line["device"] = device(dev);
        if (fields.is_object())
            for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
        write(line);
    } catch (const std::exception&) {
    }
}

void JsonLinesSink::error(const EventDevice& dev, aErr code, const std::string& what)
{
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        json line = {{"event", "error"}, {"error", JsonError(code, what)}};
        line["device"] = device(dev);
        write(line);
        m_errorWritten = true;
    } catch (const std::exception&) {
    }
}

void JsonLinesSink::result(const EventDevice& dev, const json& fields)
{
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        json line = {{"event", "result"}};
        line["device"] = device(dev);
        if (fields.is_object())
            for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
        write(line);
    } catch (const std::exception&) {
    }
}

bool JsonLinesSink::errorWritten() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_errorWritten;
}

void JsonLinesSink::done(const EventDevice& dev, int status, bool interrupted, const json& fields)
{
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_doneWritten) return;
        m_doneWritten = true;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        json line = {{"event", "done"},
                     {"ok", status == 0 && !interrupted},
                     {"status", status},
                     {"result", interrupted   ? "interrupted"
                                : status == 0 ? "ok"
                                              : "failed"},
                     {"seconds", seconds}};
        if (interrupted) line["interrupted"] = true;
        line["device"] = device(dev);
        if (fields.is_object())
            for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
        write(line);
    } catch (const std::exception&) {
    }
}

bool JsonLinesSink::doneWritten() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_doneWritten;
}
