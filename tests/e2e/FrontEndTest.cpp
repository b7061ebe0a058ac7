// The real program run the way a user runs it: exact output, exit status, store root.
#include "E2EHelpers.h"
#include "FileChecks.h"
#include "LabSkip.h"
#include "TestSupport.h"
#include "kx_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// Pins down the command line's behaviour that needs no device or update server: usage text, option
// errors, exit status and the creation of the store folder. Tests call the fixture's run(), which
// puts a temporary store in front of their words, and compare standard error with text assembled
// from the usage files in the source tree. Options take effect in the order given, and several
// tests depend on that. Standard output is mostly checked by counting lines, since its version
// line is not compared in full.
std::string sUsage(const std::string& piece)
{
    std::string text =
        testsupport::readFile(testsupport::sourceDir() + "/tests/e2e/data/usage_" + piece + ".txt");
    const std::string marker = "{server host}";
    // Each pass searches from the beginning again, so the loop ends only as long as KX_SERVER_HOST
    // does not itself contain the marker.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), KX_SERVER_HOST);
    return text;
}

// Gives each test its own empty store folder, so a store root found by one test cannot have been
// left by another.
class FrontEnd : public ::testing::Test {
protected:
    RunResult run(std::vector<std::string> words)
    {
        // The store goes to a temporary folder, never to the user's home; a later -i in the
        // words wins over this one.
        words.insert(words.begin(), {"-i", home.path()});
        return runUpdater(words);
    }
    // The program adds the updater folder below the directory given with -i, so that subfolder is
    // what shows a store was created.
    bool storeRootExists(const std::string& base)
    {
        return testsupport::isDirectory(base + "/updater");
    }

    TempDir home;
};

TEST_F(FrontEnd, BareInvocationPrintsVersionCopyrightAndShortUsage)
{
    RunResult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Updater (Version: " KX_VERSION_TEXT " ", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_EQ(r.err, sUsage("short"));
    EXPECT_FALSE(storeRootExists(home.path())); // no command, no store
}

TEST_F(FrontEnd, HelpPiecesDependOnWhereTheLogMaskStands)
{
    const std::string plain = sUsage("short") + sUsage("commands") + sUsage("samples");
    const std::string extended =
        sUsage("short") + sUsage("commands") + sUsage("extended") + sUsage("samples");
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-h"}, plain},
        {{"--help"}, plain},
        {{"-X", "1", "-h"}, extended},
        {{"-h", "-X", "1"}, plain},
    };
    for (const Case& c : cases) {
        // Help asked for goes to standard output, after the version and copyright lines.
        RunResult r = run(c.words);
        EXPECT_EQ(r.status, 0) << c.words[0];
        EXPECT_EQ(r.err, "") << c.words[0];
        const size_t second = r.out.find('\n', r.out.find('\n') + 1);
        ASSERT_NE(second, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(second + 1), c.err) << c.words[0];
    }
}

