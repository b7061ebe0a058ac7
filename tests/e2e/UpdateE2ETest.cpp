// The update command (-U) of the real program against virtual modules that play the device
// side of the upgrade protocol: on the USB bench (the loader re-enumerates), over TCP/IP in
// a private namespace pair, behind a router, from every source of the firmware file, and
// with the device's faults. After every success the module's flash equals the file's
// firmware blocks byte for byte; after every failure no transfer is recorded.
#include "Await.h"
#include "BirdFixtures.h"
#include "FlashImage.h"
#include "LabE2E.h"
#include "LoopbackPort.h"
#include "StoreListing.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// Runs real updates against virtual modules and judges them by what is left behind: the module's
// flash and state files, and the store's .settings and .history. A test makes its firmware files
// first, then starts the bench, runs the program and compares. The flash and state files lie in
// one temporary folder and the store in another, so the program's own writes can be told from the
// module's. A bench that cannot start skips the test, while a fixture file that cannot be made
// fails it.
const char* const kSerial = "40F5849A";
// The same serial as a number, for the comparison that expects it written into a generic image.
const uint32_t kSerialNumber = 0x40F5849A;

// One firmware file of the lab's maker as JSON: an info block (unless model is empty), a
// loader block and two firmware blocks, the first starting with the module's marker.
std::string birdJson(const std::string& output, const std::string& serial, const std::string& model,
                     const std::string& extraBlocks = "", const std::string& extraKeys = "")
{
    // Both extras are pasted in as they stand, so a non-empty one has to begin with its own comma:
    // extraKeys follows the output path, extraBlocks the last firmware block.
    std::string json = R"({"output": ")" + output + "\"" + extraKeys + R"(, "blocks": [)";
    if (!model.empty())
        json += R"({"kind": "info", "build": 777, "version": "2.16.0", "serial": ")" + serial +
                R"(", "model": ")" + model + R"("},)";
    // The marker takes 24 bytes in front of the 3000 random ones, so the first firmware block
    // holds 3024 bytes of data and the second 700. Tests that count bytes or pieces depend on
    // these sizes.
    json +=
        R"({"kind": "loader", "address": "0x20000000", "source": "count=300"},)"
        R"({"kind": "firmware", "address": "0x8000", "source": "marker=777:2.16.0+random=3000@5"},)"
        R"({"kind": "firmware", "address": "0x10000", "source": "random=700@6"})" +
        extraBlocks + "]}";
    return json;
}

// A counter of the module's state file (-1 when the file or the key is missing).
long stateCount(const std::string& path, const std::string& key)
{
    // The -1 keeps "nothing was sent" checks honest: they compare with 0, so a module that never
    // wrote its state file fails them instead of passing by accident.
    const auto state = testsupport::readUpgradeState(path);
    const auto it = state.find(key);
    return it == state.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
}

// The store's directory of a device, made.
std::string makeDeviceDir(const std::string& store, const std::string& serial)
{
    // A folder that exists already is no error, so a test may call this before or after something
    // else has made it.
    const std::string dir = store + "/updater/" + serial;
    std::filesystem::create_directories(dir);
    return dir;
}

