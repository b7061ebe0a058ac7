// The pieces of a run over several modules: the -d and -j forms, the plan (router groups,
// "all", the generic-file rule), the runner's bounds, the display and the result table.
#include "BirdFixtures.h"
#include "CaptureDisplay.h"
#include "ParseCommandLine.h"
#include "Interrupt.h"
#include "LoaderSerialNumber.h"
#include "Log.h"
#include "MemoryFile.h"
#include "Parameters.h"
#include "RackDisplay.h"
#include "RackPlan.h"
#include "RackRunner.h"
#include "RackTable.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using testsupport::CaptureDisplay;
using testsupport::MemoryFile;
using testsupport::parseCommandLine;
using testsupport::ParsedCommandLine;

namespace {

TEST(RackOptions, ListsAllAndJobsAreReadOrRefusedWithAReason)
{
    // One command line and what the parser must make of it. Serial numbers are hex with or without
    // 0x, and lists and repeated -d options add up in order with duplicates dropped: "1,2" and
    // "0x3,1" give 1, 2, 3.
    struct Case {
        std::vector<std::string> words;
        // For a refused line these are the values read before the refusal: "1,zz" still leaves 1
        // here and in single.
        std::vector<uint32_t> serials;
        // "all" is kept apart from the list, so "-d all -d 7" sets both.
        bool all;
        uint32_t single; // deviceSerialNumber: the module when exactly one is named
        // 0 means that -j was not given, which is why "-j 0" itself has to be refused.
        uint32_t jobs;
        std::string error; // empty when accepted
    } cases[] = {
        {{"-U", "-d", "40F5849A"}, {0x40F5849A}, false, 0x40F5849A, 0, ""},
        {{"-U", "-d", "1,2", "-d", "0x3,1"}, {1, 2, 3}, false, 0, 0, ""},
        {{"-U", "-d", "5", "-d", "5"}, {5}, false, 5, 0, ""},
        {{"-U", "-d", "all", "-j", "3"}, {}, true, 0, 3, ""},
        {{"-G", "-U", "-d", "all", "-d", "7"}, {7}, true, 0, 0, ""},
        {{"-D", "-d", "1,2", "-j", "64"}, {1, 2}, false, 0, 64, ""},
        {{"-U", "-d", "1,,2"},
         {1, 2},
         false,
         0,
         0,
         "Invalid serial number obtained from argument []\n"},
        {{"-U", "-d", "1,zz"},
         {1},
         false,
         1,
         0,
         "Invalid serial number obtained from argument [zz]\n"},
        {{"-U", "-d", "1,2", "-j", "0"},
         {1, 2},
         false,
         0,
         0,
         "Option -j needs a number from 1 to 64, not [0]\n"},
        {{"-U", "-d", "1,2", "-j", "65"},
         {1, 2},
         false,
         0,
         0,
         "Option -j needs a number from 1 to 64, not [65]\n"},
        {{"-U", "-d", "1,2", "-j", "2x"},
         {1, 2},
         false,
         0,
         0,
         "Option -j needs a number from 1 to 64, not [2x]\n"},
        {{"-U", "-j"}, {}, false, 0, 0, "Option -j needs a number from 1 to 64\n"},
        {{"-B", "-d", "1,2"},
         {1, 2},
         false,
         0,
         0,
         "Option -d names several modules: only -U, -G and -D work on several\n"},
        {{"-L", "-d", "all"},
         {},
         true,
         0,
         0,
         "Option -d names several modules: only -U, -G and -D work on several\n"},
        {{"-U", "-t", "RECOVER", "-d", "1,2"},
         {1, 2},
         false,
         0,
         0,
         "Option -d names several modules: recovery works on one\n"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& w : c.words) joined += w + " ";
        // Names the command line in each failure message, since the checks below are the same for
        // all cases.
        SCOPED_TRACE(joined);
        const ParsedCommandLine p = parseCommandLine(c.words);
        EXPECT_EQ(p.result, c.error.empty() ? 0 : 1);
        EXPECT_EQ(p.errors, c.error);
        EXPECT_EQ(p.params.deviceSerialNumbers, c.serials);
        EXPECT_EQ(p.params.allDevices, c.all);
        EXPECT_EQ(p.params.deviceSerialNumber, c.single);
        EXPECT_EQ(p.params.jobs, c.jobs);
    }
}

// Unlike testDevice, this sets modelName directly. The address is the module's place on a router's
// bus and stays 0 for a device found directly.
DeviceInfo sDevice(uint32_t serial, const char* model, uint8_t address = 0)
{
    DeviceInfo d;
    d.spec.serial_num = serial;
    d.spec.module = address;
    d.modelName = model;
    return d;
}

// A plan as "SERIAL/ROUTER/ADDRESS/GROUP/MODEL" words, for comparing in one line.
std::vector<std::string> sWords(const RackPlan& plan)
{
    // The serial numbers and the group are in hex and the bus address in decimal, so
    // "B2/D0/8/D0/Relay" is module B2 behind router D0 at address 8, in group D0.
    std::vector<std::string> words;
    char text[96];
    for (const RackModule& m : plan.modules) {
        std::snprintf(text, sizeof text, "%X/%X/%u/%X/%s", m.serialNumber, m.routerSerialNumber,
                      unsigned(m.busAddress), m.group, m.model.c_str());
        words.push_back(text);
    }
    return words;
}

// A module found directly forms a group of its own, under its own serial number. Modules behind
// the router and the router itself share the router's number as their group, which keeps RunRack
// from working on them at the same time.
TEST(RackPlan, GroupsModulesBehindTheRouterAndPutsTheRouterLast)
{
    // Devices found directly, the router among them; bus holds those reached through it.
    const std::vector<DeviceInfo> found = {sDevice(0xA, "Hub"), sDevice(0xD0, "Router")};
    const std::vector<DeviceInfo> bus = {sDevice(0xB1, "Relay", 6), sDevice(0xB2, "Relay", 8)};
    struct Case {
        const char* name;
        // Order matters: in the last case D0 is named first but planned last, after the modules
        // behind it, while the others keep the order given. 0xC in the first case was not found,
        // yet it is planned with an empty model, so naming a module is enough.
        std::vector<uint32_t> named;
        bool all;
        // 0 plans the direct devices. Together with "all", a router plans only the modules on its
        // bus: neither the hub nor the router itself is in that plan.
        uint32_t router;
        std::vector<std::string> plan;
    } cases[] = {
        {"named, direct", {0xA, 0xC}, false, 0, {"A/0/0/A/Hub", "C/0/0/C/"}},
        {"all, direct", {}, true, 0, {"A/0/0/A/Hub", "D0/0/0/D0/Router"}},
        {"all, a router's bus", {}, true, 0xD0, {"B1/D0/6/D0/Relay", "B2/D0/8/D0/Relay"}},
        {"named: on the bus, direct and the router itself",
         {0xD0, 0xB2, 0xA, 0xB1},
         false,
         0xD0,
         {"B2/D0/8/D0/Relay", "A/0/0/A/Hub", "B1/D0/6/D0/Relay", "D0/0/0/D0/Router"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sWords(MakeRackPlan(c.named, c.all, c.router, found, bus)), c.plan);
    }
}

TEST(RackPlan, AllLeavesOutModulesAnsweringAsTheirLoaderAndRepeats)
{
    // Both serial numbers appear twice: the hub must be planned once and the loader number
    // reported once.
    const std::vector<DeviceInfo> found = {sDevice(0xA, "Hub"), sDevice(kLoaderSerialNumber, ""),
                                           sDevice(0xA, "Hub"), sDevice(kLoaderSerialNumber, "")};
    const RackPlan plan = MakeRackPlan({}, true, 0, found, {});
    EXPECT_EQ(sWords(plan), std::vector<std::string>({"A/0/0/A/Hub"}));
    // The loader's number is shared by whatever module is in its loader, so "all" cannot tell
    // which one it is. It is reported, not dropped silently.
    EXPECT_EQ(plan.leftOut, std::vector<uint32_t>({kLoaderSerialNumber}));
    // Named, it is worked on like any other.
    EXPECT_EQ(MakeRackPlan({kLoaderSerialNumber}, false, 0, found, {}).modules.size(), 1u);
}

TEST(RackPlan, OnlyAGenericFileCanGoToSeveralModules)
{
    testsupport::TempDir dir;
    const std::string blocks =
        R"("blocks": [{"kind": "info", "build": 7, "version": "1.0.0", "serial": "SERIAL", )"
        R"("model": "KX-Hub-A4"}, {"kind": "firmware", "address": "0x8000", )"
        R"("source": "random=600@1"}])";
    // Works on a copy, so the template can be filled in twice. The search is case-sensitive and
    // passes over the key "serial" to reach the placeholder, whose six characters are replaced.
    auto with = [&](const std::string& serial) {
        std::string b = blocks;
        b.replace(b.find("SERIAL"), 6, serial);
        return b;
    };
    // Builds two files from one JSON array: one made for module 40F5849A, and one with serial
    // number 0 and a "generic" entry.
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("f.json"), "[{\"output\": \"" + dir.file("one.bird") + "\", " + with("40F5849A") +
                                "}, {\"output\": \"" + dir.file("generic.bird") + "\", " +
                                with("00000000") +
                                R"(, "generic": {"serial_address": "0x8100", )"
                                R"("descriptor_address": "0x8200"}}])"));
    // The function returns the reason for a refusal, and an empty text when the file may be used.
    EXPECT_EQ(GenericFileRefusal(dir.file("one.bird")),
              "Firmware file " + dir.file("one.bird") +
                  " is made for module 40F5849A: with several modules only a generic file (the "
                  "serial number written in for each module) can be given with -f");
    EXPECT_EQ(GenericFileRefusal(dir.file("generic.bird")), "");
    EXPECT_EQ(GenericFileRefusal(""), "") << "no file: each module's build is chosen";
    EXPECT_EQ(GenericFileRefusal(dir.file("missing.bird")), "")
        << "each module's update says why it cannot be read";
}

