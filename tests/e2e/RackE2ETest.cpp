// Several modules in one run of the real program (-U with a -d list or "-d all"): over
// TCP/IP in a namespace pair, on the USB bench, behind a router, with a faulty module, with
// an interruption and one at a time. After every success the module's flash equals the
// generic file's firmware with the module's serial number written in, byte for byte.
#include "BirdFixtures.h"
#include "FlashImage.h"
#include "LabE2E.h"
#include "LoopbackPort.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// A generic firmware file of the lab's maker (the serial number is written in for each
// module): a loader block and two small firmware blocks.
std::string sGenericJson(const std::string& output, const std::string& serial = "00000000")
{
    // The marker and 1500 random bytes start at 0x8000, so the generic addresses 0x8100 and 0x8200
    // set below fall 256 and 512 bytes into the first firmware block. If the block is moved or
    // shortened, both must still lie inside it. Two firmware blocks also give the "block 2 of 2"
    // that the progress check looks for.
    std::string json = R"({"output": ")" + output +
                       R"(", "blocks": [)"
                       R"({"kind": "info", "build": 777, "version": "2.16.0", "serial": ")" +
                       serial +
                       R"(", "model": "KX-Hub-A4"},)"
                       R"({"kind": "loader", "address": "0x20000000", "source": "count=300"},)"
                       R"({"kind": "firmware", "address": "0x8000", )"
                       R"("source": "marker=777:2.16.0+random=1500@5"},)"
                       R"({"kind": "firmware", "address": "0x10000", "source": "random=400@6"}])";
    // The generic section is added for the default serial number alone. With another one, such as
    // 56000001 for one.bird, it is left out and the program treats the file as made for that
    // single module.
    if (serial == "00000000")
        json += R"(, "generic": {"serial_address": "0x8100", "descriptor_address": "0x8200"})";
    return json + "}";
}

// Reads the text as hexadecimal, so "53000002" becomes 0x53000002, the form firmwareImage takes.
// Text that does not start with a hex digit makes stoul throw, which fails the test.
uint32_t sSerialNumber(const std::string& text)
{
    return uint32_t(std::stoul(text, nullptr, 16));
}

// The serial numbers in the order their "SERIAL: " lines first appear, and whether each
// one's lines stand together (no other module's line between its first and its last).
bool sContiguous(const std::string& text, const std::vector<std::string>& serials)
{
    // Gets a serial number each time the speaker changes, not once per line. Lines from A, A, B, A
    // leave {A, B, A} here.
    std::vector<std::string> order;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the text, and start moves
        // past the end, which stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // The line must begin with the serial number and ": ", so a mention of a module further
        // along a line does not count as its output. Lines of modules missing from the list are
        // passed over and do not break a run.
        for (const std::string& s : serials)
            if (line.rfind(s + ": ", 0) == 0 && (order.empty() || order.back() != s))
                order.push_back(s);
        start = end + 1;
    }
    // A serial number found twice means that another listed module's line came between two of its
    // own: {A, B, A} fails here, {A, B} does not.
    for (size_t i = 0; i < order.size(); ++i)
        for (size_t j = i + 1; j < order.size(); ++j)
            if (order[i] == order[j]) return false;
    // With no repeats left, equal sizes mean that each listed module wrote at least one line. A
    // silent module therefore fails the check too. The order in which the modules came is not
    // compared.
    return order.size() == serials.size();
}

// Goes backwards past empty lines, so a trailing newline does not hide the summary. Output without
// any text gives an empty string, which matches none of the expected summaries.
std::string sLastLine(const std::string& out)
{
    const std::vector<std::string> lines = outputLines(out);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty()) return *it;
    return std::string();
}

// The table's row of a module (the line that starts with its serial number and two
// spaces), empty when there is none.
std::string sRow(const std::string& out, const std::string& serial)
{
    // The two spaces set the table row apart from progress lines, which have ": " after the serial
    // number. When no row exists, the empty result contains none of the texts searched for, so the
    // callers' checks against npos fail as they should.
    for (const std::string& line : outputLines(out))
        if (line.rfind(serial + "  ", 0) == 0) return line;
    return std::string();
}

