// Small helpers shared by the end-to-end tests: running the program and reading its output.
#ifndef TESTS_E2E_HELPERS_H
#define TESTS_E2E_HELPERS_H

#include "Process.h"
#include "TestSupport.h"

#include <string>
#include <vector>

// Runs build/Updater with the arguments (bounded; killed after a minute).
inline testsupport::RunResult runUpdater(const std::vector<std::string>& args,
                                         const testsupport::ProcessOptions& options = {})
{
    std::vector<std::string> argv = {testsupport::buildDir() + "/Updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, 60000, options);
}

// Standard output split into lines, the version line that every run prints first removed.
inline std::vector<std::string> outputLines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    if (!lines.empty() && lines[0].rfind("Updater (Version: ", 0) == 0) lines.erase(lines.begin());
    return lines;
}

#endif