TEST(RackPlan, JobsDefaultToEveryModuleUpToEight)
{
    // 0 asks for the default, the number of modules but no more than eight: 3 gives 3 and 20 gives
    // 8. A number asked for may pass eight but not the module count, so 16 for 4 modules gives 4.
    // Without modules the result is still 1, never 0.
    const struct {
        unsigned asked;
        size_t modules;
        unsigned jobs;
    } cases[] = {{0, 3, 3}, {0, 20, 8}, {2, 20, 2}, {16, 4, 4}, {0, 0, 1}};
    for (const auto& c : cases) EXPECT_EQ(RackJobs(c.asked, c.modules), c.jobs) << c.modules;
}

// Each pair is a serial number and a group; the other fields keep their defaults.
std::vector<RackModule> sModules(const std::vector<std::pair<uint32_t, uint32_t>>& serialAndGroup)
{
    std::vector<RackModule> modules;
    for (const auto& sg : serialAndGroup) {
        RackModule m;
        m.serialNumber = sg.first;
        m.group = sg.second;
        modules.push_back(m);
    }
    return modules;
}

// Work that records how many modules run at once, overall and per group. Each of the first
// `together` modules waits (bounded) until that many have started, so that as many as may
// run at once do.
struct Recorder {
    explicit Recorder(int together) : together(together) {}
    // The concurrency the test expects to see. Too high a value makes each waiting module sit out
    // its full time limit.
    const int together;
    std::mutex lock;
    std::condition_variable changed;
    // running falls again as modules finish, while most and started only grow.
    int running = 0, most = 0, started = 0;
    std::map<uint32_t, int> inGroup;
    bool groupOverlap = false;
    std::vector<uint32_t> order;

