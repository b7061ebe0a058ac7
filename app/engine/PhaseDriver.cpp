#include "PhaseDriver.h"

#include "Interrupt.h"

#include <string>

Outcome runPhases(EventReporter& events, const std::vector<Phase>& phases)
{
    for (const Phase& phase : phases) {
        if (phase.when && !phase.when()) continue;
        // An interruption stops the flow between phases, where nothing is half sent.
        if (InterruptRequested())
            return Outcome::failed(aErrCancel, std::string("interrupted before ") + phase.name);
        events.phaseStarted(phase.name);
        const Outcome outcome = phase.run ? phase.run() : Outcome::ok();
        events.phaseEnded(phase.name, outcome.code, outcome.reason);
        if (!outcome) return outcome;
    }
    return Outcome::ok();
}
