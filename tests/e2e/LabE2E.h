// A fixture for runs of the real program against the lab: the USB bench (which every run
// that may look on USB needs, so that the program sees only the bench's devices) and, for
// runs that may discover over the network, a private namespace pair.
#ifndef TESTS_E2E_LABE2E_H
#define TESTS_E2E_LABE2E_H

#include "E2EHelpers.h"
#include "LabSkip.h"
#include "NetnsLab.h"
#include "UsbBench.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class LabE2E : public ::testing::Test {
protected:
    // Starts the bench with these options; false with skipWhy set when it cannot run here
    // (a failure is added when it should have, or when the lab is required).
    bool startBench(const std::vector<std::string>& options)
    {
        if (bench.start(options)) return true;
        if (bench.unavailable()) {
            skipWhy = "umockdev is not installed: " + bench.errors();
            if (testsupport::labRequired()) ADD_FAILURE() << "the lab must run here: " << skipWhy;
        } else {
            ADD_FAILURE() << "the USB bench did not start: " << bench.errors();
            skipWhy = "(failed above)";
        }
        return false;
    }
    // A namespace pair; null with skipWhy set when this machine cannot make one (a failure
    // when the lab is required).
    testsupport::NetnsLab* makeLab()
    {
        std::string why;
        if (!testsupport::NetnsLab::available(&why)) {
            skipWhy = "private network namespaces cannot be made here: " + why;
            if (testsupport::labRequired()) ADD_FAILURE() << "the lab must run here: " << skipWhy;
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
    // Makes the bench's testbed usable by an unprivileged user the way a bus without the
    // family's udev rules is: sysfs and the emulation's sockets reachable, the device nodes
    // of the devices named in openToAll readable and writable by everyone, every other
    // node root's only (0600). The kernel's own access check then refuses the others. False
    // with skipWhy set when this process is not root (it cannot change users) or a
    // permission could not be set.
    bool shareBenchWithUnprivilegedUser(const std::vector<std::string>& openToAll)
    {
        namespace fs = std::filesystem;
        if (geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
            skipWhy = std::string("running the program as another user needs root and ") + kSetpriv;
            return false;
        }
        const fs::path testbed = bench.umockdevDir();
        std::error_code ec;
        // The program makes its event socket in the testbed, replacing one a run before it left.
        fs::permissions(testbed.parent_path(), fs::perms(0755), ec);
        if (!ec) fs::permissions(testbed, fs::perms(0777), ec);
        for (auto it = fs::recursive_directory_iterator(testbed / "ioctl", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms(0777), ec);
        for (const testsupport::BenchDevice& d : bench.devices()) {
            if (ec || d.bus == 0) continue;
            char node[32];
            std::snprintf(node, sizeof node, "dev/bus/usb/%03d/%03d", d.bus, d.address);
            const bool open =
                std::find(openToAll.begin(), openToAll.end(), d.name) != openToAll.end();
            fs::permissions(testbed / node, fs::perms(open ? 0666 : 0600), ec);
        }
        if (!ec && ::chown(unprivilegedHome.path().c_str(), kNobody, kNobody) != 0)
            ec = std::error_code(errno, std::generic_category());
        if (ec) {
            ADD_FAILURE() << "the testbed could not be shared: " << ec.message();
            skipWhy = "(failed above)";
            return false;
        }
        return true;
    }
    // Runs the program as the unprivileged user (uid and gid 65534, no groups) with the
    // bench's environment and a home of that user's.
    testsupport::RunResult runProgramUnprivileged(const std::vector<std::string>& args)
    {
        testsupport::ProcessOptions options = bench.programEnvironment();
        options.env["HOME"] = unprivilegedHome.path();
        std::vector<std::string> argv = {kSetpriv, "--reuid=65534", "--regid=65534",
                                         "--clear-groups", testsupport::buildDir() + "/Updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 60000, options);
    }
    void TearDown() override
    {
        lab.reset();
        if (bench.pid() > 0) {
            EXPECT_EQ(bench.stop(), 0) << bench.errors();
        }
    }

    static constexpr uid_t kNobody = 65534;
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";

    testsupport::UsbBench bench;
    std::unique_ptr<testsupport::NetnsLab> lab;
    std::string skipWhy;
    testsupport::TempDir unprivilegedHome;
};

#endif
