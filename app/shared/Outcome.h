// The result of a step of the engine: its aErr code and, when it failed, a reason that names
// what failed and why (with the OS or library reason where there is one). Handed upward
// unchanged; the front end decides what to print.
#ifndef UPDATER_OUTCOME_H
#define UPDATER_OUTCOME_H

#include "aError.h"

#include <string>
#include <utility>

struct Outcome {
    aErr code = aErrNone;
    std::string reason;

    static Outcome ok() { return {}; }
    static Outcome failed(aErr code, std::string reason)
    {
        return {code == aErrNone ? aErrUnknown : code, std::move(reason)};
    }
    bool isOk() const { return code == aErrNone; }
    explicit operator bool() const { return isOk(); }
};

#endif