    RackResult work(const RackModule& m)
    {
        // The lock guards all counters and is held throughout, except while wait_for sleeps.
        std::unique_lock<std::mutex> g(lock);
        most = std::max(most, ++running);
        if (++inGroup[m.group] > 1) groupOverlap = true;
        order.push_back(m.serialNumber);
        ++started;
        changed.notify_all();
        // Waiting releases the lock, which lets other threads enter and be counted; without it no
        // two modules would ever overlap. started never falls, so modules after the first batch
        // pass straight through. If the runner starts too few, the wait runs out after five
        // seconds and most stays low, so the test fails instead of hanging.
        changed.wait_for(g, std::chrono::seconds(5), [&] { return started >= together; });
        --running;
        --inGroup[m.group];
        RackResult r;
        // One failure in the middle shows that the remaining modules still run and that the
        // outcome reaches the right result.
        if (m.serialNumber == 3) r.outcome = Outcome::failed(aErrTimeout, "no answer");
        return r;
    }
};

TEST(RackRunner, RunsUpToJobsAtOnceAndAGroupsModulesOneAfterAnother)
{
    // Modules 2, 3 and 5 share group 9. With three jobs, three can only run at once if a worker
    // passes over 3 while 2 is busy and takes a module of another group.
    const std::vector<RackModule> modules =
        sModules({{1, 1}, {2, 9}, {3, 9}, {4, 4}, {5, 9}, {6, 6}});
    const struct {
        unsigned jobs;
        int most;
    } cases[] = {{1, 1}, {3, 3}, {6, 4}}; // group 9 holds three modules: at most 4 at once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobs);
        Recorder recorder(c.most);
        const std::vector<RackResult> results =
            RunRack(modules, c.jobs, [&](const RackModule& m) { return recorder.work(m); });
        EXPECT_EQ(recorder.most, c.most);
        EXPECT_FALSE(recorder.groupOverlap);
        ASSERT_EQ(results.size(), modules.size());
        for (size_t i = 0; i < results.size(); ++i) {
            // Results come back in the order of the modules, whichever finishes first.
            EXPECT_EQ(results[i].serialNumber, modules[i].serialNumber);
            EXPECT_TRUE(results[i].started);
            EXPECT_EQ(bool(results[i].outcome), modules[i].serialNumber != 3) << i;
        }
        // With a single job the plan's order is the order of work, which is what keeps a router
        // behind its modules.
        if (c.jobs == 1) {
            EXPECT_EQ(recorder.order, std::vector<uint32_t>({1, 2, 3, 4, 5, 6}));
        }
    }
}

