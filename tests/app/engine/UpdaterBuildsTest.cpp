// The engine's build operations on the paths the command line cannot reach: arguments it
// already checks, and a store that cannot be opened.
#include "BuildNumber.h"
#include "CannedServer.h"
#include "CaptureDisplay.h"
#include "TestSupport.h"
#include "Updater.h"

#include <gtest/gtest.h>

namespace {

using testsupport::CaptureDisplay;
// Checks how Updater turns bad input and an unusable store into a plain return value and an error
// line on the display. Failed downloads return build 0 and a failed local listing returns an empty
// list, so the tests read the CaptureDisplay to tell the reasons apart. The last test needs no
// Updater: it gives storedBuild setting values and expects 0 for those that name no build.
const int kError = UpdaterDisplayInterface::LEVEL_ERROR;

TEST(UpdaterBuilds, DownloadRefusesBadArgumentsBeforeAskingTheServer)
{
    CaptureDisplay display;
    testsupport::TempDir store;
    Updater updater("http://127.0.0.1:1/cgi/u", store.path(), display);
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "12a", false, false), 0u);
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "-5", false, false), 0u);
    // 99999999999 is all digits but larger than 4294967295, the most a uint32_t holds.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "99999999999", false, false), 0u);
    // An empty build string draws no complaint of its own; the zero serial number is what is
    // refused.
    EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.text(kError), "Build number '12a' must be an number\n"
                                    "Build number '-5' must be an number\n"
                                    "Build number '99999999999' must be an number\n"
                                    "Serial Number must be non-zero\n");
    EXPECT_EQ(display.lines.size(), 4u) << "errors only";
}

TEST(UpdaterBuilds, StoreThatCannotBeOpenedIsReportedWithTheCaller)
{
    testsupport::TempDir dir;
    // A regular file stands where the store directory should be, so opening the store throws.
    const std::string notADirectory = dir.file("plain-file");
    ASSERT_TRUE(testsupport::writeFile(notADirectory, "x"));

    CaptureDisplay display;
    CannedServer server(CannedServer::Answer(200, "ok\n")); // the ping before the store
    Updater updater(server.url(), notADirectory, display);
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 0u);
    EXPECT_TRUE(updater.Get_BuildListLocal(0x40F5849A).empty());
    ASSERT_EQ(display.lines.size(), 2u);
    const std::string prefix[] = {
        "Failed to Create UpdaterStore in: Download_Firmware - Exception: ",
        "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: "};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(display.lines[i].level, kError);
        // rfind from position 0 tests for a prefix. The exception's own text can vary by platform,
        // so below only its presence is checked.
        EXPECT_EQ(display.lines[i].text.rfind(prefix[i], 0), 0u) << display.lines[i].text;
        EXPECT_GT(display.lines[i].text.size(), prefix[i].size()) << "the reason follows";
    }
}

TEST(UpdaterBuilds, AStoredSettingNamesABuildOnlyAsANumberOrNumberDotBird)
{
    // The whole value must be digits, optionally followed by exactly ".bird". 4294967295 is the
    // largest build accepted, and one more gives 0.
    const struct {
        const char* value;
        uint32_t build;
    } cases[] = {
        {"42", 42},
        {"42.bird", 42},
        {"42-test.bird", 0}, // a file name that starts with digits is not build 42
        {"/home/me/fw/42.bird", 0},
        {"42.bird.bak", 0},
        {".bird", 0},
        {"", 0},
        {"-42", 0},
        {"4294967295.bird", 4294967295u},
        {"4294967296", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(storedBuild(c.value), c.build) << c.value;
}

} // namespace
