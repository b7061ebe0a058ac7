#include "PhaseDriver.h"

Outcome runPhases(EventReporter& events, const std::vector<Phase>& phases)
{
    for (const Phase& phase : phases) {
        if (phase.when && !phase.when()) continue;
        events.phaseStarted(phase.name);
        const Outcome outcome = phase.run ? phase.run() : Outcome::ok();
        events.phaseEnded(phase.name, outcome.code, outcome.reason);
        if (!outcome) return outcome;
    }
    return Outcome::ok();
}