TEST_F(FrontEnd, VersionOptionPrintsTheVersionLineOnly)
{
    for (const char* word : {"--version", "--vers"}) {
        RunResult r = run({"-D", word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out.rfind("Updater (Version: " KX_VERSION_TEXT " ", 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.err, "") << word;
        EXPECT_FALSE(storeRootExists(home.path()));
    }
}

TEST_F(FrontEnd, RefusedOptionsEndWithShortUsageAndStatusOne)
{
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-Y"}, "Unhandled command: [-Y]\n"},
        {{"-D", "-d", "0"}, "Invalid serial number obtained from argument [0]\n"},
        {{"-B", "-d", "0x"}, "Invalid serial number obtained from argument []\n"},
        {{"-G", "-d", "12G4"}, "Invalid serial number obtained from argument [12G4]\n"},
        {{"-G", "-b", "12a"}, "Invalid format for \"-b\" parameter, unprocessed characters [a]\n"},
        {{"-D", "-t", "tcp"},
         "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        // Nothing the program does not know is skipped: each is refused before any command.
        {{"-U", "-d", "40F5849A", "--dry-walk"}, "Unknown option --dry-walk\n"},
        {{"-U", "-d", "40F5849A", "-f"}, "Option -f needs a file name\n"},
        {{"-G", "-d", "40F5849A", "latest"}, "Unexpected argument latest\n"},
        {{"-G", "--htt", "-d", "40F5849A"}, "Ambiguous option --htt (--http, --https)\n"},
        {{"-G=now", "-d", "40F5849A"}, "Option -G takes no argument\n"},
        {{"-X", "7q", "-I"}, "Invalid format for \"-X\" parameter, unprocessed characters [q]\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.words);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message + sUsage("short"));
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.message;
        EXPECT_FALSE(storeRootExists(home.path())) << c.message;
    }
}

TEST_F(FrontEnd, InvalidTransportThenHelpShowsBothAndSucceeds)
{
    RunResult r = run({"-t", "foo", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Invalid transport type:[foo]\nMust be one of the following: USB, TCPIP, "
                     "RECOVER\n");
    const std::string help = sUsage("short") + sUsage("commands") + sUsage("samples");
    ASSERT_GE(r.out.size(), help.size());
    EXPECT_EQ(r.out.substr(r.out.size() - help.size()), help);
}

TEST_F(FrontEnd, SilentCommandsCreateTheStoreRootAndSucceed)
{
    for (auto words :
         {std::vector<std::string>{"-I"}, std::vector<std::string>{"-Z", "anything"}}) {
        RunResult r = run(words);
        EXPECT_EQ(r.status, 0) << words[0];
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.err, "") << words[0];
    }
    EXPECT_TRUE(storeRootExists(home.path()));

    TempDir other;
    EXPECT_EQ(run({"-I", "-i", other.file("deep/store")}).status, 0);
    EXPECT_TRUE(storeRootExists(other.file("deep/store")));
}

TEST_F(FrontEnd, LogFileGetsTheDebugLinesAsWellAsStandardError)
{
    const std::string path = home.file("run.log");
    testsupport::writeFile(path, "earlier run\n");
    // A header that passes and a body that does not unpack: the loader logs its steps.
    testsupport::writeFile(home.file("bad.bird"), std::string("bird\x01\x01") + "not zlib");
    RunResult r = run({"-X", "0x8", "-k", path, "-C", "-f", home.file("bad.bird")});
    EXPECT_EQ(r.status, 1);
    const std::string log = testsupport::readFile(path);
    EXPECT_EQ(log.rfind("earlier run\n", 0), 0u) << "the file is added to";
    EXPECT_NE(log.find("BIRDFILE: "), std::string::npos) << log;
    EXPECT_NE(r.err.find(log.substr(std::string("earlier run\n").size())), std::string::npos)
        << r.err;

    r = run({"-k", home.file("no/such/dir/run.log"), "-I"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not open log file " + home.file("no/such/dir/run.log") +
                         ": No such file or directory\n");
}

TEST_F(FrontEnd, StoreRootIsUnderHomeWhenNoDirectoryIsGiven)
{
    testsupport::ProcessOptions options;
    options.env["HOME"] = home.path();
    RunResult r = runUpdater({"-I"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(storeRootExists(home.path() + "/.veltrane"));
}

TEST_F(FrontEnd, UnusableStoreDirectoryStopsBeforeAnyCommand)
{
    TempDir dir;
    testsupport::writeFile(dir.file("plainfile"), "x");
    const std::string bad = dir.file("plainfile");
    RunResult r = run({"-G", "-d", "1", "-i", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not find updater directory at " + bad + "/updater\n" + bad +
                         " is not a folder\n");

    // A folder the user may not write in: the program runs as an unprivileged user, which
    // only root can switch to.
    if (geteuid() != 0) return;
    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    r = testsupport::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          testsupport::buildDir() + "/Updater", "-I", "-i", locked + "/store"},
                         60000, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not find updater directory at " + locked +
                         "/store/updater\nNo permission to create folders in " + locked +
                         ": Permission denied\n");
}

TEST_F(FrontEnd, CommandsWithoutTheirRequiredSerialOrPort)
{
    // The wording and the amount of help differ by command: -G points to --help, -B and -L print
    // the short usage, and -U and -N give the message alone.
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-U"}, "Must specify the specific device to be updated\n"},
        {{"-N"}, "Must specify the serial port used for connecting\n"},
        {{"-B"},
         "Error must supply a serial number for the List Builds command\n" + sUsage("short")},
        {{"-L"},
         "Error must supply a serial number for the List Local Builds command\n" + sUsage("short")},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.words);
        EXPECT_EQ(r.status, 1) << c.words[0];
        EXPECT_EQ(r.err, c.err) << c.words[0];
    }
}

TEST_F(FrontEnd, DiscoverWinsOverUpdate)
{
    RunResult r = run({"-U", "-D", "-d", "40F5849A", "-t", "RECOVER"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Searching for Kestrelon devices\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("update"), std::string::npos) << r.err;

    // Looking for the router's link kind goes on to TCP/IP: only in a namespace of its own.
    std::string why;
    if (!privateNetworkAvailable(&why)) KX_LAB_SKIP() << why;
    RunResult routed = runUpdaterInPrivateNetwork({"-i", home.path(), "-D", "-r", "D272031D"});
    EXPECT_EQ(routed.status, 1) << "no such router";
    EXPECT_EQ(routed.err, "Router D272031D was not found\n");
    EXPECT_NE(routed.out.find("Searching for Kestrelon Network devices connected to D272031D\n"),
              std::string::npos)
        << routed.out;
}

TEST_F(FrontEnd, ParametersAreLoggedUnderTheApplicationBit)
{
    RunResult r = run({"-X", "0x10000", "-I", "-l", "word"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\nApplication parameters:[Updater]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-l]\n\t[word]\n"), std::string::npos)
        << r.err;
}

} // namespace
