/*
 * Feeds answer bodies and version strings straight to the static helpers of UpdateServerRequest,
 * without a server. An answer is first split into lines, the first line is checked for the status,
 * and one of the parsers then reads the lines after it. Builds taken from such a list are finally
 * sorted by version. Outputs are preset in many cases to show which of them a short answer leaves
 * alone.
 */
#include "LogCapture.h"
#include "UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using BuildVector = UpdateServerRequest::BuildVector;

TEST(UpdateServerAnswer, LinesSplitAtLineFeedsSkippingEmptyOnes)
{
    // The carriage return stays on its line; the parsers that care about it cut it off later.
    EXPECT_EQ(UpdateServerRequest::SplitAnswerLines("ok\n\n100;1.2.3\r\n\nlast"),
              (Lines{"ok", "100;1.2.3\r", "last"}));
    EXPECT_TRUE(UpdateServerRequest::SplitAnswerLines("").empty());
    EXPECT_TRUE(UpdateServerRequest::SplitAnswerLines("\n\n").empty());
}

TEST(UpdateServerAnswer, StatusLineMustBeginWithLowerCaseOk)
{
    // Only the first two characters count, so "okay" passes. Empty lines vanish in the split,
    // which lets "\n\nok" pass, while "o\nk" fails because its first line is just "o".
    struct {
        const char* body;
        bool ok;
    } cases[] = {{"ok\n", true},      {"okay\n", true},  {"ok", true}, {"\n\nok\n", true},
                 {"OK\n", false},     {" ok\n", false},  {"", false},  {"o\nk\n", false},
                 {"no\nok\n", false}, {"error\n", false}};
    for (const auto& c : cases)
        EXPECT_EQ(UpdateServerRequest::IsStatusOK(UpdateServerRequest::SplitAnswerLines(c.body)),
                  c.ok)
            << c.body;
}

TEST(UpdateServerAnswer, BuildListKeepsFirstEntryPerBuildAndSkipsShortLines)
{
    UpdateServerRequest::BuildMap builds;
    // The status line is not taken as an entry, and the second line for build 100 does not replace
    // 2.1.0 by 9.9.9.
    UpdateServerRequest::ParseBuildList(
        UpdateServerRequest::SplitAnswerLines("ok\n100;2.1.0\nx\n101;2.2.0\n100;9.9.9\n"), builds);
    EXPECT_EQ(builds, (UpdateServerRequest::BuildMap{{"100", "2.1.0"}, {"101", "2.2.0"}}));

    builds.clear();
    // Runs of semicolons count as one separator, so "202;;3.0.0" still yields a version and ";;;"
    // yields no entry at all. A build without a version is kept with an empty one, and a third
    // piece is ignored.
    UpdateServerRequest::ParseBuildList(
        {"ok", "200", "201;2.0.1\r", ";;;", "202;;3.0.0", "12;1.0.0;extra"}, builds);
    EXPECT_EQ(builds, (UpdateServerRequest::BuildMap{
                          {"200", ""}, {"201", "2.0.1"}, {"202", "3.0.0"}, {"12", "1.0.0"}}));
}

TEST(UpdateServerAnswer, QueryBuildTakesLineTwoWholeAndCutsLineThreeAtCarriageReturn)
{
    // The variables carry over from call to call, so each step also shows what a shorter answer
    // leaves untouched.
    std::string build = "keep", firmware = "keep";
    UpdateServerRequest::ParseQueryBuild({"ok"}, build, firmware);
    EXPECT_EQ(build, "keep");
    EXPECT_EQ(firmware, "keep");
    UpdateServerRequest::ParseQueryBuild({"ok", "4711"}, build, firmware);
    EXPECT_EQ(build, "4711");
    EXPECT_EQ(firmware, "keep");
    UpdateServerRequest::ParseQueryBuild({"ok", "4712 x", "fw-id\rjunk"}, build, firmware);
    EXPECT_EQ(build, "4712 x");
    EXPECT_EQ(firmware, "fw-id");
}

TEST(UpdateServerAnswer, RecoveryInfoReadsHexSerialAndAnyBaseBuild)
{
    // The serial is hex with or without capitals. The build follows the prefix rules of C: 0x10 is
    // 16, 010 is octal and gives 8, 123 is decimal.
    struct {
        Lines lines;
        uint32_t serial, build;
    } cases[] = {
        {{"ok", "40F5849A", "0x10"}, 0x40F5849A, 16},
        {{"ok", "40f5849a", "123"}, 0x40F5849A, 123},
        {{"ok", "1", "010"}, 1, 8},
        {{"ok", "2181F0EE"}, 0x2181F0EE, 77}, // missing build line leaves the build
        {{"ok"}, 55, 77},
    };
    for (const auto& c : cases) {
        uint32_t serial = 55, build = 77;
        UpdateServerRequest::ParseRecoveryInfo(c.lines, &serial, &build);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(build, c.build);
    }
    // Null outputs are allowed; the check is that the call returns.
    UpdateServerRequest::ParseRecoveryInfo({"ok", "1", "2"}, nullptr, nullptr);
}

