// -G run by build/Updater against the virtual update server: what it fetches, what it
// stores and records, what it asks, and how it fails.
#include "E2EHelpers.h"
#include "FileChecks.h"
#include "StoreListing.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {

using testsupport::exists;
using Lines = std::vector<std::string>;

// Follows a download from the command line to the stored file. A normal run pings the server,
// queries the device, fetches the build list to validate the chosen build and only then asks for
// the file. The tests compare the server's request log with that sequence, so a step that is
// skipped, repeated or reached after a failure shows up. They also check the two traces a download
// leaves in the device's folder: the firmware file and the entries in .settings. Each fault case
// starts the server again with its own options.
const char* const kPing = "GET /cgi/u?op=hi&rv=2& HTTP/1.1";
const char* const kQuery = "GET /cgi/u?op=qu&sn=40F5849A& HTTP/1.1";
const char* const kList = "GET /cgi/u?op=builds&sn=40F5849A& HTTP/1.1";

// Whole request lines are compared, so the order of the parameters and the ampersand at the end
// count as well. The serial number is fixed, which ties the helper to device 40F5849A.
std::string birdRequest(const std::string& build)
{
    return "GET /cgi/u?bld=" + build +
           "&fw=kx-hub-a4-main&no_cal=false&op=bird&sn=40F5849A& HTTP/1.1";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// "127.0.0.1:PORT" of "http://127.0.0.1:PORT/cgi/u".
std::string hostAndPort(const std::string& url)
{
    const size_t start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

class DownloadE2E : public ServerCommandTest {
protected:
    // Reads the file afresh on each call, so a test sees what the latest run recorded.
    std::string settings() const { return testsupport::readFile(deviceDir() + "/.settings"); }
};

TEST_F(DownloadE2E, LatestBuildIsFetchedStoredAndRecorded)
{
    ASSERT_TRUE(lab.start());
    // Makes sure the folder found after the run was created by that run.
    ASSERT_FALSE(exists(deviceDir()));
    const auto r = runUpdater(args({"-G", "-d", "40F5849A"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(deviceDir())) << "a new device gets its directory";
    EXPECT_EQ(outputLines(r.out),
              (Lines{"Retrieving firmware for device with serial number 40F5849A",
                     "No build specified", "Using Latest build", "Retrieving build 101",
                     "Validating build 101 with server", "Build 101 is valid"}));
    EXPECT_EQ(r.err, "");
    // Taking the log also empties it, so a later call in the same test returns just the requests
    // made since.
    EXPECT_EQ(lab.takeRequests(), (Lines{kPing, kQuery, kList, birdRequest("101")}));
    EXPECT_EQ(testsupport::readFile(deviceDir() + "/101.bird"), lab.firmware("101"));
    const std::string s = settings();
    EXPECT_NE(s.find("LATEST_DOWNLOAD=101.bird\n"), std::string::npos) << s;
    // Only the key is checked, because the date changes from run to run.
    EXPECT_NE(s.find("LAST_DOWNLOAD_DATE="), std::string::npos) << s;
}

// Every command asked for must do its job for the run to succeed: a failed fingerprint read
// is not made good by the download after it.
TEST_F(DownloadE2E, AnEarlierFailedCommandFailsTheRun)
{
    ASSERT_TRUE(lab.start());
    const auto r = runUpdater(args({"-N", "-s", "/dev/no-such-port", "-G", "-d", "40F5849A"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(deviceDir() + "/101.bird")) << "the download still ran";
}

TEST_F(DownloadE2E, NamedBuildIsFetchedUnderItsNumber)
{
    ASSERT_TRUE(lab.start());
    // Both values are normalised before use: the serial number is shown in capitals, and 099 is
    // read as decimal 99, so the messages, the request and the file name all say 99.
    const auto r = runUpdater(args({"-G", "-d", "40f5849a", "-b", "099"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outputLines(r.out),
              (Lines{"Retrieving firmware for device with serial number 40F5849A",
                     "Retrieving firmware build 99", "Retrieving build 99",
                     "Validating build 99 with server", "Build 99 is valid"}));
    EXPECT_EQ(lab.takeRequests(), (Lines{kPing, kQuery, kList, birdRequest("99")}));
    EXPECT_EQ(testsupport::readFile(deviceDir() + "/99.bird"), lab.firmware("99"));
    EXPECT_NE(settings().find("LATEST_DOWNLOAD=99.bird\n"), std::string::npos);

    // The device is known now; the debug log tells when it was not.
    const auto again = runUpdater(args({"-G", "-d", "40F5849A", "-X", "0x10000"}));
    EXPECT_EQ(again.err.find("Could not find device in our update history.\n"), std::string::npos);
    // Nothing has been downloaded for device 1, so the same log mask now brings out the message
    // that was absent for the known device.
    const auto other = runUpdater(args({"-G", "-d", "1", "-X", "0x10000"}));
    EXPECT_NE(other.err.find("Could not find device in our update history.\n"), std::string::npos)
        << other.err;
}

TEST_F(DownloadE2E, UnlistedBuildIsRefusedUnlessOverridden)
{
    ASSERT_TRUE(lab.start());
    const auto refused = runUpdater(args({"-G", "-d", "40F5849A", "-b", "102"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "No valid build 102\n");
    // The build is refused after the list has been read and before any file request, which is why
    // nothing can be stored.
    EXPECT_EQ(lab.takeRequests(), (Lines{kPing, kQuery, kList}));
    EXPECT_FALSE(exists(deviceDir() + "/102.bird"));

    const auto fetched = runUpdater(args({"-G", "-d", "40F5849A", "-b", "102", "-OVERRIDE"}));
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(outputLines(fetched.out),
              (Lines{"Retrieving firmware for device with serial number 40F5849A",
                     "Retrieving firmware build 102", "Retrieving build 102",
                     "Override specified, skipping validation of build 102"}));
    // With -OVERRIDE the list request disappears, since its answer would serve only to validate
    // the build. The ping and the device query are still made.
    EXPECT_EQ(lab.takeRequests(), (Lines{kPing, kQuery, birdRequest("102")}));
    EXPECT_EQ(testsupport::readFile(deviceDir() + "/102.bird"), lab.firmware("102"));
}

TEST_F(DownloadE2E, GetThenLocalListShowsTheDownload)
{
    ASSERT_TRUE(lab.start());
    const auto r = runUpdater(args({"-G", "-L", "-d", "40F5849A", "-b", "100"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const Lines lines = outputLines(r.out);
    ASSERT_GE(lines.size(), 4u);
    // The output of -G comes first, so the list is taken from the end. The size check above keeps
    // this slice inside the vector.
    EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
              (Lines{"Build List for device [40F5849A]:", "", "Build          \tVersion        ",
                     "100            \t2.9.1          "}));
}

// One fault case: the options the server starts with and the exact standard error expected. In
// EarlierFaultsStopAtTheirStep an empty err stands for the message with the server's URL, which is
// not known until the server has started.
struct DownloadFault {
    std::vector<std::string> serverOptions;
    std::string err;
};

// Faults on the file request itself: nothing is stored or recorded, exit status 1.
TEST_F(DownloadE2E, FaultyFileAnswersStoreNothing)
{
    // A failed request says why after "Download failed"; {where} is the server's host:port.
    const std::string failedFile = "Failed to retrieve a valid BIRD file\n";
    const auto failedBoth = [&](const std::string& why) {
        return "Download failed\n" + why + "\n" + failedFile;
    };
    const DownloadFault faults[] = {
        {{"--http-error", "500"}, failedBoth("HTTP status 500 from {where}")},
        {{"--bad-status"}, failedBoth("The server refused the request: error injected")},
        {{"--empty-answer"}, failedBoth("The server refused the request: (no answer)")},
        {{"--close"}, failedBoth("Request to {where} failed: Empty reply from server")},
        {{"--empty-payload"}, failedFile},
        {{"--undecodable-payload"}, failedFile},
        {{"--text-payload"},
         "The file the server sent for build 101 is not a firmware file: it does not begin with "
         "the firmware signature; nothing was stored\n"},
        {{"--half-payload"},
         "The file the server sent for build 101 is truncated or damaged: its contents do not "
         "unpack; nothing was stored\n"},
    };
    for (const DownloadFault& fault : faults) {
        SCOPED_TRACE(fault.serverOptions[0]);
        std::vector<std::string> options = {"--fault-op", "bird"};
        options.insert(options.end(), fault.serverOptions.begin(), fault.serverOptions.end());
        ASSERT_TRUE(lab.start(options));
        const auto r = runUpdater(args({"-G", "-d", "40F5849A"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, replaceAll(fault.err, "{where}", hostAndPort(lab.url())));
        EXPECT_EQ(lab.takeRequests(), (Lines{kPing, kQuery, kList, birdRequest("101")}));
        EXPECT_FALSE(exists(deviceDir() + "/101.bird"));
        EXPECT_FALSE(exists(deviceDir())) << "a failed download leaves no device directory";
    }
}

// A server that keeps the connection but sends two bytes a second is given up after the
// pace window (a minute) with the reason; nothing is stored. (-G discovers nothing, so it
// runs here with a bound longer than the window.)
TEST_F(DownloadE2E, ATricklingServerEndsTheRunWithTheReason)
{
    ASSERT_TRUE(lab.start({"--fault-op", "bird", "--trickle", "2"}));
    std::vector<std::string> argv = {testsupport::buildDir() + "/Updater"};
    for (const std::string& word : args({"-G", "-d", "40F5849A"})) argv.push_back(word);
    const auto r = testsupport::run(argv, 120000, withTestHome({}));
    EXPECT_EQ(r.status, 1);
    const std::string reason =
        "Download failed\nThe answer from " + hostAndPort(lab.url()) + " came too slowly: ";
    EXPECT_EQ(r.err.rfind(reason, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" bytes in 60 s, less than 1024 bytes a second\n"
                         "Failed to retrieve a valid BIRD file\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(deviceDir()));
}

// Faults before the file request: each step names what failed.
TEST_F(DownloadE2E, EarlierFaultsStopAtTheirStep)
{
    const DownloadFault faults[] = {
        {{"--fault-op", "hi", "--bad-status"}, ""},
        {{"--fault-op", "qu", "--http-error", "503"}, "No build information for device\n"},
        {{"--fault-op", "builds", "--close"}, "No valid build 101\n"},
    };
    for (const DownloadFault& fault : faults) {
        SCOPED_TRACE(fault.serverOptions[1]);
        ASSERT_TRUE(lab.start(fault.serverOptions));
        const auto r = runUpdater(args({"-G", "-d", "40F5849A"}));
        EXPECT_EQ(r.status, 1);
        const std::string expected = fault.err.empty()
                                         ? "Server request failed for " + lab.url() +
                                               "\nThe server refused the request: error injected\n"
                                         : fault.err;
        EXPECT_EQ(r.err, expected);
        EXPECT_FALSE(exists(deviceDir()));
    }
    ASSERT_TRUE(lab.start());
    const auto unknown = runUpdater(args({"-G", "-d", "1"}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "No build information for device\n");
}

TEST_F(DownloadE2E, UnwritableFileIsReportedAndNotRecorded)
{
    ASSERT_TRUE(lab.start());
    // A directory where the file should go makes the write fail.
    ASSERT_EQ(::mkdir((store.path() + "/updater").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(deviceDir().c_str(), 0755), 0);
    // The parent folders have to be created first, because mkdir makes one level at a time.
    ASSERT_EQ(::mkdir((deviceDir() + "/101.bird").c_str(), 0755), 0);
    const auto r = runUpdater(args({"-G", "-d", "40F5849A"}));
    EXPECT_EQ(r.status, 1);
    // Tests only the start of the message, since rfind with position 0 can match nowhere else.
    EXPECT_EQ(r.err.rfind("Failed to write file with ", 0), 0u) << r.err;
    EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
}

// Inside the store nothing is read or written through a symbolic link, and a FIFO is
// refused instead of blocking: each names its path and reason, stores and records nothing.
TEST_F(DownloadE2E, LinksAndFifosInTheStoreAreRefusedWithTheirPath)
{
    ASSERT_TRUE(lab.start());
    const std::string target = store.path() + "/elsewhere";
    const std::string settingsPath = deviceDir() + "/.settings";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"module folder link",
         [&] { ASSERT_EQ(::symlink(target.c_str(), deviceDir().c_str()), 0); },
         "Module folder " + deviceDir() + " is a symbolic link"},
        {"settings link",
         [&] {
             ASSERT_EQ(::mkdir(deviceDir().c_str(), 0755), 0);
             ASSERT_EQ(::symlink((target + "/file").c_str(), settingsPath.c_str()), 0);
         },
         "Settings file " + settingsPath + " is a symbolic link"},
        {"settings fifo",
         [&] {
             ASSERT_EQ(::mkdir(deviceDir().c_str(), 0755), 0);
             ASSERT_EQ(::mkfifo(settingsPath.c_str(), 0600), 0);
         },
         "Settings file " + settingsPath + " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(store.path() + "/updater");
        std::filesystem::remove_all(target);
        ASSERT_EQ(::mkdir((store.path() + "/updater").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        testsupport::writeFile(target + "/file", "KEPT=1\n");
        c.make();

        const auto got = runUpdater(args({"-G", "-d", "40F5849A"}));
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, c.reason + "; nothing was stored\n");
        const auto listed = runUpdater(args({"-L", "-d", "40F5849A"}));
        const auto info = runUpdater(args({"-I", "-d", "40F5849A"}));
        EXPECT_EQ(info.err.rfind(c.reason + "\n", 0), 0u) << info.err;

        EXPECT_EQ(testsupport::listNames(target), Lines{"file"}) << "nothing written there";
        EXPECT_EQ(testsupport::readFile(target + "/file"), "KEPT=1\n");
        EXPECT_FALSE(exists(deviceDir() + "/101.bird"));
        if (std::string(c.name) == "module folder link") {
            EXPECT_EQ(listed.status, 1);
            EXPECT_EQ(listed.err, c.reason + ": its builds are not listed\n");
        }
    }
}

TEST_F(DownloadE2E, DryRunAsksTheServerAndWritesNothing)
{
    ASSERT_TRUE(lab.start());
    for (const bool known : {false, true}) {
        SCOPED_TRACE(known ? "known device" : "new device");
        if (known) {
            ASSERT_EQ(runUpdater(args({"-G", "-d", "40F5849A", "-b", "99"})).status, 0);
        }
        lab.takeRequests();
        const auto before = listTree(store.path());
        const auto r = runUpdater(args({"-G", "-d", "40F5849A", "--dry-run", "-l", "trial"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(outputLines(r.out).back(), "Dry run: would download build 101 into " +
                                                 deviceDir() + "/101.bird; nothing was written");
        EXPECT_EQ(lab.takeRequests(), (Lines{kPing, kQuery, kList}));
        EXPECT_EQ(listTree(store.path()), before);
    }
}

TEST_F(DownloadE2E, EveryDownloadOfAStoredDeviceIsInItsHistory)
{
    ASSERT_TRUE(lab.start());
    EXPECT_EQ(runUpdater(args({"-G", "-d", "40F5849A", "-l", "first\tfetch"})).status, 0);
    EXPECT_EQ(runUpdater(args({"-G", "-d", "40F5849A", "-b", "102"})).status, 1);
    const std::string history = testsupport::readFile(deviceDir() + "/.history");
    const Lines lines = outputLines(history);
    ASSERT_EQ(lines.size(), 2u) << history;
    EXPECT_EQ(history.back(), '\n');
    // time, command, from, to, result, seconds, note
    auto fields = [](const std::string& line) {
        Lines out;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            out.push_back(line.substr(start, tab - start));
        out.push_back(line.substr(start));
        return out;
    };
    const Lines first = fields(lines[0]), second = fields(lines[1]);
    ASSERT_EQ(first.size(), 7u) << lines[0];
    ASSERT_EQ(second.size(), 7u) << lines[1];
    EXPECT_EQ(Lines(first.begin() + 1, first.begin() + 5),
              (Lines{"download", "-", "101.bird", "0 aErrNone"}));
    EXPECT_EQ(first[6], "first fetch") << "a tab in the text would split the line's fields";
    EXPECT_EQ(Lines(second.begin() + 1, second.begin() + 5),
              (Lines{"download", "-", "102.bird", "3 aErrNotFound"}));
    EXPECT_EQ(second[6], "");
    EXPECT_EQ(first[0].size(), 19u) << "YYYY-MM-DD HH:MM:SS: " << first[0];
    EXPECT_EQ(testsupport::readFile(deviceDir() + "/.settings").find("102"), std::string::npos);
}

TEST_F(DownloadE2E, SpinnerTurnsOnATerminalOnly)
{
    // Half a second of delay leaves room for about five waits of 100 ms. Asking for at least three
    // frames below allows for a slow machine.
    ASSERT_TRUE(lab.start({"--fault-op", "bird", "--slow", "0.5"}));
    testsupport::ProcessOptions terminal;
    terminal.stdoutIsTerminal = true;
    const auto drawn = runUpdater(args({"-G", "-d", "40F5849A"}), terminal);
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    size_t frames = 0;
    // Each frame begins with a carriage return that redraws the same line, so counting this prefix
    // counts the frames.
    for (size_t at = drawn.out.find("\r (Downloading) "); at != std::string::npos;
         at = drawn.out.find("\r (Downloading) ", at + 1))
        ++frames;
    EXPECT_GE(frames, 3u) << "one frame per 100 ms wait";
    EXPECT_NE(drawn.out.find("\r" + std::string(88, ' ') + "\r"), std::string::npos)
        << "the spinner line is blanked at the end";

    // The slow server is still running, so the spinner would have had time to turn here too. Its
    // absence comes from the output being a pipe.
    const auto piped = runUpdater(args({"-G", "-d", "40F5849A"}));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find("Downloading"), std::string::npos);
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
}

} // namespace