TEST(RackRunner, AnInterruptionStartsNoFurtherModule)
{
    // Each module has its own group, so only the interruption can hold back the second and third.
    const std::vector<RackModule> modules = sModules({{1, 1}, {2, 2}, {3, 3}});
    const std::vector<RackResult> results = RunRack(modules, 1, [](const RackModule& m) {
        // The request arrives while module 1 is being worked on; that module still finishes and
        // counts as started.
        if (m.serialNumber == 1) RequestInterrupt();
        return RackResult();
    });
    // The request outlives RunRack, so it is withdrawn here, before the ASSERT below could leave
    // the test and pass it on to later tests.
    ClearInterrupt();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].started);
    EXPECT_FALSE(results[1].started);
    EXPECT_FALSE(results[2].started);
    // A module that was never started carries the cancel code, so its result does not read as a
    // success.
    EXPECT_EQ(results[2].outcome.code, aErrCancel);
}

TEST(RackTable, RowsSayEachResultWithItsReasonAndTheLastLineCounts)
{
    RackResult updated;
    updated.serialNumber = 0x40F5849A;
    updated.model = "KX-Hub-A4";
    updated.fromBuild = 500;
    updated.toBuild = 777;
    updated.started = true;
    updated.seconds = 3.04;
    // Copied from the good row, so only the fields set below differ: the empty model prints as "-"
    // and the loader note follows the reason.
    RackResult failed = updated;
    failed.serialNumber = 0x2181F0EE;
    failed.model = "";
    failed.outcome = Outcome::failed(aErrTimeout, "The firmware transfer failed");
    failed.leftInLoader = true;
    // Left at its defaults, it has not started, and its missing values print as dashes.
    RackResult waiting;
    waiting.serialNumber = 0x12;
    EXPECT_EQ(
        FormatRackTable({updated, failed, waiting}, "updated"),
        "Serial    Model               From          To      Time  Result\n"
        "40F5849A  KX-Hub-A4            500         777     3.0 s  updated\n"
        "2181F0EE  -                    500         777     3.0 s  failed: The firmware transfer "
        "failed (left in its loader)\n"
        "00000012  -                      -           -         -  not started (interrupted)\n"
        "1 of 3 modules updated\n");
    // A started module that ended with the cancel code reads "interrupted" instead of "failed",
    // followed by its reason.
    RackResult interrupted = updated;
    interrupted.outcome = Outcome::failed(aErrCancel, "interrupted between blocks");
    EXPECT_EQ(RackResultText(interrupted, "updated"), "interrupted: interrupted between blocks");
    // 134 skips the header of 65 characters and the row of 69, line feeds included, leaving the
    // count. The verb is the caller's and appears in the row as well, so another word changes this
    // offset.
    EXPECT_EQ(FormatRackTable({updated}, "downloaded").substr(134), "1 of 1 modules downloaded\n");
}