// Adds the files of one module under test to the lab fixture. Tests with several modules or
// another serial number build their own paths from dir and store.
class UpdateE2E : public LabE2E {
protected:
    // The program's arguments for an update of serial from file, with the store and an
    // update server where nothing listens (the network is never asked for it).
    std::vector<std::string> updateArgs(const std::string& serial, std::vector<std::string> more)
    {
        // The caller's words come last, after the store and the server. Tests that need a live
        // update server write out the whole command instead of using this.
        std::vector<std::string> args = {
            "-U", "-d", serial, "-i", store.path(), "-u", testsupport::closedServerURL()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string settings(const std::string& serial) const
    {
        // Read afresh at each call, so a check after a run sees what that run recorded.
        return testsupport::readFile(store.path() + "/updater/" + serial + "/.settings");
    }
    // Module options for the flash and state files of this test.
    std::string fileOptions() const
    {
        // Has to come last or be followed by a space where it is joined into a module's args, as
        // it brings no space of its own.
        return "--flash-file " + flash() + " --state-file " + state();
    }
    std::string flash() const { return dir.file("flash.bin"); }
    std::string state() const { return dir.file("state.json"); }
    std::string firmware() const { return dir.file("fw.bird"); }

    // Kept apart from the store, so that files written by the module never show up in a listing of
    // the store.
    TempDir dir;
    TempDir store;
};

TEST_F(UpdateE2E, UsbUpdateFollowsTheLoaderThroughReenumerationAndShowsTheNewBuild)
{
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), kSerial, "KX-Hub-A4")));
    // The load step makes the module leave the bus and come back after 300 ms, so the program has
    // to find the loader again before it can send the firmware blocks.
    if (!startBench({"--module", std::string(kSerial) + ",model=4,on-close=reboot,args=" +
                                     "--load-reenumerate --away-ms 300 " + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    const RunResult r = runProgram(updateArgs(kSerial, {"-f", firmware()}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The sizes shown are four bytes more than the block's data: 300 becomes 304 here, and the
    // second firmware block's 700 becomes 704.
    EXPECT_NE(r.out.find("Transferring loader block 1 of 1, 304 bytes"), std::string::npos);
    EXPECT_NE(r.out.find("Transferring firmware block 2 of 2, 704 bytes"), std::string::npos);
    EXPECT_NE(r.out.find(" sec\n"), std::string::npos);
    EXPECT_NE(r.out.find("Update time: "), std::string::npos);
    EXPECT_EQ(readFlash(flash()), firmwareImage(firmware()));
    EXPECT_EQ(stateCount(state(), "load"), 1);
    // A file given with -f is recorded with its full path; a stored build is recorded by its bare
    // name.
    EXPECT_NE(settings(kSerial).find("LATEST_TRANSFER=" + firmware() + "\n"), std::string::npos);

    // The module reboots once the program lets it go and is away for a while: listed as
    // soon as it is back.
    RunResult listed;
    EXPECT_TRUE(testsupport::awaitTrue(
        [&] {
            // The build is padded on the left in the listing, so the search text has to hold the
            // same spaces. Version and build are those of the marker in the first firmware block.
            listed = runProgram({"-D", "-t", "USB"});
            return listed.out.find("2.16.0 (       777)") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << listed.out;
}

TEST_F(UpdateE2E, TcpipUpdateOfAStoredBuildFindsTheModuleAgainOverTcpip)
{
    const std::string deviceDir = makeDeviceDir(store.path(), kSerial);
    // The file is named 555.bird while its info block says build 777, so the expected "build: 555"
    // shows that the number comes from the command and the file's name, not from its contents.
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("fw.json"), birdJson(deviceDir + "/555.bird", kSerial, "KX-Hub-A4")));
    if (!startBench({}) || !makeLab()) GTEST_SKIP() << skipWhy;
    ASSERT_NE(lab->startModule({"--load-reenumerate", "--away-ms", "500", "--flash-file", flash(),
                                "--state-file", state()}),
              nullptr);

    const RunResult r = runProgram(updateArgs(kSerial, {"-b", "555"}), 90000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Updating firmware with build: 555"), std::string::npos);
    EXPECT_EQ(readFlash(flash()), firmwareImage(deviceDir + "/555.bird"));
    // Each absence ends in a boot, one into the loader and one into the new firmware. The second
    // may come after the program has exited, hence the wait.
    EXPECT_TRUE(testsupport::awaitTrue([&] { return stateCount(state(), "boots") == 2; }))
        << "back after the loader and after the reboot";
    EXPECT_NE(settings(kSerial).find("LATEST_TRANSFER=555.bird\n"), std::string::npos);
}

TEST_F(UpdateE2E, RoutedUpdateReachesABusDeviceOverTheRoutersLink)
{
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), "2181F0EE", "KX-Relay-8")));
    // The flash and state files are given to the bus device, not to the router, so the checks
    // below look at the device behind it. Its keys are separated by commas and the module's own
    // options by spaces.
    const std::string router = "D272031D,model=0x12,args=--address 2 "
                               "--bus-device address=6,serial=2181F0EE,model=13,build=11,"
                               "flash-file=" +
                               flash() + ",state-file=" + state();
    if (!startBench({"--module", router}) || !makeLab()) GTEST_SKIP() << skipWhy;

    // No -OVERRIDE is given, so the file's serial and model must pass the checks against the
    // device behind the router.
    const RunResult r = runProgram(updateArgs("2181F0EE", {"-r", "D272031D", "-f", firmware()}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFlash(flash()), firmwareImage(firmware()));
    EXPECT_EQ(stateCount(state(), "reboot"), 1);
}

TEST_F(UpdateE2E, GetAndUpdateInstallsTheServersLatestBuild)
{
    UpdateServerLab server;
    ASSERT_TRUE(server.start());
    // The module runs build 100 and the server's latest is 101, so the downloaded build is newer
    // and the refusal of older builds does not come into play.
    if (!startBench(
            {"--module", std::string(kSerial) + ",model=4,args=--build 100 " + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    // Written out in full because updateArgs() names a server where nothing listens.
    const RunResult r =
        runProgram({"-G", "-U", "-d", kSerial, "-i", store.path(), "-u", server.url()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string stored = store.path() + "/updater/" + kSerial + "/101.bird";
    EXPECT_EQ(readFlash(flash()), firmwareImage(stored));
    // Both lines must name the same file: the download is recorded first as downloaded, then as
    // transferred.
    EXPECT_NE(settings(kSerial).find("LATEST_DOWNLOAD=101.bird\n"), std::string::npos);
    EXPECT_NE(settings(kSerial).find("LATEST_TRANSFER=101.bird\n"), std::string::npos);
}

TEST_F(UpdateE2E, GetAndUpdateWithTheServerDownInstallsNothing)
{
    // An older build is stored and recorded as the latest download: only the failed
    // download stands between it and the module.
    const std::string deviceDir = makeDeviceDir(store.path(), kSerial);
    ASSERT_TRUE(testsupport::writeFile(deviceDir + "/.settings", "LATEST_DOWNLOAD=11000.bird\n"));
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("fw.json"), birdJson(deviceDir + "/11000.bird", kSerial, "KX-Hub-A4")));
    if (!startBench(
            {"--module", std::string(kSerial) + ",model=4,args=--build 12400 " + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    // The server named by updateArgs() does not answer, so -G has to fail. The run must stop there
    // and not fall back on the stored build.
    const RunResult r = runProgram(updateArgs(kSerial, {"-G"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Server request failed for "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The download failed: no update was made\n"), std::string::npos) << r.err;
    EXPECT_EQ(stateCount(state(), "init"), 0) << "nothing was sent";
    EXPECT_TRUE(readFlash(flash()).empty());
    // The settings file exists from the start with its LATEST_DOWNLOAD line, so only the transfer
    // key is checked for.
    EXPECT_EQ(settings(kSerial).find("LATEST_TRANSFER"), std::string::npos);
}

// A build the update chose itself (the server's latest, the latest download or transfer)
// that is older than the module runs is refused; one the user named goes on, with a line.
// -OVERRIDE skips the file's checks only. Each case has its own module (running 12400) and
// store directory holding 11000.bird and 42.bird.
struct BuildChoiceCase {
    const char* name;
    const char* settings;
    // The word FILE stands for the path of the test's firmware file, which is known only at run
    // time; history uses it the same way.
    std::vector<std::string> words; // besides -OVERRIDE: the modules' numbers are not the file's
    bool installs;
    const char* line;    // on standard output when installs, standard error when not
    const char* history; // from, to and result of the history line
};

// The first two cases let the program pick build 11000 and must be refused; the last two name the
// build or file and go on with a notice. In the middle one the settings name 42-test.bird:
// although 42.bird is stored, the name must not be cut down to build 42, so nothing is found and
// the history shows dashes for both builds.
const BuildChoiceCase kBuildChoices[] = {
    {"latest download",
     "LATEST_DOWNLOAD=11000.bird\n",
     {},
     false,
     "Refusing to install build 11000 over newer build 12400; to install it, name it with "
     "-b 11000 or -f FILE\n",
     "\t12400\t11000.bird\t20 aErrVersion\t"},
    {"latest transfer",
     "LATEST_TRANSFER=11000.bird\n",
     {},
     false,
     "Refusing to install build 11000 over newer build 12400",
     "\t12400\t11000.bird\t20 "},
    {"a file's path as latest transfer",
     "LATEST_TRANSFER=42-test.bird\n",
     {},
     false,
     "Could not find valid build for this device.\n",
     "\t-\t-\t3 aErrNotFound\t"},
    {"named build",
     "LATEST_DOWNLOAD=11000.bird\n",
     {"-b", "11000"},
     true,
     "Installing build 11000 over newer build 12400\n",
     "\t12400\t11000.bird\t0 aErrNone\t"},
    {"named file",
     "",
     {"-f", "FILE"},
     true,
     "Installing build 777 over newer build 12400\n",
     "\t12400\tFILE\t0 aErrNone\t"},
};

TEST_F(UpdateE2E, AnOlderBuildGoesOnOnlyWhenTheUserNamedIt)
{
    std::vector<std::string> options;
    // All modules go onto one bench, so their options are gathered here before the single start,
    // and the second loop runs the cases one after another.
    for (size_t i = 0; i < sizeof kBuildChoices / sizeof kBuildChoices[0]; ++i) {
        char serial[9];
        // The serial comes from the case's index, so case 0 gets 51000000 and case 3 gets
        // 51000003. The second loop repeats the formula and has to stay the same to find the
        // module's files. Eight digits and the ending zero fill the nine bytes.
        snprintf(serial, sizeof serial, "%08X", unsigned(0x51000000 + i));
        const std::string deviceDir = makeDeviceDir(store.path(), serial);
        ASSERT_TRUE(testsupport::writeFile(deviceDir + "/.settings", kBuildChoices[i].settings));
        // Must come before the bench starts, because the module is given this same path, the
        // serial with .json, as its state file.
        ASSERT_TRUE(testsupport::makeBirdsFromJson(
            dir.file(std::string(serial) + ".json"),
            "[" + birdJson(deviceDir + "/11000.bird", kSerial, "KX-Hub-A4") + "," +
                birdJson(deviceDir + "/42.bird", kSerial, "KX-Hub-A4") + "]"));
        options.push_back("--module");
        options.push_back(std::string(serial) + ",model=4,args=--build 12400 --flash-file " +
                          dir.file(serial) + ".flash --state-file " + dir.file(serial) + ".json");
    }
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), kSerial, "KX-Hub-A4")));
    if (!startBench(options)) GTEST_SKIP() << skipWhy;

    for (size_t i = 0; i < sizeof kBuildChoices / sizeof kBuildChoices[0]; ++i) {
        const BuildChoiceCase& c = kBuildChoices[i];
        char serial[9];
        snprintf(serial, sizeof serial, "%08X", unsigned(0x51000000 + i));
        // The label given with -l differs for each case and is looked for at the end of the
        // history line.
        std::vector<std::string> words = {"-OVERRIDE", "-l", "case " + std::to_string(i)};
        for (const std::string& word : c.words) words.push_back(word == "FILE" ? firmware() : word);
        const RunResult r = runProgram(updateArgs(serial, words), 90000);
        const std::string deviceDir = store.path() + "/updater/" + serial;
        if (c.installs) {
            EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
            // Reading words[0] needs at least one word, which both installing cases have. A new
            // installing case has to name its build or file too.
            const std::string installed =
                c.words[0] == "-f" ? firmware() : deviceDir + "/11000.bird";
            EXPECT_EQ(readFlash(dir.file(serial) + ".flash"), firmwareImage(installed)) << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
            EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
            // Refused before the first step of the upgrade, not after the module was already
            // prepared.
            EXPECT_EQ(stateCount(dir.file(serial) + ".json", "init"), 0) << c.name;
            // The date key is checked because one case starts with LATEST_TRANSFER in its
            // settings, so that key's presence would prove nothing.
            EXPECT_EQ(settings(serial).find("LAST_TRANSFER_DATE"), std::string::npos) << c.name;
        }
        std::string history = c.history;
        // Refused cases have no FILE in their text and stay as they are; for the named file, the
        // four letters are replaced by its path.
        const size_t file = history.find("FILE");
        if (file != std::string::npos) history.replace(file, 4, firmware());
        const std::string text = testsupport::readFile(deviceDir + "/.history");
        // Refusals are recorded too, with their error, so the history line is checked for both
        // outcomes. The text in the table begins with a tab, which ends the word update.
        EXPECT_NE(text.find("\tupdate" + history), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("\tcase " + std::to_string(i) + "\n"), std::string::npos)
            << c.name << "\n"
            << text;
    }
}

// Dry runs go as far as the module's checks and the build's choice, then say what they would
// install and write nothing: the store and the module's flash are as they were.
TEST_F(UpdateE2E, DryRunsCheckEverythingAndWriteNothing)
{
    UpdateServerLab server;
    ASSERT_TRUE(server.start());
    const std::string deviceDir = makeDeviceDir(store.path(), kSerial);
    ASSERT_TRUE(testsupport::writeFile(deviceDir + "/.settings", "LATEST_DOWNLOAD=1234.bird\n"));
    // The stored build fits the module, while the separate file carries another model name so that
    // the last case fails the model check.
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("fw.json"), "[" + birdJson(deviceDir + "/1234.bird", kSerial, "KX-Hub-A4") + "," +
                                 birdJson(firmware(), kSerial, "KX-Relay-8") + "]"));
    if (!startBench(
            {"--module", std::string(kSerial) + ",model=4,args=--build 100 " + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    // The third case names build 99, older than the module's 100, and a dry run must accept it
    // just as a real run would. The downloads are described as "from its download" since no file
    // is kept in the store.
    const struct {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string last; // the last line (of standard error when the status is 1)
    } cases[] = {
        {"stored build",
         {"-U", "-d", kSerial, "-u", testsupport::closedServerURL()},
         0,
         "Dry run: would install build 1234 from " + deviceDir + "/1234.bird on " + kSerial +
             " over USB; nothing was written"},
        {"download and update",
         {"-G", "-U", "-d", kSerial, "-u", server.url()},
         0,
         "Dry run: would install build 101 from its download on " + std::string(kSerial) +
             " over USB; nothing was written"},
        {"download and update of a named build",
         {"-G", "-U", "-d", kSerial, "-b", "99", "-u", server.url()},
         0,
         "Dry run: would install build 99 from its download on " + std::string(kSerial) +
             " over USB; nothing was written"},
        {"the module's checks still run",
         {"-U", "-d", kSerial, "-f", firmware(), "-u", testsupport::closedServerURL()},
         1,
         "Birdfile failed validation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so a change is pinned to the run that made it.
        const auto before = listTree(store.path());
        std::vector<std::string> words = c.words;
        // The label would appear in the history if a dry run wrote one, and the comparison of the
        // store would then fail.
        words.insert(words.end(), {"-i", store.path(), "--dry-run", "-l", "not recorded"});
        const RunResult r = runProgram(words);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Only the last line is compared, as earlier lines may report progress. It is taken from
        // standard output for a success and standard error for a failure.
        const std::vector<std::string> lines = outputLines(c.status == 0 ? r.out : r.err);
        ASSERT_FALSE(lines.empty()) << r.out << r.err;
        EXPECT_EQ(lines.back(), c.last) << r.out << r.err;
        EXPECT_EQ(listTree(store.path()), before);
    }
    // Checked once after the loop, as the state file covers all the runs against this module.
    EXPECT_EQ(stateCount(state(), "init"), 0) << "nothing was sent";
    EXPECT_TRUE(readFlash(flash()).empty());
}

TEST_F(UpdateE2E, WithoutFileOrBuildTheLatestDownloadIsInstalled)
{
    const std::string deviceDir = makeDeviceDir(store.path(), kSerial);
    ASSERT_TRUE(testsupport::writeFile(deviceDir + "/.settings", "LATEST_DOWNLOAD=1234.bird\n"));
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("fw.json"), birdJson(deviceDir + "/1234.bird", kSerial, "KX-Hub-A4")));
    // The module runs 1000 and the latest download is 1234, so the program's own choice is newer
    // and is not refused.
    if (!startBench(
            {"--module", std::string(kSerial) + ",model=4,args=--build 1000 " + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    const RunResult r = runProgram(updateArgs(kSerial, {"-l", "field test"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Updating with the Latest Download"), std::string::npos);
    EXPECT_EQ(readFlash(flash()), firmwareImage(deviceDir + "/1234.bird"));
    EXPECT_NE(settings(kSerial).find("LATEST_TRANSFER=1234.bird\n"), std::string::npos);
    const std::string history = testsupport::readFile(deviceDir + "/.history");
    // The fields are the build the module ran before, the file installed and the result.
    EXPECT_NE(history.find("\tupdate\t1000\t1234.bird\t0 aErrNone\t"), std::string::npos)
        << history;
    // Twelve characters are the tab, the ten of "field test" and the newline, so the label must be
    // the last field of the last line.
    EXPECT_EQ(history.substr(history.size() - 12), "\tfield test\n") << history;
}

TEST_F(UpdateE2E, GenericImageGetsTheSerialNumberWrittenIn)
{
    // The info block has a zero serial number and the two addresses lie in the first firmware
    // block, which covers 0x8000 up to 0x8BD0 (3024 bytes). The program has to fill in the
    // module's serial there before sending.
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("fw.json"),
        birdJson(firmware(), "00000000", "KX-Hub-A4", "",
                 R"(, "generic": {"serial_address": "0x8100", "descriptor_address": "0x8200"})")));
    if (!startBench({"--module", std::string(kSerial) + ",model=4,args=" + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    const RunResult r = runProgram(updateArgs(kSerial, {"-f", firmware()}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const FlashSegments patched = firmwareImage(firmware(), kSerialNumber);
    // Shows that the serial changes the image at all; without this the comparison below could pass
    // for an unpatched file.
    EXPECT_NE(patched, firmwareImage(firmware()));
    EXPECT_EQ(readFlash(flash()), patched);
}

TEST_F(UpdateE2E, ModelMismatchIsRefusedUnlessOverridden)
{
    // The serial number fits the module and only the model differs, so the refusal can come from
    // nothing but the model check.
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), kSerial, "KX-Relay-8")));
    if (!startBench({"--module", std::string(kSerial) + ",model=4,args=" + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    const RunResult refused = runProgram(updateArgs(kSerial, {"-f", firmware()}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Connected device model and Bird file model do not match "
                               "[KX-Hub-A4] (0)"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("Birdfile failed validation"), std::string::npos);
    EXPECT_EQ(stateCount(state(), "init"), 0) << "nothing was sent";
    EXPECT_EQ(settings(kSerial).find("LATEST_TRANSFER"), std::string::npos);

    // The same file and module as before, with only -OVERRIDE added, so the different outcome is
    // due to that word.
    const RunResult forced = runProgram(updateArgs(kSerial, {"-f", firmware(), "-OVERRIDE"}));
    ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_EQ(readFlash(flash()), firmwareImage(firmware()));
}

TEST_F(UpdateE2E, UeiBytePathWithPooledPacketsAndItsSwitch)
{
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), kSerial, "KX-Hub-A4")));
    // The block size sets the number of pieces: 3024 bytes go as 1024, 1024 and 976, and 700 bytes
    // as one, which makes the four counted below.
    if (!startBench({"--module", std::string(kSerial) +
                                     ",model=4,on-close=reboot,args=--upgrade-uei "
                                     "--features 0x80000000 " +
                                     "--block-size 1024 " + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    // Noted before the update, since the module gets a new bus address when it comes back from its
    // reboot.
    const int before = bench.address(kSerial);
    const RunResult r = runProgram(updateArgs(kSerial, {"-f", firmware()}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFlash(flash()), firmwareImage(firmware()));
    EXPECT_EQ(stateCount(state(), "ueiSets"), 4) << "3000 + 24 bytes in three pieces, 700 in one";
    // The second run must not start against the old address or while the module is gone. Zero
    // counts as absent, and an unchanged address means that the reboot has not been seen yet.
    ASSERT_TRUE(testsupport::awaitTrue([&] {
        const int now = bench.address(kSerial);
        return now != 0 && now != before;
    })) << "the module is back on the bus from its reboot";

    // The counter carries on from the first run, so staying at 4 shows that this run used the
    // other path; the same path again would have brought it to 8.
    const RunResult raw = runProgram(updateArgs(kSerial, {"-f", firmware(), "-m", "0"}));
    ASSERT_EQ(raw.status, 0) << raw.out << raw.err;
    EXPECT_EQ(stateCount(state(), "ueiSets"), 4) << "-m 0 keeps to DATA packets";
    EXPECT_EQ(readFlash(flash()), firmwareImage(firmware()));
}

// Faults of the device: each run ends in a successful retry (flash exact, transfer
// recorded) or in a clear message, exit status 1 and nothing recorded. One test per fault,
// each with a bench of its own, so that they run side by side.
struct FaultCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters and
    // digits.
    const char* name;
    // Joined into the module's args in front of the flash and state options.
    const char* options;
    bool succeeds;
    const char* message; // on standard error when it fails
};

// The two WrongDataCount rows differ only in the ",0" of the option, yet one ends in a successful
// retry and the other in a failure. The last row has its own message, because there it is the
// restart that never happens.
const FaultCase kFaults[] = {
    {"WrongDataCountOnce", "--fault-data-count 40", true, ""},
    {"BadSumOnce", "--fault-bad-sum 2", true, ""},
    {"NoLoadReply", "--fault-no-load-reply", true, ""},
    {"LateDuplicateStatus", "--fault-duplicate-status 3", true, ""},
    {"WrongDataCountForEver", "--fault-data-count 40,0", false, "Firmware update failed"},
    {"StallPartWay", "--fault-stall-after 30", false, "Firmware update failed"},
    {"BlockSize0", "--block-size 0", false, "Firmware update failed"},
    {"RebootNeverComes", "--fault-no-reboot", false, "did not restart"},
};

// Test names and messages show a case by its name.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the parameter interface beside UpdateE2E, which is already a test fixture, so the fault
// cases share its paths and helpers.
class DeviceFaultE2E : public UpdateE2E, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFaultE2E, EndsInARetryOrACleanFailure)
{
    const FaultCase& c = GetParam();
    const std::string serial = "50000001";
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), kSerial, "KX-Hub-A4")));
    // A bench for each case keeps a fault's leftovers, such as a stalled module, away from the
    // next case.
    if (!startBench({"--module", serial + ",model=4,args=" + c.options + " " + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    // The module's serial number is not the file's: override.
    const RunResult r = runProgram(updateArgs(serial, {"-f", firmware(), "-OVERRIDE"}), 90000);
    // A success must be complete, with exact flash and a recorded transfer. A failure is not
    // checked for its flash, since blocks may have arrived before the fault showed.
    if (c.succeeds) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readFlash(flash()), firmwareImage(firmware()));
        EXPECT_NE(settings(serial).find("LATEST_TRANSFER="), std::string::npos);
    } else {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(settings(serial).find("LATEST_TRANSFER"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceFaultE2E, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // Used as the test's name, so a single fault can be picked with a
                             // filter instead of by its index.
                             return std::string(info.param.name);
                         });

// A module that was found but cannot be connected is reported with the reason, and nothing
// is sent: one that answers nothing is not responding, one whose device node the user may not
// open (run unprivileged, the node root's only) gets the hint to install the udev rules.
TEST_F(UpdateE2E, AModuleThatCannotBeConnectedIsReportedWithTheReason)
{
    struct Case {
        const char* serial;
        const char* moduleArgs;
        // Chooses the user the program runs as; the module itself is set up the same way in both
        // cases.
        bool unprivileged;
        const char* reason;
    };
    const Case cases[] = {
        {"50100001", "--silent-after 1", false, "[Error (18): Device not responding.]"},
        {"50100002", "", true,
         "[Error (12): No permission to open the device. Install the udev rules or run with "
         "access to USB devices.]"},
    };
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), kSerial, "KX-Hub-A4")));
    std::vector<std::string> options;
    // Both modules are started together, so each run also has to pick the right one by its serial
    // number.
    for (const Case& c : cases) {
        options.push_back("--module");
        options.push_back(std::string(c.serial) + ",model=4,args=" + c.moduleArgs +
                          " --flash-file " + dir.file(c.serial) + ".flash");
    }
    // The bench has to be running before it can be shared, and if either step is not possible here
    // the test is skipped.
    if (!startBench(options) || !shareBenchWithUnprivilegedUser({})) GTEST_SKIP() << skipWhy;
    // The unprivileged run reads the file and keeps its store as that user.
    ASSERT_EQ(::chown(store.path().c_str(), kNobody, kNobody), 0);
    // Another user needs to enter the folder and read the file, or the run would fail on the
    // firmware file and never reach the device.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(firmware().c_str(), 0644), 0);
    for (const Case& c : cases) {
        const std::vector<std::string> args = updateArgs(c.serial, {"-f", firmware(), "-OVERRIDE"});
        const RunResult r = c.unprivileged ? runProgramUnprivileged(args) : runProgram(args);
        EXPECT_EQ(r.status, 1) << c.serial << "\n" << r.out << r.err;
        // The serial in brackets ties the message to the module that was asked for.
        EXPECT_NE(r.err.find(std::string("Failed to connect to module [") + c.serial + "]"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.out << r.err;
        // Neither failure may be mistaken for a device that another program holds.
        EXPECT_EQ(r.err.find("Device in use"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;
    }
}

TEST_F(UpdateE2E, FilesThatCannotBeSentAreRefusedBeforeAnythingIsSent)
{
    // Each text is a format string in which %s takes the output path. The files lack a loader,
    // lack firmware, hold a block of only two bytes, or declare five blocks and contain two.
    const char* cases[][2] = {
        {"no-loader", R"({"output": "%s", "blocks": [)"
                      R"({"kind": "firmware", "address": "0x8000", "source": "count=100"}]})"},
        {"no-firmware", R"({"output": "%s", "blocks": [)"
                        R"({"kind": "loader", "address": "0x20000000", "source": "count=100"}]})"},
        {"short-block", R"({"output": "%s", "blocks": [)"
                        R"({"kind": "loader", "address": "0x20000000", "source": "count=100"},)"
                        R"({"kind": "unknown", "type": 1, "source": "hex=0102"}]})"},
        {"wrong-count", R"({"output": "%s", "declared_blocks": 5, "blocks": [)"
                        R"({"kind": "loader", "address": "0x20000000", "source": "count=100"},)"
                        R"({"kind": "firmware", "address": "0x8000", "source": "count=100"}]})"},
    };
    std::string json = "[";
    for (const auto& c : cases) {
        char one[512];
        // The filled-in text has to fit in 511 characters; a longer one is cut off and the JSON
        // becomes invalid.
        snprintf(one, sizeof one, c[1], dir.file(std::string(c[0]) + ".bird").c_str());
        // The length is 1 while only the opening bracket is there, so the first entry gets no
        // comma.
        json += (json.size() > 1 ? "," : "") + std::string(one);
    }
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("bad.json"), json + "]"));
    if (!startBench({"--module", std::string(kSerial) + ",model=4,args=" + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    for (const auto& c : cases) {
        // -OVERRIDE leaves out the checks against the module, so the refusal has to come from the
        // file's own blocks.
        const RunResult r = runProgram(
            updateArgs(kSerial, {"-f", dir.file(std::string(c[0]) + ".bird"), "-OVERRIDE"}));
        EXPECT_EQ(r.status, 1) << c[0] << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("cannot be sent"), std::string::npos) << c[0] << "\n" << r.err;
    }
    EXPECT_EQ(stateCount(state(), "init"), 0) << "nothing was sent";
}

// The override skips the model checks, not the file format: a file whose signature is not
// the firmware signature is refused with or without it, and a FIFO given as the file is
// refused at once instead of blocking the program. Nothing reaches the module's flash.
TEST_F(UpdateE2E, FilesThatAreNoFirmwareFilesAreRefusedEvenWhenOverridden)
{
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), kSerial, "KX-Hub-A4")));
    std::string renamed = testsupport::readFile(firmware());
    ASSERT_GT(renamed.size(), 4u);
    // Only the first four bytes change and the length stays the same, so the signature is the one
    // thing wrong with the file. The size check above makes sure there is something behind it.
    renamed.replace(0, 4, "BIRD");
    const std::string wrongSignature = dir.file("wrong-signature.bird");
    ASSERT_TRUE(testsupport::writeFile(wrongSignature, renamed));
    const std::string fifo = dir.file("fifo.bird");
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a program
    // that simply opened it would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (!startBench({"--module", std::string(kSerial) + ",model=4,args=" + fileOptions()}))
        GTEST_SKIP() << skipWhy;

    // The wrong signature is tried with and without -OVERRIDE and must give the same message both
    // times.
    const struct {
        std::string file;
        std::vector<std::string> extra;
        std::string reason;
    } cases[] = {
        {wrongSignature, {}, "Firmware file " + wrongSignature + " is not a firmware file\n"},
        {wrongSignature,
         {"-OVERRIDE"},
         "Firmware file " + wrongSignature + " is not a firmware file\n"},
        {fifo, {"-OVERRIDE"}, "Firmware file " + fifo + " is not a regular file\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> more = {"-f", c.file};
        more.insert(more.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.file + (c.extra.empty() ? "" : " -OVERRIDE"));
        const RunResult r = runProgram(updateArgs(kSerial, more));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The reason must follow directly on the general line, so the two are searched for as one
        // text.
        EXPECT_NE(r.err.find("Failed to load bird file\n" + c.reason), std::string::npos) << r.err;
        EXPECT_TRUE(readFlash(flash()).empty()) << "nothing was flashed";
    }
}

TEST_F(UpdateE2E, SeveralDevicesWithTheLoadersSerialNumberAreNotUpdated)
{
    // The file carries the loaders' serial number itself, so a mismatch of serials cannot be what
    // stops the update.
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"),
                                               birdJson(firmware(), "BCDBFBEE", "KX-Hub-A4")));
    // Two devices with the same serial number leave no way to tell which one is meant, so the
    // program must refuse instead of taking the first.
    if (!startBench(
            // The second is a device of the family with no module behind it.
            {"--module", "BCDBFBEE,model=4,args=" + fileOptions(), "--device",
             "pid=0x0004,serial=BCDBFBEE"}))
        GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram(updateArgs("BCDBFBEE", {"-f", firmware()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Several devices answer with the loader serial number BCDBFBEE"),
              std::string::npos)
        << r.err;
    // The module is one of the two candidates, and its counter shows that it was not tried.
    EXPECT_EQ(stateCount(state(), "init"), 0) << "nothing was sent";
}

} // namespace
