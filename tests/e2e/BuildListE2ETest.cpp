// -B and -L run by build/Updater against the virtual update server.
#include "E2EHelpers.h"
#include "LoopbackPort.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

using BuildListE2E = ServerCommandTest;

// The three builds are chosen so that neither the build number nor plain text order gives the
// expected result. Build 99 carries 2.10.0 and comes before build 100 with 2.9.1, and as text
// "2.9.1" would sort above "2.10.0". A pass therefore needs the version parts compared as numbers.
TEST_F(BuildListE2E, ServerListIsPrintedNewestVersionFirst)
{
    ASSERT_TRUE(lab.start());
    const auto r = runUpdater(args({"-B", "-d", "40F5849A"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(outputLines(r.out),
              (Lines{"Build List for device [40F5849A]:", "", "Build          \tVersion        ",
                     "101            \t2.12.5         ", "99             \t2.10.0         ",
                     "100            \t2.9.1          "}));
    EXPECT_EQ(r.err, "");
    // The request log is compared whole, so both the order (the op=hi request first, then the
    // list) and the absence of further requests are fixed here.
    EXPECT_EQ(lab.takeRequests(), (Lines{"GET /cgi/u?op=hi&rv=2& HTTP/1.1",
                                         "GET /cgi/u?op=builds&sn=40F5849A& HTTP/1.1"}));
}

TEST_F(BuildListE2E, UnknownDeviceReportsTheFailedListRequest)
{
    ASSERT_TRUE(lab.start());
    // The device is given as "1" and comes back as 00000001 in both streams, so the program pads
    // it to eight digits before using it.
    const auto r = runUpdater(args({"-B", "-d", "1"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve builds for 00000001\n"
                     "The server refused the request: error unknown device\n");
    EXPECT_EQ(outputLines(r.out), (Lines{"No builds found for device [00000001]"}));
}

// "host:port" of an http://host:port/... URL.
std::string sHostPort(const std::string& url)
{
    const size_t start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

// Whatever goes wrong with the server, -B names the URL it could not use and why, and fails.
TEST_F(BuildListE2E, ServerFaultsReportTheFailedRequestAndWhy)
{
    const struct {
        std::vector<std::string> fault;
        std::string why; // the line after the URL's; "host:port" stands for the server's
    } cases[] = {
        {{"--http-error", "500"}, "HTTP status 500 from host:port"},
        {{"--http-error", "404"}, "HTTP status 404 from host:port"},
        {{"--bad-status"}, "The server refused the request: error injected"},
        {{"--empty-answer"}, "The server refused the request: (no answer)"},
        {{"--close"}, "Request to host:port failed: "},
    };
    // The lab is started anew with the case's fault, and its URL is read after that start, so the
    // expected text belongs to the server this run talked to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault[0]);
        ASSERT_TRUE(lab.start(c.fault));
        const auto r = runUpdater(args({"-B", "-d", "40F5849A"}));
        EXPECT_EQ(r.status, 1);
        std::string why = c.why;
        const size_t mark = why.find("host:port");
        // 9 is the length of "host:port". The two refusal cases hold no such mark and stay as they
        // are.
        if (mark != std::string::npos) why.replace(mark, 9, sHostPort(lab.url()));
        // rfind with position 0 is a prefix test. It is needed for --close, whose message goes on
        // after "failed: " with a reason the table leaves open.
        EXPECT_EQ(r.err.rfind("Server request failed for " + lab.url() + "\n" + why, 0), 0u)
            << r.err;
        // Exactly two line ends: the prefix test alone would let further error lines pass.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_EQ(outputLines(r.out), (Lines{"No builds found for device [40F5849A]"}));
    }
    // Only the list request failing.
    ASSERT_TRUE(lab.start({"--fault-op", "builds", "--bad-status"}));
    // The fault is limited to op=builds, so the opening request succeeds and the message changes
    // from "Server request failed for" with the URL to "Failed to retrieve builds for" with the
    // device.
    const auto r = runUpdater(args({"-B", "-d", "40F5849A"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849A\n"
                     "The server refused the request: error injected\n");
}

// Both server commands name the URL they could not reach and why, and fail.
TEST_F(BuildListE2E, UnreachableServerIsReportedWithItsURLAndReason)
{
    for (const char* command : {"-B", "-G"}) {
        SCOPED_TRACE(command);
        const std::string url = testsupport::closedServerURL();
        // The lab is not started in this test, so the store and the closed URL are passed by hand.
        const auto r = runUpdater({command, "-d", "40F5849A", "-i", store.path(), "-u", url});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Server request failed for " + url + "\nCould not connect to " +
                             sHostPort(url) + ": Connection refused\n");
    }
}

TEST_F(BuildListE2E, LocalListShowsStoredVersionsAndStrayFiles)
{
    ASSERT_TRUE(lab.start());
    // The first download asks for build 100. The second names no build and brings 101, the newest,
    // as the listing below shows.
    ASSERT_EQ(runUpdater(args({"-G", "-d", "40F5849A", "-b", "100"})).status, 0);
    ASSERT_EQ(runUpdater(args({"-G", "-d", "40F5849A"})).status, 0);
    // Drops the requests made by the two downloads, so that the check at the end sees those of -L
    // alone.
    lab.takeRequests();
    // A stray note, a file that is no BIRD file, and one whose header passes but whose
    // contents are cut short.
    testsupport::writeFile(deviceDir() + "/notes.txt", "bench notes\n");
    testsupport::writeFile(deviceDir() + "/98.bird", "this is not firmware");
    const std::string good = lab.firmware("99");
    // The name 97 is in no server list; the half file must still be listed under its file name,
    // with an empty version.
    testsupport::writeFile(deviceDir() + "/97.bird", good.substr(0, good.size() / 2));

    const auto r = runUpdater(args({"-L", "-d", "40F5849A", "-X", "1"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Found VERSION in birdfile: " + deviceDir() + "/101.bird - Version: \n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Could NOT file VERSION in birdfile: " + deviceDir() + "/98.bird\n"),
              std::string::npos)
        << r.err;
    const Lines lines = outputLines(r.out);
    // Eight lines are three of heading, two builds with a version and three entries without. The
    // size must hold before begin() + 5 is used.
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
              (Lines{"Build List for device [40F5849A]:", "", "Build          \tVersion        ",
                     "101            \t2.12.5         ", "100            \t2.9.1          "}));
    // Entries without a version follow in any order.
    Lines rest(lines.begin() + 5, lines.end());
    // Sorted as text, digits come before letters, hence 97, 98, notes.txt.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (Lines{"97             \t               ", "98             \t               ",
                           "notes.txt      \t               "}));
    EXPECT_TRUE(lab.takeRequests().empty()) << "the local list never asks the server";
}

// An empty local list counts as success with nothing on standard error, unlike -B, which prints
// the same line but exits with 1.
TEST_F(BuildListE2E, LocalListOfAnUnknownDeviceIsEmpty)
{
    const auto r = runUpdater({"-L", "-d", "2181F0EE", "-i", store.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(outputLines(r.out), (Lines{"No builds found for device [2181F0EE]"}));
    EXPECT_EQ(r.err, "");
}

} // namespace