// Adds the generic file and per-module flash and state files to the lab fixture. A test starts its
// modules, runs the program with updateArgs and compares flash files through expectUpdated. The
// base class's TearDown has dropped the lab and stopped the bench before the temporary directories
// here are destroyed.
class RackE2E : public LabE2E {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test starts modules
        // without a firmware file.
        ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("fw.json"), sGenericJson(generic())));
    }
    std::string generic() const { return dir.file("generic.bird"); }
    std::string flash(const std::string& serial) const { return dir.file(serial + ".flash"); }
    std::string state(const std::string& serial) const { return dir.file(serial + ".state"); }
    // Module options for a module's identity, flash and state files.
    std::vector<std::string> moduleOptions(const std::string& serial,
                                           std::vector<std::string> more = {}) const
    {
        // Both files are named after the serial number, which keeps modules running side by side
        // from sharing flash or state. Extra options follow the identity.
        std::vector<std::string> options = {
            "--serial",     serial,        "--model",      "4",
            "--flash-file", flash(serial), "--state-file", state(serial)};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
    // Starts one module per serial number on the lab side of a namespace pair.
    bool startNetworkModules(const std::vector<std::string>& serials,
                             const std::map<std::string, std::vector<std::string>>& extra = {})
    {
        // The bench starts even though no USB module is wanted, because it keeps the machine's own
        // USB devices out of the program's sight. When it fails, makeLab is not called and skipWhy
        // keeps the bench's reason.
        if (!startBench({}) || !makeLab()) return false;
        for (const std::string& s : serials) {
            const auto more = extra.find(s);
            if (!lab->startModule(moduleOptions(
                    s, more != extra.end() ? more->second : std::vector<std::string>()))) {
                // The failure recorded here still counts after the caller skips: in GoogleTest a
                // test with both a failure and a skip is reported as failed.
                ADD_FAILURE() << lab->error();
                skipWhy = "(failed above)";
                return false;
            }
        }
        return true;
    }
    std::vector<std::string> updateArgs(std::vector<std::string> more) const
    {
        // The common options come first and the caller's follow, so each test adds just its module
        // list, transport, job limit and file.
        std::vector<std::string> args = {"-U", "-i", store.path(), "-u",
                                         testsupport::closedServerURL()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    void expectUpdated(const std::string& serial)
    {
        // Builds the expected image from the generic file and the module's own serial number, so a
        // module that received another one's number fails. The check is not fatal, which lets a
        // loop go on and name each bad module.
        EXPECT_EQ(readFlash(flash(serial)), firmwareImage(generic(), sSerialNumber(serial)))
            << serial;
    }

    TempDir dir;
    TempDir store;
};

TEST_F(RackE2E, FourModulesOverTcpipAreUpdatedAtOnceEachWithItsSerialNumber)
{
    const std::vector<std::string> serials = {"51000001", "51000002", "51000003", "51000004"};
    if (!startNetworkModules(serials)) GTEST_SKIP() << skipWhy;

    // The modules are spread over two -d options and 51000001 is named in both. The plan of 4
    // modules checked below shows that the lists are joined and the repeated name is counted once.
    const RunResult r = runProgram(updateArgs({"-d", "51000001,51000002", "-d",
                                               "51000003,51000004,51000001", "-f", generic()}),
                                   90000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& s : serials) {
        expectUpdated(s);
        // Progress is looked for in the error output, while the update times, the table and the
        // summary are looked for in the standard output.
        EXPECT_NE(r.err.find(s + ": firmware 100 % (block 2 of 2)"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(s + ": Update time: "), std::string::npos) << r.out;
        EXPECT_NE(sRow(r.out, s).find("KX-Hub-A4"), std::string::npos) << r.out;
        EXPECT_NE(sRow(r.out, s).find("  updated"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("Plan: 4 modules, up to 4 at a time\n"), std::string::npos) << r.out;
    EXPECT_EQ(sLastLine(r.out), "4 of 4 modules updated");
}

TEST_F(RackE2E, AllOneAtATimeUpdatesEveryModuleTheDiscoveryListsInTurn)
{
    const std::vector<std::string> serials = {"52000001", "52000002", "52000003"};
    if (!startNetworkModules(serials)) GTEST_SKIP() << skipWhy;

    // -D with a list shows only the modules named and says which were not found.
    const RunResult listed = runProgram({"-D", "-t", "TCPIP", "-d", "52000002,5200FFFF"});
    // One name without a module is enough for exit status 1, although the other module was found
    // and listed.
    EXPECT_EQ(listed.status, 1) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("52000002"), std::string::npos) << listed.out;
    // 52000001 is running and can be discovered, but was not named, so its absence shows that the
    // list filters the result.
    EXPECT_EQ(listed.out.find("52000001"), std::string::npos) << listed.out;
    EXPECT_NE(listed.err.find("Module 5200FFFF was not found\n"), std::string::npos) << listed.err;

    // A dry run lists the plan and what each update would do, and writes nothing.
    const RunResult dry =
        runProgram(updateArgs({"-d", "all", "-t", "TCPIP", "--dry-run", "-f", generic()}), 90000);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("Plan: 3 modules, up to 3 at a time\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("52000002: Dry run: would install"), std::string::npos) << dry.out;
    EXPECT_EQ(sLastLine(dry.out), "3 of 3 modules would be updated");
    // This has to come before the real update, which fills the same flash files.
    for (const std::string& s : serials) EXPECT_TRUE(readFlash(flash(s)).empty()) << s;

    const RunResult r =
        runProgram(updateArgs({"-d", "all", "-t", "TCPIP", "-j", "1", "-f", generic()}), 90000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& s : serials) expectUpdated(s);
    // The same three modules gave "up to 3 at a time" in the dry run without -j; the limit of 1
    // comes from the option.
    EXPECT_NE(r.out.find("Plan: 3 modules, up to 1 at a time\n"), std::string::npos) << r.out;
    EXPECT_TRUE(sContiguous(r.err, serials)) << "one module after the other:\n" << r.err;
    EXPECT_EQ(sLastLine(r.out), "3 of 3 modules updated");
}

TEST_F(RackE2E, AFaultyModuleIsReportedWithItsReasonWhileTheOthersAreUpdated)
{
    const std::vector<std::string> serials = {"53000001", "53000002", "53000003"};
    // The extra options are looked up by serial number, so the fault applies to 53000002 and the
    // other two start with the plain options.
    if (!startNetworkModules(serials, {{"53000002", {"--fault-data-count", "40,0"}}}))
        GTEST_SKIP() << skipWhy;

    const RunResult r =
        runProgram(updateArgs({"-d", "53000001,53000002,53000003", "-f", generic()}), 90000);
    // Two successes do not outweigh one failure: the run as a whole ends with status 1.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    expectUpdated("53000001");
    expectUpdated("53000003");
    // Asks just that the flash is not the complete image. How much was written before the fault is
    // left open.
    EXPECT_NE(readFlash(flash("53000002")), firmwareImage(generic(), 0x53000002));
    EXPECT_NE(sRow(r.out, "53000002").find("failed: "), std::string::npos) << r.out;
    EXPECT_NE(sRow(r.out, "53000002").find("(left in its loader)"), std::string::npos) << r.out;
    // A module in its loader answers under the loader's serial number instead of its own, so the
    // message has to give both for the user to find it again.
    EXPECT_NE(r.err.find("Module 53000002 is left in its loader (it answers as BCDBFBEE)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(sRow(r.out, "53000001").find("  updated"), std::string::npos) << r.out;
    EXPECT_EQ(sLastLine(r.out), "2 of 3 modules updated");
}

TEST_F(RackE2E, TwoModulesBehindARouterGoOneAtATimeBesideADirectOne)
{
    // Describes one module on the router's bus as an option of the router itself. Each has its own
    // address, serial number and files, so both can be checked separately afterwards.
    auto busDevice = [&](const std::string& address, const std::string& serial) {
        return " --bus-device address=" + address + ",serial=" + serial +
               ",model=4,build=11,flash-file=" + flash(serial) + ",state-file=" + state(serial);
    };
    // args= must stay the last key, because the text after it belongs to the router's own command
    // line and contains the commas of the --bus-device values.
    const std::string router = "D272031D,model=0x12,args=--address 2" + busDevice("6", "2181F0EE") +
                               busDevice("8", "2181F0F0");
    const std::string direct = "40F5849A,model=4,args=--flash-file " + flash("40F5849A") +
                               " --state-file " + state("40F5849A");
    // No module is started in the namespace pair. It is made so that runProgram, which uses it
    // when it exists, keeps the program's network discovery away from the real network.
    if (!startBench({"--module", router, "--module", direct}) || !makeLab())
        GTEST_SKIP() << skipWhy;

    // The direct module is named between the two routed ones, so the list order alone would not
    // bring those two together.
    const RunResult r = runProgram(
        updateArgs({"-r", "D272031D", "-d", "2181F0EE,40F5849A,2181F0F0", "-f", generic()}),
        120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* s : {"2181F0EE", "2181F0F0", "40F5849A"}) expectUpdated(s);
    EXPECT_NE(r.out.find("2181F0EE (KX-Hub-A4)  through router D272031D (bus address 6)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("40F5849A  directly\n"), std::string::npos) << r.out;
    // The direct module is left out of the list on purpose, since its lines may fall anywhere.
    // Output from 2181F0EE, 40F5849A, 2181F0EE, 2181F0F0 still passes, while a return to 2181F0EE
    // after 2181F0F0 would not.
    EXPECT_TRUE(sContiguous(r.err, {"2181F0EE", "2181F0F0"})) << r.err;
    EXPECT_EQ(sLastLine(r.out), "3 of 3 modules updated");
}

TEST_F(RackE2E, ThreeUsbModulesAtOnceOneReenumeratingThroughItsLoader)
{
    // The key options in more go before args=, which has to come last. That also lets the second
    // module's extra command-line options be appended to the finished string.
    auto module = [&](const std::string& serial, const std::string& more) {
        return serial + ",model=4," + more + "args=--flash-file " + flash(serial) +
               " --state-file " + state(serial);
    };
    if (!startBench({"--module", module("54000001", ""), "--module",
                     module("54000002", "on-close=reboot,") + " --load-reenumerate --away-ms 300",
                     "--module", module("54000003", "")}))
        GTEST_SKIP() << skipWhy;

    const RunResult r =
        runProgram(updateArgs({"-d", "54000001,54000002,54000003", "-f", generic()}), 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* s : {"54000001", "54000002", "54000003"}) expectUpdated(s);
    EXPECT_EQ(sLastLine(r.out), "3 of 3 modules updated");
}

TEST_F(RackE2E, SigintStopsStartingModulesAndSaysWhichAreLeftInTheirLoader)
{
    // Slow replies keep the first module's firmware going long enough to be interrupted.
    const std::vector<std::string> serials = {"55000001", "55000002", "55000003"};
    if (!startNetworkModules(serials, {{"55000001", {"--delay-ms", "15"}}}))
        GTEST_SKIP() << skipWhy;

    // runProgram returns after the program has ended, but this test must signal it while it runs.
    // It therefore builds the same namespace command itself and starts it as a Process, with
    // --json added so that the phases can be followed.
    std::vector<std::string> argv = {
        testsupport::sourceDir() + "/lab/netns_lab.sh", "exec",  lab->name(), "host",
        testsupport::buildDir() + "/Updater",           "--json"};
    // With -j 1 the second and third modules are still waiting when the signal comes, which makes
    // the "2 of 3 modules not started" below predictable.
    const std::vector<std::string> args =
        updateArgs({"-d", "55000001,55000002,55000003", "-j", "1", "-f", generic()});
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<testsupport::Process> p =
        testsupport::Process::start(argv, withTestHome(bench.programEnvironment()));
    ASSERT_NE(p, nullptr);
    std::string line;
    // The signal must not be sent before firmware is being transferred; an earlier interruption
    // would not have to leave the module in its loader.
    ASSERT_TRUE(p->waitForLine("\"phase\":\"firmware\"", line, 60000)) << p->out() << p->err();
    ASSERT_EQ(kill(p->pid(), SIGINT), 0);
    EXPECT_EQ(p->wait(60000), 1) << p->out() << p->err();

    std::map<std::string, nlohmann::json> results;
    nlohmann::json done;
    for (const std::string& text : outputLines(p->out())) {
        if (text.empty()) continue;
        // With exceptions turned off, bad text gives a discarded value instead of a throw, and the
        // assertion can then show the line that is not JSON.
        const nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << text;
        if (event["event"] == "result") results[event["device"]["serial"]] = event;
        if (event["event"] == "done") done = event;
    }
    // Without a done event the value is still null, and the comparison fails instead of throwing.
    // The same goes for a module that has no entry in results.
    EXPECT_EQ(done["result"], "interrupted") << p->out();
    EXPECT_EQ(done["succeeded"], 0);
    EXPECT_EQ(results["55000001"]["error"]["name"], "aErrCancel") << p->out();
    EXPECT_EQ(results["55000001"]["leftInLoader"], true) << p->out();
    EXPECT_EQ(results["55000002"]["result"], "not started") << p->out();
    EXPECT_EQ(results["55000003"]["result"], "not started") << p->out();
    EXPECT_NE(p->err().find("Module 55000001 is left in its loader"), std::string::npos)
        << p->err();
    EXPECT_NE(p->err().find("Interrupted: 2 of 3 modules not started"), std::string::npos)
        << p->err();
    EXPECT_NE(p->err().find("0 of 3 modules updated"), std::string::npos) << p->err();
    // The reported "not started" is checked against the modules themselves: nothing may have
    // reached their flash.
    EXPECT_TRUE(readFlash(flash("55000002")).empty());
    EXPECT_TRUE(readFlash(flash("55000003")).empty());
}

TEST_F(RackE2E, GetDownloadsForEachModuleAndCountsTheOnesTheServerKnows)
{
    UpdateServerLab server;
    ASSERT_TRUE(server.start());
    // Takes neither the bench nor the namespace pair, as -G is served by the local update server.
    // Of the two serial numbers the server knows the first, so one download succeeds, 0000BEEF
    // fails and the status is 1.
    const RunResult r = runUpdater({"-G", "-d", std::string(UpdateServerLab::SERIAL) + ",0000BEEF",
                                    "-i", store.path(), "-u", server.url()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The stored file is compared with the server's own copy, so a cut or altered download fails
    // even if it was reported as valid.
    EXPECT_EQ(
        testsupport::readFile(store.path() + "/updater/" + UpdateServerLab::SERIAL + "/101.bird"),
        server.firmware("101"));
    EXPECT_NE(r.out.find(std::string(UpdateServerLab::SERIAL) + ": Build 101 is valid\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(sRow(r.out, UpdateServerLab::SERIAL).find("  downloaded"), std::string::npos)
        << r.out;
    EXPECT_NE(sRow(r.out, "0000BEEF").find("failed: "), std::string::npos) << r.out;
    EXPECT_EQ(sLastLine(r.out), "1 of 2 modules downloaded");
}

TEST_F(RackE2E, AFileMadeForOneModuleIsRefusedForSeveralBeforeAnythingStarts)
{
    ASSERT_TRUE(testsupport::makeBirdsFromJson(dir.file("one.json"),
                                               sGenericJson(dir.file("one.bird"), "56000001")));
    // No module is started for either serial number, so the program has to refuse on the strength
    // of the file and the list alone.
    const RunResult r = runUpdaterInPrivateNetwork(
        updateArgs({"-d", "56000001,56000002", "-f", dir.file("one.bird")}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Firmware file " + dir.file("one.bird") +
                         " is made for module 56000001: with several modules only a generic "
                         "file"),
              std::string::npos)
        << r.err;
    // The plan is printed before updates begin; its absence shows that the refusal came first.
    EXPECT_EQ(r.out.find("Plan:"), std::string::npos) << r.out;
}

} // namespace
