// A fixture for runs of the real program against the lab: the USB bench (which every run
// that may look on USB needs, so that the program sees only the bench's devices) and, for
// runs that may discover over the network, a private namespace pair.
#ifndef TESTS_E2E_LABE2E_H
#define TESTS_E2E_LABE2E_H

#include "E2EHelpers.h"
#include "NetnsLab.h"
#include "UsbBench.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class LabE2E : public ::testing::Test {
protected:
    // Starts the bench with these options; false with skipWhy set when it cannot run here
    // (a failure is added when it should have).
    bool startBench(const std::vector<std::string>& options)
    {
        if (bench.start(options)) return true;
        if (bench.unavailable()) {
            skipWhy = "umockdev is not installed: " + bench.errors();
        } else {
            ADD_FAILURE() << "the USB bench did not start: " << bench.errors();
            skipWhy = "(failed above)";
        }
        return false;
    }
    // A namespace pair; null with skipWhy set when this machine cannot make one.
    testsupport::NetnsLab* makeLab()
    {
        std::string why;
        if (!testsupport::NetnsLab::available(&why)) {
            skipWhy = "private network namespaces cannot be made here: " + why;
            return nullptr;
        }
        lab = std::make_unique<testsupport::NetnsLab>();
        if (!lab->ok()) {
            skipWhy = "the namespace pair could not be made: " + lab->error();
            return nullptr;
        }
        return lab.get();
    }
    // Runs the program with the bench's environment, on the host side of the namespace pair
    // when there is one.
    testsupport::RunResult runProgram(const std::vector<std::string>& args, int timeoutMs = 60000)
    {
        const testsupport::ProcessOptions options = bench.programEnvironment();
        if (!lab) return runUpdater(args, options);
        std::vector<std::string> argv = {testsupport::sourceDir() + "/lab/netns_lab.sh", "exec",
                                         lab->name(), "host", testsupport::buildDir() + "/Updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, timeoutMs, withTestHome(options));
    }
    void TearDown() override
    {
        lab.reset();
        if (bench.pid() > 0) {
            EXPECT_EQ(bench.stop(), 0) << bench.errors();
        }
    }

    testsupport::UsbBench bench;
    std::unique_ptr<testsupport::NetnsLab> lab;
    std::string skipWhy;
};

#endif
