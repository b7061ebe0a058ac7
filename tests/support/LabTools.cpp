/*
 * Builds argument vectors for the lab's Python scripts and runs the maker through run(), which
 * stops it after kMakerMs.
 */
#include "LabTools.h"

#include "TestSupport.h"

#include <unistd.h>

namespace testsupport {

namespace {
constexpr int kMakerMs = 60000;
}

std::vector<std::string> python3()
{
    // Either form is a prefix to which callers append the script and its arguments.
    if (::access("/usr/bin/python3", X_OK) == 0) return {"/usr/bin/python3"};
    return {"/usr/bin/env", "python3"};
}

RunResult runBirdMaker(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = python3();
    argv.push_back(sourceDir() + "/lab/make_bird.py");
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, kMakerMs);
}

} // namespace testsupport