TEST(UpdateServerVersions, SplitNeedsExactlyThreePieces)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitKestrelonVersion("2.12.5"), (V{"2", "12", "5"}));
    EXPECT_EQ(UpdateServerRequest::SplitKestrelonVersion("..."), V{});
    // Empty pieces count: two dots make three pieces, three dots make four and are refused. A
    // refusal is an empty vector.
    EXPECT_EQ(UpdateServerRequest::SplitKestrelonVersion(".."), (V{"", "", ""}));
    EXPECT_EQ(UpdateServerRequest::SplitKestrelonVersion("2.12"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitKestrelonVersion("2.12.5.1"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitKestrelonVersion(""), V{});
}

TEST(UpdateServerVersions, SortPutsNewestFirstComparingNumbers)
{
    // Compared as text, 2.2.0 would come before 2.10.0; as numbers, 10 is greater than 2.
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion(
                  {{"100", "2.1.0"}, {"101", "2.10.0"}, {"102", "2.2.0"}}),
              (BuildVector{{"101", "2.10.0"}, {"102", "2.2.0"}, {"100", "2.1.0"}}));
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion({{"100", "2.1.0"}, {"101", "2.2.0"}}),
              (BuildVector{{"101", "2.2.0"}, {"100", "2.1.0"}}));
    // Components keep their low 8 bits: 2.256.0 counts as 2.0.0.
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion({{"1", "2.256.0"}, {"2", "2.1.0"}}),
              (BuildVector{{"2", "2.1.0"}, {"1", "2.256.0"}}));
    EXPECT_TRUE(UpdateServerRequest::SortBuildsByVersion({}).empty());
}

TEST(UpdateServerVersions, SortKeepsValidVersionsNewestFirstAmongInvalidOnes)
{
    // Versions that are not three numbers follow the valid ones in build order, whatever
    // their number and place, so the order is consistent.
    UpdateServerRequest::BuildMap builds;
    // Some of these fail at the split ("1.2" has two pieces), others split into three pieces but
    // do not convert ("x.y.z", "..").
    const char* invalid[] = {"", "x.y.z", "1.2", "abc", "1.2.3.4", "..", "9.9.x"};
    int n = 0;
    for (const char* v : invalid) builds[std::to_string(500 + n++)] = v;
    // 7 and 40 share no factor, so the minor numbers 0 to 39 each occur once but out of order:
    // build 101 gets 7, build 106 gets 42 % 40 = 2. All stay below 256, so none is cut to its low
    // 8 bits.
    for (int i = 0; i < 40; ++i)
        builds[std::to_string(100 + i)] = "1." + std::to_string((i * 7) % 40) + ".0";
    const BuildVector sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    for (size_t i = 0; i < 40; ++i) {
        ASSERT_FALSE(UpdateServerRequest::SplitKestrelonVersion(sorted[i].second).empty());
        EXPECT_EQ(sorted[i].second, "1." + std::to_string(39 - i) + ".0");
    }
    // The invalid versions were given builds 500 to 506, so position 40 must hold 500, position 41
    // must hold 501, and so on.
    for (size_t i = 40; i < sorted.size(); ++i)
        EXPECT_EQ(sorted[i].first, std::to_string(500 + (i - 40)));
}

TEST(UpdateServerVersions, SortLogsVersionsItCannotOrder)
{
    const std::string prefix = "_sortVersion: Exception converting version: ";
    struct {
        UpdateServerRequest::BuildMap builds;
        std::string log;
    } cases[] = {
        // Not three parts: logged only when a three-part version has to be ordered with it.
        {{{"1", "2.1.0"}, {"2", "1.2"}, {"3", "3.0.0"}}, prefix + "1.2\n"},
        {{{"1", "1.2"}, {"2", "abc"}}, ""},
        // Three parts that do not convert are always logged.
        {{{"1", "x.1.0"}}, prefix + "x.1.0\n"},
        {{{"1", "2.1.0"}, {"2", "2.2.0"}}, ""},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log(DEBUG_ServerComm);
        UpdateServerRequest::SortBuildsByVersion(c.builds);
        // The whole log is compared, so a version reported more than once during the sort would
        // fail.
        EXPECT_EQ(log.text(), c.log);
    }
}

} // namespace
