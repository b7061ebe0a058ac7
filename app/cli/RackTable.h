// The summary of a run over several modules: one row per module (serial number, model, the
// build it ran, the build it was to get, the result with the failure's reason, the time),
// then the last line "N of M modules updated" (the verb is the run's: "downloaded" for -G
// alone).
#ifndef UPDATER_RACK_TABLE_H
#define UPDATER_RACK_TABLE_H

#include "RackRunner.h"

#include <string>
#include <vector>

// The result column of one module: "updated", "failed: REASON", "not started" ...
std::string RackResultText(const RackResult& result, const char* verb);

// The whole table, every line ending in a newline.
std::string FormatRackTable(const std::vector<RackResult>& results, const char* verb);

#endif
