#include "Log.h"
#include "Parameters.h"

#include "CaptureDisplay.h"
#include "ParseCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::CaptureDisplay;
using testsupport::parseCommandLine;
using testsupport::ParsedCommandLine;

namespace {

TEST(CommandLine, DefaultsBeforeAnyOption)
{
    ParsedCommandLine p = parseCommandLine({});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.applicationName, "Updater");
    EXPECT_EQ(p.params.transport, 1u);
    EXPECT_EQ(p.params.baudRate, 115200u);
    EXPECT_TRUE(p.params.ueiBytesLoad);
    EXPECT_EQ(p.params.logFileName, "Updater.log");
    EXPECT_EQ(p.params.url, DefaultHttpsURL());
    EXPECT_EQ(p.params.url.rfind("https://", 0), 0u);
    EXPECT_FALSE(p.params.homeDirectory.empty());
}

TEST(CommandLine, SerialNumbersAcceptHexWithOrWithoutPrefix)
{
    struct Case {
        std::string arg;
        uint32_t serial;
        std::string error; // empty when accepted
    } cases[] = {
        {"0x40f5849a", 0x40F5849A, ""},
        {"40F5849A", 0x40F5849A, ""},
        {"0X1", 1, ""},
        {"0", 0, "Invalid serial number obtained from argument [0]\n"},
        {"0x", 0, "Invalid serial number obtained from argument []\n"},
        {"12G4", 0, "Invalid serial number obtained from argument [12G4]\n"},
        {"123456789", 0, "Invalid serial number obtained from argument [123456789]\n"},
    };
    for (const Case& c : cases) {
        ParsedCommandLine d = parseCommandLine({"-d", c.arg});
        EXPECT_EQ(d.result, c.error.empty() ? 0 : 1) << c.arg;
        EXPECT_EQ(d.params.deviceSerialNumber, c.serial) << c.arg;
        EXPECT_EQ(d.errors, c.error) << c.arg;
        ParsedCommandLine r = parseCommandLine({"-r", c.arg});
        EXPECT_EQ(r.params.routerSerialNumber, c.serial) << c.arg;
        if (!c.error.empty()) {
            EXPECT_EQ(r.errors, "Invalid router " + c.error.substr(8)) << c.arg;
        }
    }
}

TEST(CommandLine, DecimalArgumentsForBuildAndBaud)
{
    struct Case {
        std::vector<std::string> words;
        int result;
        std::string build;
        uint32_t baud;
        std::string error;
    } cases[] = {
        {{"-b", "007"}, 0, "7", 115200, ""},
        {{"-b="}, 0, "0", 115200, ""},
        {{"-b", "12a"},
         1,
         "",
         115200,
         "Invalid format for \"-b\" parameter, unprocessed characters [a]\n"},
        {{"-b", "99999999999"},
         1,
         "",
         115200,
         "Invalid format for \"-b\" parameter, unprocessed characters [99]\n"},
        {{"-o", "9600"}, 0, "", 9600, ""},
        {{"-o=12x4"},
         1,
         "",
         115200,
         "Invalid format for \"-o\" parameter, unprocessed characters [x4]\n"},
    };
    for (const Case& c : cases) {
        ParsedCommandLine p = parseCommandLine(c.words);
        EXPECT_EQ(p.result, c.result) << c.words[0];
        EXPECT_EQ(p.params.build, c.build) << c.words[0];
        EXPECT_EQ(p.params.baudRate, c.baud) << c.words[0];
        EXPECT_EQ(p.errors, c.error) << c.words[0];
    }
}

TEST(CommandLine, TransportIsACaseSensitivePrefixTest)
{
    struct Case {
        std::string arg;
        uint32_t transport;
        int result;
    } cases[] = {
        {"USB", 1, 0},       {"USB2", 1, 0}, {"TCPIP", 2, 0}, {"TCP", 2, 0},
        {"RECOVER", 255, 0}, {"tcp", 0, 1},  {"REC", 0, 1},
    };
    for (const Case& c : cases) {
        ParsedCommandLine p = parseCommandLine({"-t", c.arg});
        EXPECT_EQ(p.result, c.result) << c.arg;
        EXPECT_EQ(p.params.transport, c.transport) << c.arg;
        EXPECT_TRUE(p.params.transportGiven);
        if (c.result) {
            EXPECT_EQ(p.errors, "Invalid transport type:[" + c.arg +
                                    "]\nMust be one of the following: USB, TCPIP, RECOVER\n");
        }
    }
}

