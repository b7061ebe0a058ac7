// The engine's side of the events: a reporter is bound to one sink and one device and turns
// what a flow or protocol exchange says into events. Cheap to copy; one per device's work.
// A reporter is used by one thread at a time (copies may run on other threads).
#ifndef UPDATER_EVENT_REPORTER_H
#define UPDATER_EVENT_REPORTER_H

#include "UpdaterEvents.h"

#include <cstdint>
#include <string>

class EventReporter {
public:
    // The sink is borrowed and must outlive the reporter and its copies.
    EventReporter(UpdaterEventSink& sink, EventDevice device);

    const EventDevice& device() const { return m_device; }
    // The same sink for another device.
    EventReporter forDevice(EventDevice device) const;
    // A copy whose messages are dropped (progress and activity still go out): for work done
    // on the way to something else, whose own messages would only confuse.
    EventReporter quiet() const;

    // Formats into a 2048-byte buffer (cut at 2047 characters) and sends a Message event.
    void message(int level, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    void phaseStarted(const char* phase);
    void phaseEnded(const char* phase, aErr result, const std::string& reason);
    void progressStarted();
    void progress(uint64_t bytesDone, uint64_t bytesTotal, uint32_t block = 0, uint32_t blocks = 0);
    void progressEnded();
    void activity(bool on, const char* label);

private:
    UpdaterEvent event(UpdaterEvent::Kind kind) const;

    UpdaterEventSink* m_sink;
    EventDevice m_device;
    bool m_quiet = false;
};

// A sink that drops everything, for callers that want no report.
class NullEventSink : public UpdaterEventSink {
public:
    void onEvent(const UpdaterEvent&) override {}
};

#endif
