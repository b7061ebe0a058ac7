// Runs the work of several modules on worker threads: at most `jobs` modules at a time, the
// modules of one group one after another (in plan order), each module's work on a thread of
// its own while it runs. Once an interruption is asked for no module is started; those
// running finish or stop at their own safe points.
#ifndef UPDATER_RACK_RUNNER_H
#define UPDATER_RACK_RUNNER_H

#include "Outcome.h"
#include "RackPlan.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RackResult {
    uint32_t serialNumber = 0;
    std::string model;
    uint32_t fromBuild = 0; // 0: not known
    uint32_t toBuild = 0;   // 0: none chosen
    bool started = false;   // false: not started (the run was interrupted first)
    bool leftInLoader = false;
    Outcome outcome;
    double seconds = 0;
};

// One module's work; called on a worker thread, for several modules at once.
using RackWork = std::function<RackResult(const RackModule&)>;

// The results, one per module in plan order. Returns after every worker is joined.
std::vector<RackResult> RunRack(const std::vector<RackModule>& modules, unsigned jobs,
                                const RackWork& work);

#endif
