/*
 * Turns the results of a run over several modules into aligned plain text. Each result becomes one
 * row through the same formatter as the heading, so the columns stay in step, and a closing line
 * counts the successes.
 */
#include "RackTable.h"

#include "TextFormat.h"

#include <cstdio>

namespace {

std::string sBuild(uint32_t build)
{
    return build != 0 ? std::to_string(build) : std::string("-");
}

std::string sRow(const std::string& serial, const std::string& model, const std::string& from,
                 const std::string& to, const std::string& result, const std::string& time)
{
    char text[512];
    // The result goes last, after the time, because its reason has no fixed width. Text beyond 511
    // characters is cut, and the newline is added afterwards so that a cut row still ends its
    // line.
    std::snprintf(text, sizeof text, "%-8s  %-12s  %10s  %10s  %8s  %s", serial.c_str(),
                  model.c_str(), from.c_str(), to.c_str(), time.c_str(), result.c_str());
    return std::string(text) + "\n";
}

} // namespace

std::string RackResultText(const RackResult& result, const char* verb)
{
    if (!result.started) return "not started (interrupted)";
    if (result.outcome) return verb;
    std::string text = result.outcome.code == aErrCancel ? "interrupted" : "failed";
    if (!result.outcome.reason.empty()) text += ": " + result.outcome.reason;
    if (result.leftInLoader) text += " (left in its loader)";
    return text;
}

std::string FormatRackTable(const std::vector<RackResult>& results, const char* verb)
{
    std::string table = sRow("Serial", "Model", "From", "To", "Result", "Time");
    size_t done = 0;
    for (const RackResult& r : results) {
        char seconds[32] = "-";
        if (r.started) std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
        table += sRow(SerialNumberText(r.serialNumber), r.model.empty() ? "-" : r.model,
                      sBuild(r.fromBuild), sBuild(r.toBuild), RackResultText(r, verb), seconds);
        // Same condition under which RackResultText returns the bare verb, so the count matches
        // the rows.
        if (r.started && r.outcome) ++done;
    }
    table +=
        std::to_string(done) + " of " + std::to_string(results.size()) + " modules " + verb + "\n";
    return table;
}
