// What the engine reports while it works, as typed events, and the sink they go to. Every
// event names the device it concerns, so that one sink can follow several devices at once.
// The console draws them (UpdaterDisplayInterface); other sinks may write them for scripts.
#ifndef UPDATER_UPDATER_EVENTS_H
#define UPDATER_UPDATER_EVENTS_H

#include "aError.h"

#include <cstdint>
#include <string>

// The device an event concerns: its serial number, or for a chip's boot loader (which has
// none yet) the serial port it is reached by ("USB" for the i.MX ROM over HID). Both empty
// for work that concerns no single device (a discovery).
struct EventDevice {
    uint32_t serialNumber = 0;
    std::string port;
};

// Levels of a Message event: information (standard output on the console) and error
// (standard error); any other value counts as information.
constexpr int kLevelInfo = 0;
constexpr int kLevelError = 1;

struct UpdaterEvent {
    enum class Kind {
        PhaseStarted,    // phase
        PhaseEnded,      // phase, result, text (the reason when result is not aErrNone)
        ProgressStarted, // a transfer with a progress bar begins
        Progress,        // bytesDone of bytesTotal; block of blocks (0 of 0 when not known)
        ProgressEnded,   // the transfer's bar is done
        Activity,        // on, text (the label): work without a measure, e.g. a download
        Message,         // level, text (no newline)
    };

    Kind kind = Kind::Message;
    EventDevice device;
    std::string phase;
    aErr result = aErrNone;
    int level = kLevelInfo;
    std::string text;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    uint32_t block = 0;
    uint32_t blocks = 0;
    bool on = false;
};

// Receives the engine's events. onEvent is called on the thread that does the device's
// work; when several devices are worked on at once it is called from several threads at the
// same time, so an implementation guards what it shares. It must not throw.
class UpdaterEventSink {
public:
    virtual ~UpdaterEventSink() = default;
    virtual void onEvent(const UpdaterEvent& event) = 0;
};

#endif
