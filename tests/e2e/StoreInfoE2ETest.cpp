// -I: what the store holds for a device (-d) or for every stored device (-D), shown by the
// real program without touching the store.
#include "BirdFixtures.h"
#include "E2EHelpers.h"
#include "StoreListing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Runs the program's -I command on a prepared store and compares its output line by line. SetUp
// builds one full device folder, one empty device folder and one folder that is no device; run()
// adds the store's path to each command. The first test takes a listing of the whole tree before
// its runs and compares it at the end, so a file that was added, removed or changed would show.
class StoreInfoE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string device = root() + "/40F5849A";
        std::filesystem::create_directories(device);
        std::filesystem::create_directories(root() + "/0000ABCD"); // a directory only
        std::filesystem::create_directories(root() + "/notes");    // not a device
        ASSERT_TRUE(testsupport::writeFile(device + "/.settings",
                                           "LATEST_DOWNLOAD=101.bird\nLATEST_TRANSFER=99.bird\n"));
        ASSERT_TRUE(testsupport::writeFile(
            device + "/.history", "2027-01-02 10:00:00\tupdate\t99\t101.bird\t0 aErrNone\t3.250\t"
                                  "bench A\n"));
        // A real firmware file, because the listing shows its version, 2.12.5, beside the build
        // number.
        ASSERT_TRUE(testsupport::makeBirdsFromJson(
            store.file("fw.json"),
            R"({"output": ")" + device +
                R"(/101.bird", "blocks": [{"kind": "info", "build": 101, "version": "2.12.5", )"
                R"("serial": "40F5849A", "model": "KX-Hub-A4"},)"
                R"({"kind": "firmware", "address": "0x8000", "source": "count=100"}]})"));
        // Has no build number in its name, so the listing is expected to show the plain file name
        // among the builds.
        ASSERT_TRUE(testsupport::writeFile(device + "/notes.txt", "not a firmware file"));
    }
    std::string root() const { return store.path() + "/updater"; }
    testsupport::RunResult run(std::vector<std::string> words)
    {
        words.insert(words.end(), {"-i", store.path()});
        return runUpdater(words);
    }

    testsupport::TempDir store;
};

// Expected for -d and, as the second part, for -D. The settings name 99.bird, which is not stored;
// they are shown as written, while the builds come from the folder.
const Lines kDevice = {
    "Stored device 40F5849A:",
    "    Settings:",
    "        LATEST_DOWNLOAD=101.bird",
    "        LATEST_TRANSFER=99.bird",
    "    Stored builds:",
    "        101 (2.12.5)",
    "        notes.txt",
    "    History:",
    "        2027-01-02 10:00:00\tupdate\t99\t101.bird\t0 aErrNone\t3.250\tbench A",
};

TEST_F(StoreInfoE2E, OneDeviceOrEveryStoredDeviceIsShownAndNothingIsWritten)
{
    const auto before = listTree(store.path());
    // The lower-case serial must find the upper-case folder.
    const auto one = run({"-I", "-d", "40f5849a"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(outputLines(one.out), kDevice);

    const auto all = run({"-I", "-D"});
    EXPECT_EQ(all.status, 0) << all.err;
    // The empty device comes first, as 0000ABCD sorts before 40F5849A, and shows (none) in each
    // section. The folder "notes" must not appear.
    Lines expected = {"Stored device 0000ABCD:", "    Settings:",  "        (none)",
                      "    Stored builds:",      "        (none)", "    History:",
                      "        (none)"};
    expected.insert(expected.end(), kDevice.begin(), kDevice.end());
    EXPECT_EQ(outputLines(all.out), expected);

    // A short serial is padded to eight digits, so "1" becomes 00000001.
    const auto unknown = run({"-I", "-d", "1"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "No stored information for device 00000001\n");
    EXPECT_EQ(listTree(store.path()), before) << "showing the store changes nothing in it";
}

TEST_F(StoreInfoE2E, AnEmptyStoreSaysSo)
{
    // Clears what SetUp made but keeps the updater folder, so the store exists and is empty; that
    // is a normal answer with status 0.
    std::filesystem::remove_all(root());
    ASSERT_TRUE(std::filesystem::create_directories(root()));
    const auto r = run({"-I", "-D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(outputLines(r.out), (Lines{"No stored devices"}));
}

} // namespace
