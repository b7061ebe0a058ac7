// -C -f FILE: the program checks a firmware file, lists what it holds and says why one
// cannot be used.
#include "BirdFixtures.h"
#include "E2EHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// The expected texts below repeat these values: the listing shows all four, and the wrong-module
// case relies on the serial 40F5849A.
const std::string kInfo = "build=12400,version=2.16.0,serial=40F5849A,model=KX-Hub-C8";

// Firmware files are made in one temporary folder and the program's store is another, so a file
// under test is never also a stored build. GoogleTest builds a new fixture for each test, so both
// folders start afresh.
class CheckE2E : public ::testing::Test {
protected:
    // A file made by the lab's maker from these options (the info block first).
    std::string make(const std::string& name, std::vector<std::string> options)
    {
        const std::string path = dir.file(name);
        // The options are taken by value and the output path and info block go in front, so
        // callers list just the blocks and defects they want. A failed make is recorded but does
        // not stop the test, and the path is returned either way.
        options.insert(options.begin(), {"-o", path, "--info", kInfo});
        EXPECT_TRUE(testsupport::makeBird(options)) << name;
        return path;
    }
    RunResult check(const std::vector<std::string>& words)
    {
        std::vector<std::string> all = {"-C", "-i", store.path()};
        all.insert(all.end(), words.begin(), words.end());
        return runUpdater(all);
    }

    TempDir dir;
    TempDir store;
};

TEST_F(CheckE2E, AGoodFileIsListedAndPasses)
{
    // Two blocks are asked for here and three are expected, because make() adds the info block.
    const std::string path = make(
        "good.bird", {"--loader", "0x20000000:random=2048", "--firmware", "0x8000:random=6000"});
    const RunResult r = check({"-f", path, "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so column widths count too. The sizes follow from the options:
    // random=2048 is listed as 2048 bytes and random=6000 as 6000.
    EXPECT_EQ(outputLines(r.out), (std::vector<std::string>{
                                      "Firmware file " + path,
                                      "  Format version  0x0101",
                                      "  Build           12400",
                                      "  Version         2.16.0",
                                      "  Model           KX-Hub-C8",
                                      "  Serial number   40F5849A",
                                      "  Blocks          3",
                                      "    info                                64 bytes",
                                      "    loader          at 0x20000000      2048 bytes",
                                      "    firmware        at 0x00008000      6000 bytes",
                                      "Firmware file " + path + " can be installed",
                                  }));
}

TEST_F(CheckE2E, EachProblemIsNamedWithThePath)
{
    const std::string firmware = "0x8000:random=600";
    testsupport::writeFile(dir.file("notes.txt"), "not firmware\n");
    // The calls to make() run while this table is being filled, so the files exist before the
    // first check. missing.bird is named but not created, and dir.path() is the folder itself.
    const struct {
        std::string path;
        std::vector<std::string> more;
        std::string error; // "PATH" stands for the path
    } cases[] = {
        {dir.file("missing.bird"), {}, "Firmware file PATH does not exist"},
        {dir.path(), {}, "Firmware file PATH is not a regular file"},
        {dir.file("notes.txt"), {}, "Firmware file PATH is not a firmware file"},
        {make("cut.bird", {"--firmware", firmware, "--truncate-file", "40"}),
         {},
         "Firmware file PATH is truncated or damaged: its contents do not unpack"},
        {make("short.bird", {"--firmware", firmware, "--declared-blocks", "5"}),
         {},
         "Firmware file PATH is truncated or damaged: its blocks do not add up"},
        {make("empty.bird", {}),
         {},
         "Firmware file PATH cannot be sent: it has no firmware blocks"},
        {make("other.bird", {"--firmware", firmware}),
         {"-d", "2181F0EE"},
         "Firmware file PATH is made for module 40F5849A, not 2181F0EE"},
        {"", {}, "-C checks the firmware file given with -f FILE"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.more;
        // The file goes in front of the case's own words, giving for example -f PATH -d 2181F0EE.
        // The case with an empty path leaves -f out altogether, which is what its message is
        // about.
        if (!c.path.empty()) words.insert(words.begin(), {"-f", c.path});
        const RunResult r = check(words);
        EXPECT_EQ(r.status, 1) << c.error;
        std::string error = c.error;
        const size_t mark = error.find("PATH");
        // 4 is the length of "PATH"; the message of the case without a file has no such mark and
        // is compared unchanged.
        if (mark != std::string::npos) error.replace(mark, 4, c.path);
        EXPECT_EQ(r.err, error + "\n");
    }
}

// An update from a file that cannot be used stops at the file and says why, before any
// module is looked for.
TEST_F(CheckE2E, AnUpdateFromAnUnusableFileSaysWhy)
{
    testsupport::writeFile(dir.file("notes.txt"), "not firmware\n");
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {dir.file("missing.bird"), " does not exist"},
        {dir.path(), " is not a regular file"},
        {dir.file("notes.txt"), " is not a firmware file"},
    };
    for (const auto& c : cases) {
        // No bench or network lab is started here, so 40F5849A is not provided by the test.
        const RunResult r = runUpdater({"-U", "-d", "40F5849A", "-f", c.path, "-i", store.path()});
        EXPECT_EQ(r.status, 1) << c.path;
        // Standard error is compared whole: the general line first, then the same sentence that -C
        // gives for that file. A further message about a module would make this fail.
        EXPECT_EQ(r.err, "Failed to load bird file\nFirmware file " + c.path + c.why + "\n");
    }
}

} // namespace
