// An update cut off in its firmware phase leaves the module running its loader, which answers
// with the loaders' shared serial number. The next -U -d SERIAL finds that loader where the
// update's journal says the module was and finishes the update from the stored file.
#include "Await.h"
#include "BirdFixtures.h"
#include "FlashImage.h"
#include "LabE2E.h"
#include "LoopbackPort.h"
#include "Process.h"
#include "StoreListing.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <vector>

using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// Cuts a firmware update short in several ways and checks that a later run of the program finishes
// it from the stored file and the journal, or refuses to. A test stores a build, starts a faulty
// module and lets the first run fail; the journal in the store and the module's state file then
// show where it stopped. The second run must start only once the loader answers again, so the
// state file is polled in between. A finished update is proved by the flash matching the stored
// file and by the journal being gone.
const char* const kSerial = "40F5849A";

class ResumeE2E : public LabE2E {
protected:
    // A stored build 555 of the module: a loader block and two firmware blocks.
    std::string storeBuild(const std::string& serial = kSerial)
    {
        // The serial number picks both the store folder and the info block, so a second call with
        // another serial gives a second module its own build 555.
        const std::string deviceDir = store.path() + "/updater/" + serial;
        std::filesystem::create_directories(deviceDir);
        const std::string json =
            R"({"output": ")" + deviceDir +
            R"(/555.bird", "blocks": [)"
            R"({"kind": "info", "build": 555, "version": "2.16.0", "serial": ")" +
            serial +
            R"(", "model": "KX-Hub-A4"},)"
            R"({"kind": "loader", "address": "0x20000000", "source": "count=300"},)"
            R"({"kind": "firmware", "address": "0x8000", "source": "marker=555:2.16.0+random=3000@5"},)"
            R"({"kind": "firmware", "address": "0x10000", "source": "random=700@6"}]})";
        // An empty string tells the caller that the file could not be made; the tests assert on it
        // before they start a bench.
        if (!testsupport::makeBirdsFromJson(dir.file(serial + ".json"), json)) return std::string();
        return deviceDir + "/555.bird";
    }
    std::vector<std::string> args(std::vector<std::string> more) const
    {
        // The update server address is one where nothing listens, so a resumed update has to come
        // from the stored file alone.
        std::vector<std::string> a = {"-i", store.path(), "-u", testsupport::closedServerURL()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Built from kSerial only. A test that updates another device has to make its own path.
    std::string journal() const { return store.path() + "/updater/" + kSerial + "/.journal"; }
    bool journalExists() const { return std::filesystem::exists(journal()); }
    std::string flash() const { return dir.file("flash.bin"); }
    std::string state() const { return dir.file("state.json"); }
    // A module whose link drops at its third flash write, the loader left running.
    bool startDroppingModule()
    {
        // False means the bench, the lab or the module could not be started; callers then skip the
        // test with skipWhy.
        if (!startBench({}) || !makeLab()) return false;
        return lab->startModule({"--load-reenumerate", "--away-ms", "300", "--flash-file", flash(),
                                 "--state-file", state(), "--fault-drop-in-firmware", "3"}) !=
               nullptr;
    }
    // The update is cut off: the module is in its loader, the journal kept with the reason.
    void cutOff()
    {
        // The test's first update. It has to fail here, since the rest of each test depends on the
        // journal and the live loader it leaves behind.
        const RunResult r = runProgram(args({"-U", "-d", kSerial, "-b", "555"}), 90000);
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(journalExists()) << r.out << r.err;
        // The newline in the search text makes the whole value match, so a longer phase name
        // starting with the same word would not pass.
        EXPECT_NE(testsupport::readFile(journal()).find("phase=firmware\n"), std::string::npos)
            << testsupport::readFile(journal());
        // The drop takes the module away for a while (300 ms in these tests). Both conditions are
        // needed: the loader must be the part running, and it must be back, or the next run would
        // look for it too early.
        EXPECT_TRUE(testsupport::awaitTrue([&] {
            return testsupport::readFile(state()).find("\"liveLoader\": true") !=
                       std::string::npos &&
                   testsupport::readFile(state()).find("\"away\": false") != std::string::npos;
        })) << testsupport::readFile(state());
    }

    // Runs the program and kills it (SIGKILL) once the module's loader has written flash.
    void killInFirmwarePhase(const std::vector<std::string>& programArgs)
    {
        std::vector<std::string> argv;
        // With a lab, the program has to run inside the lab's host namespace to reach the module,
        // so the script and its arguments go in front. Without one, argv starts with the program
        // itself.
        if (lab)
            argv = {testsupport::sourceDir() + "/lab/netns_lab.sh", "exec", lab->name(), "host"};
        argv.push_back(testsupport::buildDir() + "/Updater");
        argv.insert(argv.end(), programArgs.begin(), programArgs.end());
        auto program = testsupport::Process::start(argv, withTestHome(bench.programEnvironment()));
        ASSERT_NE(program, nullptr);
        // Killing too early would miss the firmware phase. The module must be in its loader,
        // present, and past zero writes; the comma in the search text ends the number. An empty
        // state file fails the first condition, so it keeps the wait going.
        ASSERT_TRUE(testsupport::awaitTrue(
            [&] {
                const std::string text = testsupport::readFile(state());
                return text.find("\"phase\": \"loader\"") != std::string::npos &&
                       text.find("\"write\": 0,") == std::string::npos &&
                       text.find("\"away\": false") != std::string::npos;
            },
            std::chrono::seconds(30)))
            << testsupport::readFile(state());
        // SIGKILL cannot be caught, so the program gets no chance to tidy up or write its journal
        // on the way out. Whatever the journal holds was written before this point.
        kill(program->pid(), SIGKILL);
        program->wait(10000);
    }

    TempDir dir;
    TempDir store;
};

// Checks the steps a user would take: the listing names the interrupted update, a dry run
// announces the resume but keeps the journal, and the repeated command finishes the job and
// removes it.
TEST_F(ResumeE2E, AnUpdateCutOffInTheFirmwarePhaseIsFinishedByTheSameCommand)
{
    const std::string bird = storeBuild();
    ASSERT_FALSE(bird.empty());
    if (!startDroppingModule()) GTEST_SKIP() << skipWhy;
    cutOff();

    // -D shows the loader with the interrupted update, in text and in JSON.
    const RunResult listed = runProgram(args({"-D", "-t", "TCPIP"}));
    EXPECT_NE(listed.out.find("BCDBFBEE"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("(40F5849A: update to build 555 interrupted; run -U -d 40F5849A "
                              "to finish)"),
              std::string::npos)
        << listed.out;
    const RunResult json = runProgram(args({"-D", "-t", "TCPIP", "--json"}));
    EXPECT_NE(json.out.find("\"interrupted\""), std::string::npos) << json.out;

    const RunResult dry = runProgram(args({"-U", "-d", kSerial, "-b", "555", "--dry-run"}), 90000);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("Dry run: would resume the update of 40F5849A to build 555"),
              std::string::npos)
        << dry.out << dry.err;
    // A dry run that removed the journal would leave the real run below with nothing to resume.
    EXPECT_TRUE(journalExists());

    const RunResult r = runProgram(args({"-U", "-d", kSerial, "-b", "555"}), 90000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << testsupport::readFile(state());
    EXPECT_NE(r.out.find("is in its loader at TCPIP"), std::string::npos) << r.out;
    EXPECT_EQ(readFlash(flash()), firmwareImage(bird));
    EXPECT_FALSE(journalExists());
    // Polled because the loader may still be handing over to the new firmware when the program has
    // already exited.
    EXPECT_TRUE(testsupport::awaitTrue([&] {
        return testsupport::readFile(state()).find("\"liveLoader\": false") != std::string::npos;
    }));
}

TEST_F(ResumeE2E, AStoredFileChangedSinceTheCutIsNotResumed)
{
    const std::string bird = storeBuild();
    ASSERT_FALSE(bird.empty());
    if (!startDroppingModule()) GTEST_SKIP() << skipWhy;
    cutOff();
    // One extra byte is enough to make the file differ from what the journal recorded. The
    // temporary stream closes at the end of the statement, so the byte is on disk before the
    // program runs.
    std::ofstream(bird, std::ios::app) << "x";

    const RunResult r = runProgram(args({"-U", "-d", kSerial, "-b", "555"}), 90000);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("has changed since; not resuming"), std::string::npos) << r.err;
    // The refusal keeps the journal, so the record of the interrupted update is not lost.
    EXPECT_TRUE(journalExists());
}

TEST_F(ResumeE2E, AnUpdateWhoseProgramWasKilledInTheFirmwarePhaseIsFinished)
{
    const std::string bird = storeBuild();
    ASSERT_FALSE(bird.empty());
    if (!startBench({}) || !makeLab()) GTEST_SKIP() << skipWhy;
    // No drop is scripted here. The option --fault-live-loader-on-close leaves the loader running
    // when the killed program's connection closes, which the wait for liveLoader below confirms.
    ASSERT_NE(lab->startModule({"--load-reenumerate", "--away-ms", "300", "--flash-file", flash(),
                                "--state-file", state(), "--delay-ms", "10",
                                "--fault-live-loader-on-close"}),
              nullptr);
    killInFirmwarePhase(args({"-U", "-d", kSerial, "-b", "555"}));
    EXPECT_NE(testsupport::readFile(journal()).find("phase=firmware\n"), std::string::npos);
    ASSERT_TRUE(testsupport::awaitTrue([&] {
        return testsupport::readFile(state()).find("\"liveLoader\": true") != std::string::npos;
    })) << testsupport::readFile(state());

    const RunResult r = runProgram(args({"-U", "-d", kSerial, "-b", "555"}), 90000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFlash(flash()), firmwareImage(bird));
    EXPECT_FALSE(journalExists());
    // The resumed run records the file's full path, although the command named the build with -b
    // 555.
    EXPECT_NE(testsupport::readFile(store.path() + "/updater/" + kSerial + "/.settings")
                  .find("LATEST_TRANSFER=" + bird + "\n"),
              std::string::npos);
}

// Both modules have a stored build 555. The first is cut off before the second is started, so one
// run over all of them meets an interrupted module and an ordinary one, and each flash must match
// its own file.
TEST_F(ResumeE2E, AllFinishesOnlyTheInterruptedModuleAndUpdatesTheOthersAsUsual)
{
    const std::string bird = storeBuild();
    const std::string other = storeBuild("40F5849B");
    ASSERT_FALSE(bird.empty());
    ASSERT_FALSE(other.empty());
    if (!startDroppingModule()) GTEST_SKIP() << skipWhy;
    cutOff();
    ASSERT_NE(lab->startModule({"--serial", "40F5849B", "--load-reenumerate", "--away-ms", "300",
                                "--flash-file", dir.file("other.bin")}),
              nullptr);

    const RunResult r =
        runProgram(args({"-U", "-d", "all", "-t", "TCPIP", "-b", "555", "-j", "1"}), 120000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The interrupted module counts in the plan although it answers with the loaders' serial
    // number, not its own.
    EXPECT_NE(r.out.find("Plan: 2 modules"), std::string::npos) << r.out;
    EXPECT_EQ(readFlash(flash()), firmwareImage(bird));
    EXPECT_EQ(readFlash(dir.file("other.bin")), firmwareImage(other));
    EXPECT_FALSE(journalExists());
}

TEST_F(ResumeE2E, ABusDeviceCutOffBehindItsRouterIsFinishedThroughIt)
{
    const std::string bird = storeBuild("2181F0EE");
    ASSERT_FALSE(bird.empty());
    // Away longer than the program's retries last: the update gives up.
    const std::string router = "D272031D,model=0x12,args=--address 2 "
                               "--bus-device address=6,serial=2181F0EE,model=4,build=11,"
                               "away-ms=8000,flash-file=" +
                               flash() + ",state-file=" + state() + " --fault-drop-in-firmware 3";
    if (!startBench({"--module", router})) GTEST_SKIP() << skipWhy;
    // Hides the fixture's journal(), whose path belongs to kSerial and not to this bus device.
    const std::string journal = store.path() + "/updater/2181F0EE/.journal";

    const RunResult cut =
        runProgram(args({"-U", "-d", "2181F0EE", "-r", "D272031D", "-b", "555"}), 90000);
    EXPECT_NE(cut.status, 0) << cut.out << cut.err;
    // A bus device is found again through its router and its address there, so the journal has to
    // hold both, not only a serial number.
    EXPECT_NE(testsupport::readFile(journal).find("router=D272031D\nmodule_address=6\n"),
              std::string::npos)
        << testsupport::readFile(journal);
    // The device stays away for 8000 ms, so the wait is given 20 seconds.
    ASSERT_TRUE(testsupport::awaitTrue(
        [&] {
            const std::string text = testsupport::readFile(state());
            return text.find("\"liveLoader\": true") != std::string::npos &&
                   text.find("\"away\": false") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << testsupport::readFile(state());

    const RunResult r =
        runProgram(args({"-U", "-d", "2181F0EE", "-r", "D272031D", "-b", "555"}), 90000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("is in its loader at router D272031D address 6"), std::string::npos)
        << r.out;
    EXPECT_EQ(readFlash(flash()), firmwareImage(bird));
    EXPECT_FALSE(std::filesystem::exists(journal));
}

// On USB the module's live loader arrives at the module's own port path; the next run takes
// that loader, not another one elsewhere on the bus.
TEST_F(ResumeE2E, AUsbUpdateCutOffIsFinishedThroughTheLoaderAtItsPortPathOnly)
{
    const std::string bird = storeBuild();
    ASSERT_FALSE(bird.empty());
    const std::string otherState = dir.file("other.json");
    // Two modules share the bus: the one to be cut off, and a second that runs its loader from the
    // start under the loaders' shared serial number. The serial alone cannot tell the two loaders
    // apart.
    if (!startBench({"--module",
                     std::string(kSerial) + ",model=4,args=--load-reenumerate --away-ms 300 " +
                         "--flash-file " + flash() + " --state-file " + state() +
                         " --fault-drop-in-firmware 3",
                     "--module",
                     "BCDBFBEE,model=4,args=--loader-running --state-file " + otherState}))
        GTEST_SKIP() << skipWhy;
    cutOff();
    // The recorded port path is what singles out the right loader in the next run.
    EXPECT_NE(testsupport::readFile(journal()).find("link=USB\nusb_port=1-1\n"), std::string::npos)
        << testsupport::readFile(journal());

    const RunResult r = runProgram(args({"-U", "-d", kSerial, "-b", "555"}), 90000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << testsupport::readFile(state());
    EXPECT_NE(r.out.find("is in its loader at USB port 1-1: resuming"), std::string::npos) << r.out;
    EXPECT_EQ(readFlash(flash()), firmwareImage(bird));
    EXPECT_FALSE(journalExists());
    // The second loader must have seen no prepare step. An empty state text passes too, as it
    // shows no step either.
    const std::string other = testsupport::readFile(otherState);
    EXPECT_TRUE(other.empty() || other.find("\"prepare\": 0,") != std::string::npos)
        << "the other loader was written to: " << other;
}

// A journal that names no USB port path takes any loader on USB: with two, nothing is
// resumed.
TEST_F(ResumeE2E, LoadersOnUsbAreShownWithHowToRecoverAndTwoAreNotResumed)
{
    if (!startBench({"--module", "BCDBFBEE,model=4,args=--state-file " + state(), "--device",
                     "pid=0x0004,serial=BCDBFBEE"}))
        GTEST_SKIP() << skipWhy;
    // Run before a journal exists, so the listing can only give the general recovery hint. The
    // same listing after the journal is written names the interrupted update instead.
    const RunResult bare = runProgram(args({"-D", "-t", "USB"}));
    EXPECT_NE(bare.out.find("(a module in its loader; to recover it, run -U -d BCDBFBEE -f FILE "
                            "-OVERRIDE"),
              std::string::npos)
        << bare.out;

    // Also makes the device's folder, which the stream below needs because it does not create
    // folders.
    const std::string bird = storeBuild();
    ASSERT_FALSE(bird.empty());
    // Written by hand without a usb_port line, so both loaders on USB fit it. The expected error
    // is about the two loaders, not about the sha256 value, which is no digest of the file.
    std::ofstream(journal()) << "serial=40F5849A\nmodel=KX-Hub-A4\nfile=" << bird
                             << "\nsha256=0\nbuild=555\nphase=firmware\nlink=USB\n";
    const RunResult listed = runProgram(args({"-D", "-t", "USB"}));
    EXPECT_NE(listed.out.find("(40F5849A: update to build 555 interrupted; run -U -d 40F5849A to "
                              "finish)"),
              std::string::npos)
        << listed.out;

    const RunResult r = runProgram(args({"-U", "-d", kSerial}), 90000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("2 loaders answer at USB where its update stopped ("), std::string::npos)
        << r.err;
    // Both candidates must be named, in whatever order the program found them.
    for (const char* port : {"USB port 1-1", "USB port 1-2"})
        EXPECT_NE(r.err.find(port), std::string::npos) << port << "\n" << r.err;
    EXPECT_EQ(testsupport::readFile(state()).find("\"init\": 1"), std::string::npos);
    EXPECT_TRUE(journalExists());
}

} // namespace
