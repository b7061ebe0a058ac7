// Runs the program's command-line parser on a list of words, for tests of its options.
#ifndef TESTS_PARSE_COMMAND_LINE_H
#define TESTS_PARSE_COMMAND_LINE_H

#include "CaptureDisplay.h"
#include "Log.h"
#include "Parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

struct ParsedCommandLine {
    int result;
    Parameters params;
    std::string errors; // what the parser said as errors, one line each
};

// Parses "Updater" followed by words; the parser must say nothing but errors.
inline ParsedCommandLine parseCommandLine(std::vector<std::string> words)
{
    words.insert(words.begin(), "/usr/local/bin/Updater");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    CaptureDisplay display;
    ParsedCommandLine p;
    p.result = _get_params(display, static_cast<int>(argv.size()), argv.data(), &p.params);
    p.errors = display.text(1);
    EXPECT_EQ(display.text(0), "") << "parsing prints errors only";
    Log::DeactivatePackage(~0u);
    return p;
}

} // namespace testsupport

#endif
