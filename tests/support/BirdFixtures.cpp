/*
 * Runs the firmware-file maker and turns an unwritable description or a non-zero exit into a
 * non-fatal test failure and a false result, so a test that needs the file must check it.
 */
#include "BirdFixtures.h"

#include "LabTools.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace testsupport {

bool makeBird(const std::vector<std::string>& args)
{
    RunResult r = runBirdMaker(args);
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
