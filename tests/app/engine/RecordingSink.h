// An event sink that keeps every event it is given (from any thread), for tests.
#ifndef TESTS_APP_ENGINE_RECORDING_SINK_H
#define TESTS_APP_ENGINE_RECORDING_SINK_H

#include "UpdaterEvents.h"

#include <mutex>
#include <string>
#include <vector>

class RecordingSink : public UpdaterEventSink {
public:
    void onEvent(const UpdaterEvent& event) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(event);
    }

    std::vector<UpdaterEvent> events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

    // "started <phase>" and "ended <phase> <code>" in order, the other kinds left out.
    std::vector<std::string> phases()
    {
        std::vector<std::string> out;
        for (const UpdaterEvent& e : events()) {
            if (e.kind == UpdaterEvent::Kind::PhaseStarted) out.push_back("started " + e.phase);
            if (e.kind == UpdaterEvent::Kind::PhaseEnded)
                out.push_back("ended " + e.phase + " " + std::to_string(int(e.result)));
        }
        return out;
    }

    std::vector<UpdaterEvent> ofKind(UpdaterEvent::Kind kind)
    {
        std::vector<UpdaterEvent> out;
        for (const UpdaterEvent& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<UpdaterEvent> m_events;
};

#endif
