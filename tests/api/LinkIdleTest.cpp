// A Link at rest: its helper threads (the stream callback worker, the packet-log pump) sleep
// until there is work instead of looking for it, and a reset reports what the engine's
// reset found.
#include "ApiTestSupport.h"
#include "TestSupport.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace apitest;
using testsupport::TempDir;

// The voluntary context switches of each thread of this process, by thread id.
std::map<int, long> sSwitchesByThread()
{
    std::map<int, long> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        const int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        const std::string path = "/proc/self/task/" + std::string(e->d_name) + "/status";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof line, f)) {
            long n = 0;
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) out[tid] = n;
        }
        fclose(f);
    }
    closedir(dir);
    return out;
}

TEST_F(ScriptedModuleTest, AnIdleSubscribedLinkWithItsPacketLogOnSleepsUntilThereIsWork)
{
    TempDir dir;
    const auto before = sSwitchesByThread();
    ASSERT_EQ(link().registerStreamCallback(
                  4, 3, 9, 0, true, [](const aPacket*, void*) -> uint8_t { return 0; }, nullptr),
              aErrNone);
    ASSERT_EQ(link().enablePacketLog(dir.file("packets.log").c_str()), aErrNone);
    // The threads these two started: the callback worker and the log pump.
    const auto started = sSwitchesByThread();
    std::set<int> helpers;
    for (const auto& t : started)
        if (!before.count(t.first)) helpers.insert(t.first);
    ASSERT_EQ(helpers.size(), 2u);

    const auto t0 = sSwitchesByThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t1 = sSwitchesByThread();
    long wakeUps = 0;
    for (int tid : helpers)
        if (t0.count(tid) && t1.count(tid)) wakeUps += t1.at(tid) - t0.at(tid);
    // Each sleeps up to a second at a time when nothing comes: a handful at most, where
    // polling every few milliseconds would be hundreds.
    EXPECT_LE(wakeUps, 6) << "over half a second";

    EXPECT_EQ(link().disablePacketLog(), aErrNone);
}

TEST_F(ScriptedModuleTest, AResetThatCannotReachTheModuleAgainSaysSo)
{
    peer.stop();
    EXPECT_NE(link().reset(), aErrNone);
}

} // namespace