TEST(CommandLine, OptionMatchingByExactTextOrUniquePrefix)
{
    struct Case {
        std::vector<std::string> words;
        uint32_t commands;
        bool override;
        bool help;
    } cases[] = {
        {{"-OVER"}, 0, true, false},       // unique prefix of -OVERRIDE
        {{"--he"}, CMD_HELP, false, true}, // unique prefix of --help
        {{"-B", "-L"}, CMD_LIST_BUILDS | CMD_LIST_LOCAL, false, false},
        {{"-Z", "anything"}, CMD_HIDDEN, false, false},
        {{"-D", "-h", "-Y"}, CMD_DISCOVER | CMD_HELP, false, true}, // parsing stops at help
    };
    for (const Case& c : cases) {
        ParsedCommandLine p = parseCommandLine(c.words);
        EXPECT_EQ(p.result, 0) << c.words[0];
        EXPECT_EQ(p.params.commands.Bits(), c.commands) << c.words[0];
        EXPECT_EQ(p.params.override, c.override) << c.words[0];
        EXPECT_EQ(p.params.helpRequested, c.help) << c.words[0];
        EXPECT_EQ(p.errors, "") << c.words[0];
    }
}

TEST(CommandLine, WordsThatCannotBeUsedAreRefusedAndNamed)
{
    struct Case {
        std::vector<std::string> words;
        uint32_t commands; // what was read besides the refused word
        std::string error;
    } cases[] = {
        {{"--dry-walk", "-U"}, CMD_UPDATE, "Unknown option --dry-walk\n"},
        {{"-q", "-D"}, CMD_DISCOVER, "Unknown option -q\n"},
        {{"-B", "words", "-L"}, CMD_LIST_BUILDS | CMD_LIST_LOCAL, "Unexpected argument words\n"},
        {{"-", "-D"}, CMD_DISCOVER, "Unexpected argument -\n"},
        {{"--htt"}, 0, "Ambiguous option --htt (--http, --https)\n"},
        {{"-B=1"}, 0, "Option -B takes no argument\n"},
        {{"-U", "-f"}, CMD_UPDATE, "Option -f needs a file name\n"},
        {{"-d", "-D"}, CMD_DISCOVER, "Option -d needs a serial number\n"}, // -D still read
        {{"-t", "-U"}, CMD_UPDATE, "Option -t needs a transport (USB, TCPIP or RECOVER)\n"},
        {{"-X", "0x1q"}, 0, "Invalid format for \"-X\" parameter, unprocessed characters [q]\n"},
    };
    for (const Case& c : cases) {
        ParsedCommandLine p = parseCommandLine(c.words);
        EXPECT_EQ(p.result, 1) << c.words[0];
        EXPECT_EQ(p.params.commands.Bits(), c.commands) << c.words[0];
        EXPECT_EQ(p.errors, c.error) << c.words[0];
    }
}

TEST(CommandLine, UrlOptionsCountAndOnlyOneIsAllowed)
{
    ParsedCommandLine one = parseCommandLine({"-u", "http://127.0.0.1:9/cgi/u"});
    EXPECT_EQ(one.result, 0);
    EXPECT_EQ(one.params.url, "http://127.0.0.1:9/cgi/u");
    EXPECT_EQ(parseCommandLine({"--http"}).params.url, DefaultHttpURL());

    // -u takes host:port as its help says, made into the default scheme's URL, and only
    // http and https URLs.
    const std::string scheme = DefaultURL().substr(0, DefaultURL().find("://"));
    struct Case {
        std::string arg;
        std::string url; // empty: refused
    } cases[] = {
        {"127.0.0.1:8080", scheme + "://127.0.0.1:8080/cgi/u"},
        {"updates.example:80/other/path", scheme + "://updates.example:80/other/path"},
        {"HTTPS://h:1/cgi/u", "HTTPS://h:1/cgi/u"},
        {"ftp://h/cgi/u", ""},
        {"file:///etc/passwd", ""},
    };
    for (const Case& c : cases) {
        ParsedCommandLine p = parseCommandLine({"-u", c.arg});
        EXPECT_EQ(p.result, c.url.empty() ? 1 : 0) << c.arg;
        if (c.url.empty())
            EXPECT_EQ(p.errors, "Update server URL [" + c.arg + "] is neither http nor https\n");
        else
            EXPECT_EQ(p.params.url, c.url);
    }

    const std::string multiple =
        "Multiple update server URLs specified. Choose one of: --https, --http, or -U "
        "<host:port>.\n";
    for (auto words : {std::vector<std::string>{"--http", "--https"},
                       std::vector<std::string>{"-u", "x", "--https"}}) {
        ParsedCommandLine p = parseCommandLine(words);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.errors, multiple);
    }
}

