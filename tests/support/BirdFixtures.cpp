#include "BirdFixtures.h"

#include "Process.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace testsupport {

namespace {
constexpr int MAKER_TIMEOUT_MS = 60000;
}

std::string makeBirdScript() { return sourceDir() + "/lab/make_bird.py"; }

bool makeBird(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/usr/bin/env", "python3", makeBirdScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, MAKER_TIMEOUT_MS);
    if (r.status != 0) {
        ADD_FAILURE() << "make_bird.py failed (" << r.status << "): " << r.err;
        return false;
    }
    return true;
}

bool makeBirdsFromJson(const std::string& jsonPath, const std::string& json)
{
    if (!writeFile(jsonPath, json)) {
        ADD_FAILURE() << "cannot write " << jsonPath;
        return false;
    }
    return makeBird({"--json", jsonPath});
}

} // namespace testsupport