UpdaterEvent sEvent(UpdaterEvent::Kind kind, uint32_t serial)
{
    UpdaterEvent e;
    e.kind = kind;
    e.device.serialNumber = serial;
    return e;
}

TEST(RackDisplay, OffATerminalMessagesNameTheirModuleAndNothingIsRedrawn)
{
    MemoryFile out, err;
    // false says that the output is not a terminal.
    RackDisplay display(out.stream(), err.stream(), false);
    display.setModules({0x40F5849A});
    UpdaterEvent info = sEvent(UpdaterEvent::Kind::Message, 0x40F5849A);
    info.text = "Update time: 1.0 sec";
    UpdaterEvent error = sEvent(UpdaterEvent::Kind::Message, 0x40F5849A);
    error.level = kLevelError;
    error.text = "Firmware update failed";
    UpdaterEvent progress = sEvent(UpdaterEvent::Kind::Progress, 0x40F5849A);
    progress.bytesDone = 5;
    progress.bytesTotal = 10;
    display.onEvent(info);
    display.onEvent(error);
    // Neither this progress nor the module's end below writes anything here, which the exact texts
    // at the end prove.
    display.onEvent(progress);
    display.write(kLevelInfo, "Plan: 1 module");
    display.moduleEnded(0x40F5849A, "updated");
    display.finish();
    // Information goes to the first stream and errors to the second. Only text that comes from a
    // module gets the serial number in front; the plan line has none.
    EXPECT_EQ(out.text(), "40F5849A: Update time: 1.0 sec\nPlan: 1 module\n");
    EXPECT_EQ(err.text(), "40F5849A: Firmware update failed\n");
}

TEST(RackDisplay, OnATerminalEachModulesLineIsRedrawnBelowTheMessages)
{
    MemoryFile out, err;
    RackDisplay display(out.stream(), err.stream(), true);
    display.setModules({0xA, 0xB});
    // The lines appear as soon as the modules are set, because later redraws move the cursor up by
    // their number.
    EXPECT_EQ(out.text(), "0000000A  waiting\n0000000B  waiting\n");
    UpdaterEvent phase = sEvent(UpdaterEvent::Kind::PhaseStarted, 0xB);
    phase.phase = "firmware";
    display.onEvent(phase);
    UpdaterEvent message = sEvent(UpdaterEvent::Kind::Message, 0xB);
    message.text = "Transferring firmware block 1 of 2";
    // Remembers the length so far, so that only what the message causes is compared.
    const size_t before = out.text().size();
    display.onEvent(message);
    // Up two lines, clear, the message, then both lines again.
    EXPECT_EQ(out.text().substr(before), "\033[2A\r\033[J0000000B: Transferring firmware block 1 "
                                         "of 2\n0000000A  waiting\n0000000B  firmware\n");
    display.moduleEnded(0xA, "failed: no answer");
    display.finish();
    const std::string all = out.text();
    // 47 is the length of the two final lines: 28 characters for A and 19 for B, line feeds
    // included.
    EXPECT_EQ(all.substr(all.size() - 47), "0000000A  failed: no answer\n0000000B  firmware\n");
    EXPECT_EQ(err.text(), "");
}

TEST(RackDisplay, ATransfersLineHasItsBarPercentAndRate)
{
    RackDisplay::ModuleLine line;
    line.serialNumber = 0x40F5849A;
    line.state = "firmware";
    line.transferring = true;
    line.bytesDone = 512;
    line.bytesTotal = 1024;
    // Bytes of blocks already sent in this phase. They count for the rate but not for the
    // percentage: 512 of 1024 is 50 %, while 1536 + 512 bytes in 2 seconds make 1.0 KiB/s.
    line.earlierBlocks = 1536;
    // A fixed start, with the current time passed in as an argument, keeps the rate independent of
    // the real clock.
    line.phaseStarted = std::chrono::steady_clock::time_point();
    const auto twoSeconds = line.phaseStarted + std::chrono::seconds(2);
    EXPECT_EQ(RackDisplay::formatLine(line, twoSeconds),
              "40F5849A  firmware             [===============>               ]  50 %      1.0 "
              "KiB/s");
}

} // namespace
