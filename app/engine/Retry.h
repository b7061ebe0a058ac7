// The engine's one retry helper and one bounded wait. Every repeated exchange and every wait
// for a device names its limits in a RetryRule or a WaitRule and goes through these.
#ifndef UPDATER_RETRY_H
#define UPDATER_RETRY_H

#include "Interrupt.h"
#include "aError.h"
#include "aTime.h"

#include <cstdint>

// attempts: how many times at most; pauseMs: the pause after every failed attempt that may
// be retried (also after the last, so that what follows starts after a pause as well).
struct RetryRule {
    uint32_t attempts;
    uint32_t pauseMs;
};

// What one attempt came to: its code, and whether another attempt may mend a failure.
struct Attempt {
    aErr code;
    bool again;
    static Attempt done() { return {aErrNone, false}; }
    static Attempt retry(aErr code) { return {code, true}; }
    static Attempt stop(aErr code) { return {code, false}; }
};

// Runs attempt(n) for n = 1, 2, ... up to rule.attempts until it succeeds or says a retry
// cannot help. Returns the last attempt's code (aErrNone on success); aErrParam for a rule of
// no attempts; aErrCancel when an interruption was asked for before a retry.
template <class AttemptFn> aErr retryUnder(const RetryRule& rule, AttemptFn attempt)
{
    aErr last = aErrParam;
    for (uint32_t n = 1; n <= rule.attempts; ++n) {
        const Attempt a = attempt(n);
        last = a.code;
        if (a.code == aErrNone || !a.again) return a.code;
        if (InterruptRequested()) return aErrCancel; // no retry once interrupted
        if (rule.pauseMs) aTime_MSSleep(rule.pauseMs);
    }
    return last;
}

// boundMs: the longest wait; pollMs: how often the condition is looked at.
struct WaitRule {
    uint64_t boundMs;
    uint32_t pollMs;
};

// Waits until done() holds, looking every rule.pollMs and calling polled() after each pause
// (to turn a spinner, say). True when done() held within the bound.
template <class DoneFn, class PolledFn>
bool awaitUnder(const WaitRule& rule, DoneFn done, PolledFn polled)
{
    const uint64_t start = aTime_GetMSTicks();
    while (!done()) {
        if (aTime_GetMSTicks() - start >= rule.boundMs) return false;
        aTime_MSSleep(rule.pollMs);
        polled();
    }
    return true;
}

template <class DoneFn> bool awaitUnder(const WaitRule& rule, DoneFn done)
{
    return awaitUnder(rule, done, [] {});
}

#endif
