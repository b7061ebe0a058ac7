// The driver of a device's work: a flow is a list of named phases, run in order until one
// fails. Each phase reports its start and its end (with its code and reason) as events.
// A phase is a function that reads what earlier phases produced in the flow's job record
// and writes what it produces there; its comment in the flow says which fields those are.
#ifndef UPDATER_PHASE_DRIVER_H
#define UPDATER_PHASE_DRIVER_H

#include "EventReporter.h"
#include "Outcome.h"

#include <functional>
#include <vector>

struct Phase {
    const char* name;
    std::function<Outcome()> run;
    // When set and false at the phase's turn, the phase is passed over without events.
    std::function<bool()> when = nullptr;
};

// Runs the phases in order and stops at the first that fails. Returns that phase's outcome,
// or success when every phase that ran succeeded. Once an interruption is asked for, the
// next phase does not start: the result is aErrCancel.
Outcome runPhases(EventReporter& events, const std::vector<Phase>& phases);

#endif
