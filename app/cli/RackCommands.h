// The commands of a command line that names several modules (a -d list or "-d all"): -U and
// -G work on each module on its own thread with its own Updater (RackRunner), shown by the
// RackDisplay and summed up in a table; -D lists only the modules named.
#ifndef UPDATER_RACK_COMMANDS_H
#define UPDATER_RACK_COMMANDS_H

#include "CLI_Display.h"
#include "JsonLinesSink.h"
#include "Outcome.h"
#include "Parameters.h"
#include "RackDisplay.h"

#include <nlohmann/json.hpp>

#include <string>

struct RackRun {
    const Parameters* params = nullptr;
    std::string storeRoot;
    RackDisplay* display = nullptr;   // the modules' lines and messages (-U, -G)
    UpdaterEventSink* sink = nullptr; // everything the modules report
    JsonLinesSink* lines = nullptr;   // the event stream, or null
    CLI_Display* console = nullptr;   // listings (-D)
    bool jsonDocument = false;        // -D writes its document to standard output
};

// -U and/or -G over several modules; the exit status. failure: why the run failed (for the
// event stream's end); doneFields: what the stream's "done" adds.
int RunRackWork(const RackRun& run, Outcome& failure, nlohmann::json& doneFields);

// -D with a list: the modules named, as -D lists them, then which were not found; the exit
// status (1 when any was not found).
int RunRackDiscover(const RackRun& run);

#endif