TEST(CommandLine, EveryRefusedOptionIsReportedInOneRun)
{
    ParsedCommandLine p = parseCommandLine({"-Y", "-d", "zz", "-b", "1x"});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.errors, "Unhandled command: [-Y]\n"
                        "Invalid serial number obtained from argument [zz]\n"
                        "Invalid format for \"-b\" parameter, unprocessed characters [x]\n");
}

TEST(CommandLine, HelpAfterARefusedOptionStillSucceeds)
{
    ParsedCommandLine p = parseCommandLine({"-t", "foo", "-h"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.params.helpRequested);
    EXPECT_NE(p.errors.find("Invalid transport type:[foo]"), std::string::npos);
}

TEST(CommandLine, LogMaskAddsUpAndABadMaskIsRefused)
{
    ParsedCommandLine p = parseCommandLine({"-X", "0x400", "-X", "3"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.params.logMaskGiven);

    // The mask takes effect while parsing; check it before the helper clears it.
    std::vector<const char*> argv = {"Updater", "-X", "0x400", "-X", "3", "-X", "7q"};
    CaptureDisplay display;
    Parameters params;
    EXPECT_EQ(_get_params(display, static_cast<int>(argv.size()), argv.data(), &params), 1);
    EXPECT_EQ(Log::package_bitmask, 0x403u);
    EXPECT_EQ(display.text(1), "Invalid format for \"-X\" parameter, unprocessed characters [q]\n");
    Log::DeactivatePackage(~0u);
}

TEST(CommandLine, StoredOnlyFieldsAndFlags)
{
    ParsedCommandLine p = parseCommandLine({"-i", "/tmp/x", "-f", "a.bird", "-s", "/dev/ttyS0",
                                            "-l", "note", "-k", "my.log", "-e", "-n", "-m", "0"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.storeDirectory, "/tmp/x");
    EXPECT_EQ(p.params.birdFilePath, "a.bird");
    EXPECT_EQ(p.params.serialPort, "/dev/ttyS0");
    EXPECT_EQ(p.params.deviceLogMessage, "note");
    EXPECT_EQ(p.params.logFileName, "my.log");
    EXPECT_TRUE(p.params.echoEnabled);
    EXPECT_TRUE(p.params.nFlag);
    EXPECT_FALSE(p.params.ueiBytesLoad);
    EXPECT_TRUE(parseCommandLine({"-m", "true"}).params.ueiBytesLoad);
    EXPECT_TRUE(parseCommandLine({"-m", "1"}).params.ueiBytesLoad);
}

TEST(CommandLine, ArgumentReadersPointAtTheFirstRefusedCharacter)
{
    const char* end = nullptr;
    EXPECT_EQ(_get_hex_arg("fF09", &end), 0xFF09u);
    EXPECT_EQ(*end, '\0');
    const char* text = "12G4";
    // A refused character makes the whole value 0, not the 0x12 read so far. A caller has to look
    // at end to tell this from a real zero.
    EXPECT_EQ(_get_hex_arg(text, &end), 0u);
    EXPECT_EQ(end, text + 2);
    // The largest 32-bit value is still accepted.
    EXPECT_EQ(_get_int_arg("4294967295", &end), 4294967295u);
    // Without a place to report the stopping point the reader returns 0, even for valid digits.
    EXPECT_EQ(_get_int_arg("42", nullptr), 0u);
}

} // namespace

namespace {

// --json is a flag of its own beside --dry-run, reached by any unique prefix.
TEST(CommandLine, JsonIsAFlagThatPrefixesReachAndThatLeavesDryRunAlone)
{
    const struct {
        std::vector<std::string> words;
        int result;
        bool json;
        bool dryRun;
    } cases[] = {
        {{"-D"}, 0, false, false},
        {{"--json", "-D"}, 0, true, false},
        {{"-D", "--j"}, 0, true, false},
        {{"--js", "-U", "-d", "40F5849A", "--dry-run"}, 0, true, true},
        {{"--dry-run", "-U", "-d", "40F5849A"}, 0, false, true},
        {{"--json=1", "-D"}, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        ParsedCommandLine p = parseCommandLine(c.words);
        EXPECT_EQ(p.result, c.result) << p.errors;
        if (c.result != 0) {
            EXPECT_NE(p.errors, "");
            continue;
        }
        EXPECT_EQ(p.params.json, c.json);
        EXPECT_EQ(p.params.dryRun, c.dryRun);
    }
}

} // namespace
