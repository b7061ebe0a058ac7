// The fingerprint command (-N) and recovery (-U -t RECOVER) of the real program against the
// lab's LPC17xx boot-loader simulator on a pseudo-terminal and the virtual update server,
// which knows the simulated chip's fingerprint and serves its scrambled recovery image.
#include "BirdFile.h"
#include "Await.h"
#include "BirdFixtures.h"
#include "E2EHelpers.h"
#include "RecoveryCatalog.h"
#include "FlashImage.h"
#include "LabE2E.h"
#include "LpcSimulator.h"
#include "StoreListing.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using testsupport::RunResult;
using testsupport::TempDir;

namespace {

const char* const kDevice = "2181F0EE";
// These are the simulator's default words, written as the program prints them. The scramble list
// in SetUp has to hold the same words in the same order, or the served image would not unscramble
// for this chip.
const char* const kFingerprintLine = "[ 0A0B0C0D 11121314 21222324 31323334 ]";

// The recovery image's firmware blocks (address, source); an 8-byte block ends it.
const char* const kBlocks =
    R"({"kind": "info", "build": 300, "version": "2.16.1", )"
    R"("serial": "2181F0EE", "model": "KX-Relay-8"},)"
    R"({"kind": "firmware", "address": "0x0", "source": "random=10000@7"},)"
    R"({"kind": "firmware", "address": "0x10000", "source": "random=5000@8"},)"
    R"({"kind": "firmware", "address": "0x20000", "source": "hex=01020304"})";

// The extra text lands between the output name and the blocks, so it must start with a comma of
// its own or be empty. All images made here share kBlocks, which is what makes the scrambled and
// the plain one comparable.
std::string sImage(const std::string& output, const std::string& extra)
{
    return R"({"output": ")" + output + "\"" + extra + R"(, "blocks": [)" + kBlocks + "]}";
}

// Runs the program against a simulated chip and a local server. SetUp prepares the images; each
// test starts its own chip, passes its port through args and, after a recovery, compares the
// chip's flash with expectedFlash.
class RecoverE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server knows the simulator's fingerprint (its "N" words) as device 2181F0EE,
        // build 300, whose image is scrambled with those words; plain.bird is the same image
        // unscrambled, for the comparison.
        ASSERT_TRUE(testsupport::writeFile(server.dir().file("catalog.json"), kRecoveryCatalog));
        const std::string scramble =
            R"(, "scramble": ["0x0A0B0C0D", "0x11121314", "0x21222324", "0x31323334"])";
        // Makes three files in one call: the scrambled image in the server's directory, where it
        // can be downloaded, and the plain and generic ones in the test's own directory, where the
        // server does not offer them.
        ASSERT_TRUE(testsupport::makeBirdsFromJson(
            dir.file("images.json"),
            "[" + sImage(server.dir().file("rec-300.bird"), scramble) + "," + sImage(plain(), "") +
                "," +
                sImage(generic(), R"(, "generic": {"serial_address": "0x100", )"
                                  R"("descriptor_address": "0x200"})") +
                "]"));
        ASSERT_TRUE(server.start());
    }

    std::vector<std::string> args(std::vector<std::string> command) const
    {
        command.insert(command.end(), {"-i", store.path(), "-u", server.url()});
        return command;
    }
    std::string plain() const { return dir.file("plain.bird"); }
    std::string generic() const { return dir.file("generic.bird"); }

    // The flash the plain image leaves: erased everywhere, its payloads at their addresses.
    std::string expectedFlash() const
    {
        // Starts from 0xFF, the erased state, so the comparison also catches bytes written outside
        // the image's blocks.
        std::string flash(LpcSimulator::FLASH_SIZE, '\xFF');
        BirdFile bird(plain());
        for (const BirdBlock& b : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
            // The length includes 4 bytes ahead of the payload, so the closing block with its 4
            // payload bytes has length 8. It marks the end and is not written: address 0x20000
            // stays erased.
            if (b.length == 8) break;
            // Skips the 4 leading bytes. The first block has length 10004 and puts 10000 bytes at
            // address 0; the second puts 5000 at 0x10000. As much is replaced as is inserted, so
            // the string keeps the size of the flash.
            flash.replace(b.address, b.length - 4,
                          std::string(reinterpret_cast<const char*>(b.data) + 4, b.length - 4));
        }
        return flash;
    }

    TempDir dir;
    TempDir store;
    UpdateServerLab server;
};

