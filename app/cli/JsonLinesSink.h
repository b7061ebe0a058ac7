// The event stream for scripts (--json with long work): one JSON object per line, flushed
// as it is written. The engine's events become "phase", "progress" (at most ten a second
// per device, the last of a transfer always), "message" and "error" lines; the front end
// adds the run's "start" and its one "done". Fields are described in docs/json-output.md.
// Safe to call from several threads at once; nothing here throws.
#ifndef UPDATER_JSON_LINES_SINK_H
#define UPDATER_JSON_LINES_SINK_H

#include "UpdaterEvents.h"
#include "aError.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class JsonLinesSink : public UpdaterEventSink {
public:
    // The stream is borrowed.
    explicit JsonLinesSink(FILE* out);

    void onEvent(const UpdaterEvent& event) override;

    // {"event": "start", "command", "device", and the fields given (build, file, ...)}.
    // Starts the run's clock.
    void start(const char* command, const EventDevice& device, const nlohmann::json& fields);
    // An "error" line for a failure no phase reported (the run's outcome).
    void error(const EventDevice& device, aErr code, const std::string& what);
    // {"event": "result", "device", and the fields given}: one module's outcome in a run over
    // several modules.
    void result(const EventDevice& device, const nlohmann::json& fields);
    // True once an error line was written.
    bool errorWritten() const;
    // {"event": "done", "ok", "status", "seconds", and the fields given}; written once, later
    // calls do nothing. interrupted adds "interrupted": true and "result": "interrupted".
    void done(const EventDevice& device, int status, bool interrupted,
              const nlohmann::json& fields);
    bool doneWritten() const;

    // The JSON form of a device: {"serial", "serialNumber"} or {"port"}; null for none.
    static nlohmann::json device(const EventDevice& device);

private:
    void write(nlohmann::json line);
    static std::string deviceKey(const EventDevice& device);

    FILE* m_out;
    mutable std::mutex m_lock;
    std::chrono::steady_clock::time_point m_started;
    // When each device's last progress line went out.
    std::map<std::string, std::chrono::steady_clock::time_point> m_lastProgress;
    // The phase each device is in, named by its progress lines.
    std::map<std::string, std::string> m_phase;
    bool m_errorWritten = false;
    bool m_doneWritten = false;
};

// Hands every event to two sinks in turn (the console and the event stream).
class SinkPair : public UpdaterEventSink {
public:
    // Both sinks are borrowed.
    SinkPair(UpdaterEventSink& first, UpdaterEventSink& second) : m_first(first), m_second(second)
    {
    }
    void onEvent(const UpdaterEvent& event) override
    {
        m_first.onEvent(event);
        m_second.onEvent(event);
    }

private:
    UpdaterEventSink& m_first;
    UpdaterEventSink& m_second;
};

#endif
