// Progress for logs: when standard output is no terminal (a CI job, a file) there are no
// bars, so long work writes, for each phase that transfers, one plain line naming the phase
// and one per 10 % of each transfer, to standard error, each naming its device:
//   40F5849A: firmware
//   40F5849A: firmware 30 % (block 1 of 2)
// Safe to call from several threads at once.
#ifndef UPDATER_PLAIN_PROGRESS_SINK_H
#define UPDATER_PLAIN_PROGRESS_SINK_H

#include "UpdaterEvents.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class PlainProgressSink : public UpdaterEventSink {
public:
    // The stream is borrowed.
    explicit PlainProgressSink(FILE* out) : m_out(out) {}

    void onEvent(const UpdaterEvent& event) override;

private:
    struct DeviceState {
        std::string phase;
        bool announced = false; // the phase's line is written
        int tenths = 0;         // tens of percent of the current transfer already written
    };

    FILE* m_out;
    std::mutex m_lock;
    std::map<std::string, DeviceState> m_devices;
};

#endif