TEST_F(RecoverE2E, FingerprintCommandPrintsTheChipsWordsInReplyOrder)
{
    LpcSimulator chip;
    ASSERT_TRUE(chip.start());
    const RunResult r = runUpdater(args({"-N", "-s", chip.port()}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // at(0) throws when nothing was printed, so an empty output fails the test instead of reading
    // past the end.
    EXPECT_EQ(outputLines(r.out).at(0), kFingerprintLine) << r.out;
}

// A serial port that is missing or that another program holds is named with the reason, and
// nothing else is tried on it.
TEST_F(RecoverE2E, AnUnusablePortIsNamedWithTheReason)
{
    LpcSimulator chip;
    ASSERT_TRUE(chip.start());
    // O_NONBLOCK keeps the open from waiting for a carrier and O_NOCTTY keeps the port from
    // becoming the test's terminal. O_CLOEXEC matters for the case itself: a descriptor inherited
    // by the program would share the lock meant to shut it out.
    const int held = open(chip.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // LOCK_NB makes the test fail at once, rather than hang, if the lock cannot be had.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-N", "-s", "/dev/no-such-port"},
         "Serial port /dev/no-such-port does not exist\nGot no response from chip\n"},
        {{"-N", "-s", chip.port()},
         "Serial port " + chip.port() +
             " is busy: another program has it open\n"
             "Got no response from chip\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = runUpdater(args(c.words));
        EXPECT_EQ(r.status, 1);
        // Compares the whole error output, so any further message, such as one from another
        // attempt on the port, fails the case.
        EXPECT_EQ(r.err, c.err);
    }
    // Closing releases the lock, so it has to wait until the busy case has run.
    close(held);
}

TEST_F(RecoverE2E, FingerprintThenRecoveryBackToBackOnOneChip)
{
    // The fingerprint read leaves the chip synchronised; the next runs take it as it is.
    LpcSimulator chip;
    ASSERT_TRUE(chip.start({"--old-firmware"}));
    // The simulator is not restarted between the runs. The second read and the recovery after it
    // both meet a chip whose boot loader has already been talked to.
    for (int run = 0; run < 2; ++run) {
        const RunResult r = runUpdater(args({"-N", "-s", chip.port()}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(outputLines(r.out).at(0), kFingerprintLine) << r.out;
    }
    const RunResult r = runUpdater(args({"-U", "-t", "RECOVER", "-s", chip.port()}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string line;
    // Waiting for the jump to address 0 makes sure the transfer is over before the flash is read.
    EXPECT_TRUE(chip.waitForLine("go: 0x00000000", line));
    // The bool comparison keeps a failure short; EXPECT_EQ would try to print both flash images.
    EXPECT_TRUE(chip.flash() == expectedFlash()) << "the flash differs from the image";
}

// -e keeps the boot loader echoing during the transfer; without it the transfer runs with
// echo off. The chip counts the bytes it sent back as echo.
TEST_F(RecoverE2E, EchoStaysOnDuringTheTransferOnlyWithE)
{
    size_t echoed[2] = {0, 0};
    for (int withEcho = 0; withEcho < 2; ++withEcho) {
        SCOPED_TRACE(withEcho ? "-e" : "no -e");
        // A new chip for each pass starts the echo count from zero, so the two totals can be
        // compared.
        LpcSimulator chip;
        ASSERT_TRUE(chip.start({"--old-firmware"}));
        std::vector<std::string> words = {"-U", "-t", "RECOVER", "-s", chip.port()};
        if (withEcho) words.push_back("-e");
        const RunResult r = runUpdater(args(words));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string line;
        ASSERT_TRUE(chip.waitForLine("wire: ", line));
        // The 5 skips "echo=", and stoul stops at the first character that is not a digit, so
        // other fields may follow on the line.
        echoed[withEcho] = std::stoul(line.substr(line.find("echo=") + 5));
        EXPECT_TRUE(chip.flash() == expectedFlash());
    }
    // The image's 15004 payload bytes go as uuencoded lines: only -e sends them back.
    EXPECT_LT(echoed[0], 2000u);
    // Uuencoding turns 3 bytes into 4 characters, so the 15000 bytes of the two written blocks
    // become about 20000 characters. The bound of 15000 leaves room below that, and is far above
    // the 2000 allowed without -e.
    EXPECT_GT(echoed[1], 15000u);
}

TEST_F(RecoverE2E, LpcRecoveryWritesTheUnscrambledImageAtEitherRate)
{
    for (const char* rate : {"115200", "57600"}) {
        SCOPED_TRACE(rate);
        LpcSimulator chip;
        ASSERT_TRUE(chip.start({"--old-firmware"}));
        const RunResult r =
            runUpdater(args({"-U", "-t", "RECOVER", "-s", chip.port(), "-o", rate}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The image has three firmware blocks, but the closing 8-byte one is not counted, hence "2
        // of 2".
        EXPECT_NE(r.out.find("Transferring firmware block 2 of 2, 5000 bytes"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Rebooting Device"), std::string::npos);
        std::string line;
        // For 115200 no change of rate is expected in the simulator's output, so waiting for that
        // line is limited to the other rate.
        if (std::string(rate) != "115200") {
            EXPECT_TRUE(chip.waitForLine(std::string("rate: ") + rate + " baud", line))
                << "the boot loader was moved to the rate asked for";
        }
        EXPECT_TRUE(chip.waitForLine("go: 0x00000000", line)) << "started from address 0";
        EXPECT_TRUE(chip.flash() == expectedFlash()) << "the flash differs from the image";
    }
}

TEST_F(RecoverE2E, RecoveryFailuresAreReportedCleanly)
{
    const struct {
        const char* name;
        std::vector<std::string> chipOptions;
        std::vector<std::string> extra;
        const char* message;
        // Paths relative to the store's updater directory, in the order listTree gives them.
        std::vector<std::string> stored; // what the store holds afterwards
    } cases[] = {
        {"generic image",
         {},
         {"-d", kDevice, "-f", generic()},
         "Updater does not support offline recovery",
         {}},
        {"unknown fingerprint",
         {"--serial", "1,2,3,4"},
         {},
         "Failed to retrieve recovery information from Veltrane server",
         {}},
        // The image was downloaded before the chip failed: its directory stays, with it.
        {"chip stops answering",
         {"--fault", "hang:C"},
         {},
         "Recovery Error transfering data to device",
         {"2181F0EE", "2181F0EE/.history", "2181F0EE/.settings", "2181F0EE/300.bird"}},
    };
    // The cases share one store, so their order matters. The first two expect it to be empty and
    // must run before the third, which leaves its download behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LpcSimulator chip;
        ASSERT_TRUE(chip.start(c.chipOptions));
        std::vector<std::string> command = {"-U", "-t", "RECOVER", "-s", chip.port()};
        command.insert(command.end(), c.extra.begin(), c.extra.end());
        const RunResult r = runUpdater(args(command));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        std::vector<std::string> stored;
        for (const auto& entry : listTree(store.path() + "/updater")) stored.push_back(entry.first);
        // Compares the full listing, so a leftover directory fails the case just as a missing file
        // does.
        EXPECT_EQ(stored, c.stored) << "no empty device directory is left behind";
    }
}

TEST_F(RecoverE2E, DryRunIdentifiesTheChipAndWritesNothingThenTheRecoveryIsInTheHistory)
{
    LpcSimulator chip;
    ASSERT_TRUE(chip.start({"--old-firmware"}));
    const std::string flashBefore = chip.flash();
    // The store's state is taken before the first run, so the comparison after the dry run also
    // notices new directories and settings files.
    const auto storeBefore = listTree(store.path());
    const RunResult dry = runUpdater(args({"-U", "-t", "RECOVER", "-s", chip.port(), "--dry-run"}));
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(outputLines(dry.out).back(),
              "Dry run: would recover 2181F0EE with build 300 from its download through the LPC "
              "boot loader on " +
                  chip.port() + "; nothing was written")
        << dry.out;
    EXPECT_EQ(listTree(store.path()), storeBefore);
    EXPECT_TRUE(chip.flash() == flashBefore) << "the dry run changed the chip's flash";

    // Uses the same chip and store as the dry run, which shows that the dry run left both fit for
    // a real recovery. It also means that a history line written by the dry run would upset the
    // count below.
    const RunResult r =
        runUpdater(args({"-U", "-t", "RECOVER", "-s", chip.port(), "-l", "bench rescue"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string history = testsupport::readFile(store.path() + "/updater/2181F0EE/.history");
    // The image's download is part of the recovery: one line.
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
    // The surrounding tabs tie the check to whole fields: the kind of action, a dash, the file,
    // and the result as number and name.
    EXPECT_NE(history.find("\trecovery\t-\t300.bird\t0 aErrNone\t"), std::string::npos) << history;
    // The note given with -l is the last field. A tab, the 12 characters of "bench rescue" and the
    // newline make the 14 characters compared.
    EXPECT_EQ(history.substr(history.size() - 14), "\tbench rescue\n") << history;
}

TEST_F(RecoverE2E, FingerprintWithAFileButNoSerialNumberIsRefused)
{
    // Neither a simulator nor the USB bench is started, because the combination of options has to
    // be refused before a chip is needed.
    const RunResult r = runUpdater(args({"-N", "-s", "USB", "-f", plain()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Add serial number or remove the bird filename to use a default "
                         "recovery image.\nGot no response from chip"),
              std::string::npos)
        << r.err;
}

// The i.MX chain on the USB bench: the boot ROM (HID) takes the live loader the program
// downloads and, at the jump, leaves the bus; the live loader comes up as a module with the
// loaders' serial number, answers the chip's fingerprint and takes the firmware.
class ImxRecoverE2E : public LabE2E {
protected:
    void SetUp() override
    {
        // Two devices are needed: the live loader under its own serial number, and the hub that
        // the fingerprint leads to. The fingerprint has to match the one given to the module in
        // startChain, or the server could not name the hub's build.
        const std::string catalog =
            R"({"devices": [)"
            R"({"serial": "BCDBFBEE", "firmware_id": "live-loader", "latest": 7,)"
            R"( "builds": [{"build": 7, "version": "1.0.0", "file": "loader-7.bird"}]},)"
            R"({"serial": "40F5849A", "firmware_id": "kx-hub-a4", "latest": 500,)"
            R"( "builds": [{"build": 500, "version": "2.16.2", "file": "hub-500.bird"}]}],)"
            R"( "recovery": [{"fingerprint": ["0BADF00D", "600DCAFE", "13572468", "A5A55A5A"],)"
            R"( "serial": "40F5849A", "build": 500}]})";
        ASSERT_TRUE(testsupport::writeFile(server.dir().file("catalog.json"), catalog));
        // The first block's address, 0x20000400, is also where the boot ROM is told to jump, as
        // the fingerprint test checks. Moving the block means changing the entry address in its
        // table and that check as well.
        const std::string loader =
            R"({"output": ")" + server.dir().file("loader-7.bird") +
            R"(", "blocks": [{"kind": "loader", "address": "0x20000400", "source": "count=3000",)"
            // The image vector table the boot ROM checks before it jumps (entry 0x20000441).
            R"( "put": [{"offset": 0, "source": "hex=D100204141040020)"
            R"(000000000000000000000000000000000000000000000000"}]},)"
            R"({"kind": "loader", "address": "0x20002000", "source": "random=500@3"}]})";
        const std::string hub =
            R"({"output": ")" + server.dir().file("hub-500.bird") +
            R"(", "blocks": [{"kind": "info", "build": 500, "version": "2.16.2", )"
            R"("serial": "40F5849A", "model": "KX-Hub-A4"},)"
            R"({"kind": "firmware", "address": "0x60002000", "source": "random=6000@9"},)"
            R"({"kind": "firmware", "address": "0x60010000", "source": "random=900@10"}]})";
        ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("images.json"),
                                                   "[" + loader + "," + hub + "]"));
        ASSERT_TRUE(server.start());
    }

    // The boot ROM, chained to the live loader's module with the chip's fingerprint.
    bool startChain()
    {
        // args= comes last because its value has commas of its own in the fingerprint. The rest of
        // the text is the command line of the module that replaces the boot ROM, including the
        // flash file the tests read.
        return startBench({"--hid-sdp", "0x1fc9:0x0130,then=BCDBFBEE,then-ms=50,on-close=leave,"
                                        "args=--reset-closes --fingerprint "
                                        "0BADF00D,600DCAFE,13572468,A5A55A5A --flash-file " +
                                            flash() + " --state-file " + dir.file("state.json")});
    }
    std::vector<std::string> args(std::vector<std::string> command) const
    {
        command.insert(command.end(), {"-i", store.path(), "-u", server.url()});
        return command;
    }
    std::string flash() const { return dir.file("flash.bin"); }

    TempDir dir;
    TempDir store;
    UpdateServerLab server;
};

TEST_F(ImxRecoverE2E, FingerprintStartsTheDownloadedLiveLoaderReadsItAndResetsIt)
{
    if (!startChain()) GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram(args({"-N", "-s", "USB"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err << bench.command("devices") << bench.errors();
    EXPECT_EQ(outputLines(r.out).at(0), "[ 0BADF00D 600DCAFE 13572468 A5A55A5A ]") << r.out;
    // The bench's record of events shows that the boot ROM really was told to start the loader,
    // which the printed fingerprint alone would not prove.
    EXPECT_NE(bench.command("sdp 1-1 events").find("jump:0x20000400"), std::string::npos)
        << "the live loader starts at the default address";
    // The module leaves the bus some time after the program has ended, so the address is polled
    // until it is 0, the value for a device that is not there.
    EXPECT_TRUE(testsupport::awaitTrue([&] { return bench.address("BCDBFBEE") == 0; }))
        << "the reset ends the live loader";
    // The loader is stored like any other download, under its own serial number, with build 7
    // noted as the latest one fetched.
    EXPECT_NE(testsupport::readFile(store.path() + "/updater/BCDBFBEE/.settings")
                  .find("LATEST_DOWNLOAD=7.bird"),
              std::string::npos);
}

TEST_F(ImxRecoverE2E, DryRunStopsBeforeTheLiveLoaderIsStarted)
{
    if (!startChain()) GTEST_SKIP() << skipWhy;
    const auto before = listTree(store.path());
    const RunResult r = runProgram(args({"-U", "-t", "RECOVER", "-s", "USB", "--dry-run"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = outputLines(r.out);
    // Protects the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // value.
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2],
              "Dry run: would start the live loader from its download on USB");
    EXPECT_EQ(lines.back(), "Dry run: would recover the i.MX chip on USB through its live loader "
                            "with the build its fingerprint names; nothing was written");
    // The hub's build cannot be named in a dry run, since its fingerprint is read through the live
    // loader. The loader is neither fetched nor started, so the store has to stay exactly as it
    // was.
    EXPECT_EQ(listTree(store.path()), before) << "the live loader was not downloaded";
    EXPECT_EQ(bench.command("sdp 1-1 events").find("jump:"), std::string::npos)
        << "the boot ROM was not given the live loader";
    // Backs up the missing jump event with the module's side: its flash holds nothing either.
    EXPECT_TRUE(readFlash(flash()).empty());
}

TEST_F(ImxRecoverE2E, RecoveryWritesTheFirmwareThroughTheLiveLoader)
{
    if (!startChain()) GTEST_SKIP() << skipWhy;
    // No serial number is given. The program has to get from the boot ROM to the live loader, read
    // the fingerprint there and learn from the server that this is 40F5849A with build 500.
    const RunResult r = runProgram(args({"-U", "-t", "RECOVER", "-s", "USB"}), 90000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The expected image comes from the file the program downloaded, found under the hub's serial
    // number and not the loader's. No serial number is passed to firmwareImage, because this file
    // is already made for one device.
    EXPECT_EQ(readFlash(flash()), firmwareImage(store.path() + "/updater/40F5849A/500.bird"));
    EXPECT_NE(r.out.find("Update time: "), std::string::npos);
}

} // namespace
