// Small helpers shared by the end-to-end tests: running the program and reading its output.
#ifndef TESTS_E2E_HELPERS_H
#define TESTS_E2E_HELPERS_H

#include "Process.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Whether the program, run with these words, may look for modules over the network: a
// discovery other than -t USB (without -t it looks on USB and then over TCP/IP; with -r it
// looks for the router over TCP/IP too), or an update (which falls back to TCP/IP when USB
// has no such module). Recovery (-t RECOVER) stays on USB and serial ports.
inline bool discoversOverNetwork(const std::vector<std::string>& args)
{
    bool discover = false, update = false, routed = false;
    std::string transport;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        const std::string name = word.substr(0, word.find('='));
        const bool inlineValue = name.size() < word.size();
        const std::string value =
            inlineValue ? word.substr(name.size() + 1) : (i + 1 < args.size() ? args[i + 1] : "");
        if (name == "-D") discover = true;
        if (name == "-U") update = true;
        if (name == "-r") routed = true;
        if (name == "-t") transport = value;
    }
    const bool usbOnly = transport.rfind("USB", 0) == 0 || transport.rfind("RECOVER", 0) == 0;
    return (discover && (routed || !usbOnly)) || (update && transport.rfind("RECOVER", 0) != 0);
}

// True when this process's network namespace is private: every interface that is up is
// loopback or carries only lab addresses (198.18.0.0/15). The machine's own namespace has an
// outside interface, so a run there is never taken for private.
inline bool inPrivateNetwork()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::map<std::string, int> state; // up interface -> 1 lab addresses only, 0 anything else
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        int& seen = state.emplace(a->ifa_name, -1).first->second; // -1: no IPv4 address yet
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t address =
            ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        const bool lab = (address & 0xFFFE0000u) == 0xC6120000u; // 198.18.0.0/15
        seen = (lab && seen != 0) ? 1 : 0;
    }
    freeifaddrs(list);
    for (const auto& entry : state)
        if (entry.second != 1) return false;
    return true;
}

// The name of the running test, for messages.
inline std::string currentTestName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "(no test)";
}

// The options with HOME set to a folder of this test program's own unless the caller set
// one: a run without -i keeps its store away from the real home directory.
inline testsupport::ProcessOptions withTestHome(testsupport::ProcessOptions options)
{
    static testsupport::TempDir home;
    options.env.emplace("HOME", home.path());
    return options;
}

// Runs build/Updater with the arguments (bounded; killed after a minute). A run that may
// discover over the network is refused, as a failure of the calling test, unless this
// process is in a private network namespace: nothing a test starts may send discovery out
// of the machine's own interfaces.
inline testsupport::RunResult runUpdater(const std::vector<std::string>& args,
                                         const testsupport::ProcessOptions& options = {})
{
    if (discoversOverNetwork(args) && !inPrivateNetwork()) {
        ADD_FAILURE() << currentTestName()
                      << " runs a discover command outside a private network namespace; run "
                         "it in a namespace of its own or in the lab's pair (bash "
                         "scripts/test runs every test stage isolated when it runs as root)";
        return {};
    }
    std::vector<std::string> argv = {testsupport::buildDir() + "/Updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, 60000, withTestHome(options));
}

// Whether runUpdaterInPrivateNetwork can work here (it needs root); else *why says why.
inline bool privateNetworkAvailable(std::string* why)
{
    if (geteuid() == 0) return true;
    if (why) *why = "making a network namespace needs root";
    return false;
}

// Runs build/Updater in a network namespace of its own with only loopback up, so that any
// discovery it does stays on this host.
inline testsupport::RunResult runUpdaterInPrivateNetwork(const std::vector<std::string>& args)
{
    const std::string script =
        "PATH=\"$PATH:/usr/sbin:/sbin\" ip link set lo up && exec \"$0\" \"$@\"";
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "-n", "/bin/sh", "-c", script, testsupport::buildDir() + "/Updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, 60000, withTestHome({}));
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
