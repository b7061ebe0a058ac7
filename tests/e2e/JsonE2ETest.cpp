// --json of the real program against the lab: every line of standard output is parsed with
// the JSON library (and once with python3's json module), the listings as one document, the
// long work as a stream of events that ends with exactly one "done". Human lines go to
// standard error.
#include "BirdFixtures.h"
#include "LabE2E.h"
#include "LoopbackPort.h"
#include "LpcSimulator.h"
#include "RecoveryCatalog.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// Runs the built program with --json against simulated modules, chips and update servers and
// checks what it prints and how it exits. Standard output first goes through sLines; a listing
// then passes sDocument and is read by key or through sDevices, while an update, download,
// recovery or fingerprint passes sCheckStream and is picked apart with sOfKind. Firmware files and
// simulators have to be ready before the program starts, and expected values such as builds 500
// and 777 come from the arguments and block lists given to them. Tests that need the bench skip
// with skipWhy when it cannot be started.
const char* const kSerial = "40F5849A";

// Every line of out parsed; a line that is not JSON fails the test.
std::vector<json> sLines(const std::string& out)
{
    std::vector<json> lines;
    size_t start = 0;
    // The loop handles text up to a newline, so an unfinished tail is left over: for "{}\n{" it
    // parses "{}", stops with start at 3, and the size check below sees 4 and fails. Empty output
    // gives an empty vector without a failure here; the size checks of sDocument and sCheckStream
    // catch that case.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out.substr(start, end - start);
        // The third argument turns exceptions off: bad input comes back as a discarded value, so
        // the test can report the offending line and go on with the rest.
        json parsed = json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        if (!parsed.is_discarded()) lines.push_back(parsed);
    }
    EXPECT_EQ(start, out.size()) << "standard output ends with a whole line";
    return lines;
}

// The one document of a listing.
json sDocument(const RunResult& r, const char* command)
{
    const std::vector<json> lines = sLines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    // EXPECT_EQ does not stop the function, and ASSERT macros cannot be used in one that returns a
    // value, so this return keeps lines[0] from being read out of an empty vector.
    if (lines.size() != 1) return json::object();
    EXPECT_EQ(lines[0]["schema"], 1);
    EXPECT_EQ(lines[0]["command"], command);
    return lines[0];
}

// The devices of a discovery document by serial number text.
std::map<std::string, json> sDevices(const json& document)
{
    // Keyed by serial text, so a serial listed twice collapses into its last entry and the size
    // checks in the tests count distinct modules. A listed device without a "serial" string makes
    // get throw and fails the test.
    std::map<std::string, json> devices;
    for (const json& d : document["devices"]) devices[d["serial"].get<std::string>()] = d;
    return devices;
}

// The checks every event stream passes: each line an event of schema 1 naming a device,
// "start" first and exactly one "done", last.
void sCheckStream(const std::vector<json>& events)
{
    // The shortest valid stream is a "start" and a "done". front() and back() need a vector that
    // is not empty, so the helper is left here when there are fewer than two events.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(events.back()["event"], "done");
    int done = 0;
    for (const json& e : events) {
        EXPECT_EQ(e["schema"], 1) << e;
        EXPECT_TRUE(e["event"].is_string()) << e;
        // Asks for the key alone, not for its value; tests that know the device compare its serial
        // or port themselves.
        EXPECT_TRUE(e.contains("device")) << e;
        if (e["event"] == "done") ++done;
    }
    // Together with the check of the last event, a count of one proves that no earlier "done" was
    // written.
    EXPECT_EQ(done, 1);
}

// Copies the matching events in stream order, so back() of the result is the latest one of that
// kind. A kind that never occurs gives an empty vector, not a failure, so callers check the size
// where it matters.
std::vector<json> sOfKind(const std::vector<json>& events, const char* kind)
{
    std::vector<json> out;
    for (const json& e : events)
        if (e["event"] == kind) out.push_back(e);
    return out;
}

// A firmware file for kSerial: info, a loader block and two firmware blocks.
std::string sBirdJson(const std::string& output)
{
    // The output path is pasted into the JSON text as it is, so it must not hold quotes or
    // backslashes. Tests depend on these values: build 777 returns as "toBuild", and the two
    // firmware entries are the "2" in the block counts, which leave out the info and loader
    // entries.
    return R"({"output": ")" + output +
           R"(", "blocks": [{"kind": "info", "build": 777, "version": "2.16.0", )"
           R"("serial": "40F5849A", "model": "KX-Hub-A4"},)"
           R"({"kind": "loader", "address": "0x20000000", "source": "count=300"},)"
           R"({"kind": "firmware", "address": "0x8000", "source": "marker=777:2.16.0+random=3000@5"},)"
           R"({"kind": "firmware", "address": "0x10000", "source": "random=700@6"}]})";
}

// Fixture for tests with USB or network modules. The bench, the lab, runProgram and skipWhy come
// from LabE2E; this class adds a firmware file under dir and a store directory that is passed with
// -i. makeFirmware has to succeed before a program runs with updateArgs, because those arguments
// name the file it creates.
class JsonE2E : public LabE2E {
protected:
    // "--json" has to stay the first element: the test of plain progress lines removes it by
    // erasing args.begin().
    std::vector<std::string> updateArgs(const std::string& serial)
    {
        return {"--json",   "-U", "-d",         serial, "-f",
                firmware(), "-i", store.path(), "-u",   testsupport::closedServerURL(),
                "-OVERRIDE"};
    }
    // Writes the block list to fw.json and has fw.bird built from it, the same path that
    // updateArgs passes with -f.
    bool makeFirmware()
    {
        return testsupport::makeBirdsFromJson(dir.file("fw.json"), sBirdJson(firmware()));
    }
    std::string firmware() const { return dir.file("fw.bird"); }

    // Inputs made by the tests live here, apart from the program's own store, and both directories
    // are new for each test because gtest builds a fresh fixture every time.
    TempDir dir;
    TempDir store;
};

TEST_F(JsonE2E, UsbDiscoveryIsOneDocumentAndTheHumanListingGoesToStandardError)
{
    // The first module gets a name and a build to look for in the listing; the second stops
    // answering, to show how a device that cannot be read is reported.
    if (!startBench({"--module", "40F5849A,model=0x13,args=--name 'bench hub' --build 12345",
                     "--module", "2181F0EE,model=0x21,args=--silent-after 1"}))
        GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram({"--json", "-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json document = sDocument(r, "discover");
    EXPECT_EQ(document["ok"], true);
    // Braces around a single string build a JSON array, so this compares with ["USB"] and not with
    // the plain string "USB".
    EXPECT_EQ(document["searched"], (json{"USB"}));
    std::map<std::string, json> devices = sDevices(document);
    // Both modules have to be listed. The silent one stays in the document as an entry with an
    // "error" object, and the run as a whole still ends with status 0 and "ok" true.
    ASSERT_EQ(devices.size(), 2u) << document;
    const json& hub = devices["40F5849A"];
    // The same serial as a number: 0x40F5849A is 1089832090 in the JSON, next to the hexadecimal
    // text under "serial".
    EXPECT_EQ(hub["serialNumber"], 0x40F5849Au);
    EXPECT_EQ(hub["link"], "USB");
    EXPECT_TRUE(hub["usbId"].is_number());
    EXPECT_EQ(hub["module"], 4);
    EXPECT_EQ(hub["model"], 0x13);
    EXPECT_EQ(hub["modelName"], "KX-Hub-C8");
    EXPECT_EQ(hub["version"]["text"], "2.15.3");
    EXPECT_EQ(hub["version"]["major"], 2);
    EXPECT_EQ(hub["build"], 12345);
    EXPECT_EQ(hub["name"], "bench hub");
    // The module that falls silent does not answer: its error says so.
    EXPECT_EQ(devices["2181F0EE"]["error"]["code"], 18);
    EXPECT_EQ(devices["2181F0EE"]["error"]["name"], "aErrTimeout");
    EXPECT_NE(r.err.find("Discovered Devices: (USB)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bench hub\n"), std::string::npos) << r.err;
}

TEST_F(JsonE2E, TcpipDiscoveryEscapesQuotesAndReplacesInvalidUtf8InNames)
{
    if (!startBench({}) || !makeLab()) GTEST_SKIP() << skipWhy;
    // The name carries quotes, which JSON must escape, and the bytes FF and FE, which can never
    // occur in valid UTF-8. The space after \xFE also ends the escape; without it the "e" of "end"
    // would be read as another hex digit.
    ASSERT_NE(lab->startModule({"--serial", "11111111", "--model", "19", "--version", "2.10.4",
                                "--build", "7", "--name", "say \"hi\" \xFF\xFE end"}),
              nullptr);
    const RunResult r = runProgram({"--json", "-D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json document = sDocument(r, "discover");
    std::map<std::string, json> devices = sDevices(document);
    ASSERT_EQ(devices.count("11111111"), 1u) << document;
    const json& d = devices["11111111"];
    EXPECT_EQ(d["link"], "TCPIP");
    EXPECT_EQ(d["ipAddress"], lab->labAddressText());
    EXPECT_TRUE(d["port"].is_number());
    // Each invalid byte is replaced by its own U+FFFD, written EF BF BD in UTF-8, so the two bad
    // bytes become six bytes while the quotes come back unchanged.
    EXPECT_EQ(d["name"], "say \"hi\" \xEF\xBF\xBD\xEF\xBF\xBD end");

    // A consumer with another parser reads the same document.
    testsupport::ProcessOptions input;
    input.stdinData = r.out;
    // Python reads the program's output unaltered from standard input, so a document that nlohmann
    // alone would accept fails here with a nonzero status.
    const RunResult py = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "d = json.loads(sys.stdin.read())\n"
         "print(d['schema'], d['devices'][0]['serial'], d['devices'][0]['name'])\n"},
        20000, input);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "1 11111111 say \"hi\" \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

TEST_F(JsonE2E, RouterDiscoveryGivesEachBusDeviceItsAddressAndRouter)
{
    // The adjacent literals join into one string, since a router and its bus devices are described
    // by a single --module value. Address 174 lies above 127, so a signed byte would turn it into
    // -82 and fail the check below.
    const std::string router =
        "D272031D,model=0x12,args=--address 2 "
        "--bus-device address=6,serial=2181F0EE,model=13,version=2.15.0,build=11,name=left "
        "--bus-device address=174,serial=2181F0EF,model=21,version=2.10.1,build=22";
    if (!startBench({"--module", router}) || !makeLab()) GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram({"--json", "-D", "-r", "D272031D"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json document = sDocument(r, "discover");
    EXPECT_EQ(document["router"]["serial"], "D272031D");
    EXPECT_EQ(document["searched"], (json{"router"}));
    std::map<std::string, json> devices = sDevices(document);
    ASSERT_EQ(devices.size(), 2u) << document;
    EXPECT_EQ(devices["2181F0EE"]["busAddress"], 6);
    // The 2 is the router's own address, from "--address 2" in its arguments, while busAddress is
    // that of the device behind it.
    EXPECT_EQ(devices["2181F0EE"]["router"], 2);
    EXPECT_EQ(devices["2181F0EE"]["routerSerial"], "D272031D");
    EXPECT_EQ(devices["2181F0EF"]["busAddress"], 174);
    EXPECT_EQ(devices["2181F0EF"]["version"]["text"], "2.10.1");

    // A router that does not exist still gives one complete document: "devices" is there as an
    // empty array, so a consumer can loop over it without checking for the key.
    const RunResult unknown = runProgram({"--json", "-D", "-r", "0BADBEEF"});
    EXPECT_EQ(unknown.status, 1);
    const json failed = sDocument(unknown, "discover");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed["error"]["name"].is_string());
    EXPECT_EQ(failed["devices"], json::array());
}

TEST_F(JsonE2E, UsbUpdateStreamsPhasesAndProgressThatRisesToEachBlocksTotal)
{
    ASSERT_TRUE(makeFirmware());
    if (!startBench({"--module", std::string(kSerial) + ",model=4,on-close=reboot,args=--build 500 "
                                                        "--load-reenumerate --away-ms 300"}))
        GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram(updateArgs(kSerial));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> events = sLines(r.out);
    sCheckStream(events);
    EXPECT_EQ(events.front()["command"], "update");
    EXPECT_EQ(events.front()["file"], firmware());
    // Covers the whole stream, "start" and "done" included, so output of several runs could be
    // told apart by serial.
    for (const json& e : events) EXPECT_EQ(e["device"]["serial"], kSerial) << e;

    std::vector<std::string> phases;
    // Collects the names of finished phases in stream order, which lets the check below require
    // that "record" ends last.
    for (const json& e : sOfKind(events, "phase"))
        if (e["state"] == "ended") {
            EXPECT_EQ(e["result"], "ok") << e;
            phases.push_back(e["name"]);
        }
    EXPECT_NE(std::find(phases.begin(), phases.end(), "firmware"), phases.end());
    EXPECT_EQ(phases.back(), "record");

    // Within each block the byte counts rise and reach the block's total.
    std::map<uint32_t, std::vector<json>> byBlock;
    // Groups the events by block number; the size of two matches the two firmware entries of
    // sBirdJson, so progress for the loader block would have to stay out of these events.
    for (const json& e : sOfKind(events, "progress")) byBlock[e["block"]].push_back(e);
    EXPECT_EQ(byBlock.size(), 2u);
    for (const auto& entry : byBlock) {
        // Starting from 0 with a strict comparison means that an event with 0 bytes or a repeated
        // count fails: 64 then 128 passes, 128 then 128 does not.
        uint64_t last = 0;
        for (const json& p : entry.second) {
            EXPECT_GT(p["bytesDone"].get<uint64_t>(), last) << p;
            last = p["bytesDone"];
            EXPECT_EQ(p["blocks"], 2);
            EXPECT_EQ(p["phase"], "firmware");
        }
        // last now holds the final count of the block, which must equal the total, so a block that
        // stops reporting early is noticed.
        EXPECT_EQ(last, entry.second.back()["bytesTotal"].get<uint64_t>());
    }
    bool saidBlock = false;
    // The text counts 704 bytes for the block whose source is random=700, so a new size in
    // sBirdJson needs a new number here and in the test of plain progress lines.
    for (const json& m : sOfKind(events, "message"))
        if (m["text"] == "Transferring firmware block 2 of 2, 704 bytes") saidBlock = true;
    EXPECT_TRUE(saidBlock);
    const json& done = events.back();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["status"], 0);
    EXPECT_EQ(done["result"], "ok");
    // 500 is what the simulated module was started with and 777 is the build in the firmware
    // file's info block.
    EXPECT_EQ(done["fromBuild"], 500);
    EXPECT_EQ(done["toBuild"], 777);
    EXPECT_TRUE(done["seconds"].is_number());
    EXPECT_NE(r.err.find("Update time: "), std::string::npos) << "human lines on stderr";
}

TEST_F(JsonE2E, AFailingUpdateEndsWithTheErrorAndADoneThatCarryItsCode)
{
    ASSERT_TRUE(makeFirmware());
    if (!startBench({"--module", std::string(kSerial) + ",model=4,args=--fault-data-count 40,0"}))
        GTEST_SKIP() << skipWhy;
    const RunResult r = runProgram(updateArgs(kSerial), 90000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<json> events = sLines(r.out);
    sCheckStream(events);
    const std::vector<json> errors = sOfKind(events, "error");
    // One failure must give one "error" event, even though the error is told again in "done" and
    // in a message.
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0]["phase"], "firmware");
    EXPECT_TRUE(errors[0]["error"]["what"].is_string());
    // Kept to compare with "done" below: the exact code is left open, but it must not be 0 and
    // both events must carry the same one.
    const int code = errors[0]["error"]["code"];
    EXPECT_NE(code, 0);
    // rfind with position 0 can match only at the start of the text, so this is a test for the
    // prefix "aErr".
    EXPECT_EQ(errors[0]["error"]["name"].get<std::string>().rfind("aErr", 0), 0u);
    const json& done = events.back();
    EXPECT_EQ(done["ok"], false);
    EXPECT_EQ(done["status"], 1);
    EXPECT_EQ(done["result"], "failed");
    EXPECT_EQ(done["error"]["code"], code);
    bool said = false;
    for (const json& m : sOfKind(events, "message"))
        if (m["level"] == "error" &&
            m["text"].get<std::string>().find("Firmware update failed") != std::string::npos)
            said = true;
    EXPECT_TRUE(said) << r.out;
}

TEST_F(JsonE2E, SigintOrSigtermDuringTheFirmwareEndsWithDoneInterrupted)
{
    ASSERT_TRUE(makeFirmware());
    // Each signal gets a module of its own, so the second run does not meet a device that the
    // first one left in the middle of an update.
    const struct {
        int signal;
        const char* serial;
    } cases[] = {{SIGINT, "50000001"}, {SIGTERM, "50000002"}};
    // Slow replies keep the firmware phase going long enough to be interrupted in it.
    std::vector<std::string> modules;
    for (const auto& c : cases) {
        modules.push_back("--module");
        modules.push_back(std::string(c.serial) + ",model=4,args=--delay-ms 15");
    }
    if (!startBench(modules)) GTEST_SKIP() << skipWhy;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        std::vector<std::string> argv = {testsupport::buildDir() + "/Updater"};
        const std::vector<std::string> args = updateArgs(c.serial);
        argv.insert(argv.end(), args.begin(), args.end());
        // Started directly and not through runProgram, because the test needs the process id while
        // the program is still running. The path of the program therefore has to be put in front
        // of the arguments by hand.
        std::unique_ptr<testsupport::Process> p =
            testsupport::Process::start(argv, withTestHome(bench.programEnvironment()));
        ASSERT_NE(p, nullptr);
        std::string line;
        // Progress events belong to the firmware phase, so waiting for one makes sure that the
        // signal arrives inside it. The search text has no space after the colon and so relies on
        // the events being written as compact JSON.
        ASSERT_TRUE(p->waitForLine("\"event\":\"progress\"", line, 60000)) << p->out() << p->err();
        ASSERT_EQ(kill(p->pid(), c.signal), 0);
        const int status = p->wait(60000);
        // An ordinary exit status of 1 is expected: the program has to catch the signal, close the
        // phase and write "done" before it leaves, or the stream checks below fail.
        EXPECT_EQ(status, 1) << p->out() << p->err();
        const std::vector<json> events = sLines(p->out());
        sCheckStream(events);
        const json& done = events.back();
        EXPECT_EQ(done["result"], "interrupted");
        EXPECT_EQ(done["interrupted"], true);
        EXPECT_EQ(done["ok"], false);
        EXPECT_EQ(done["error"]["name"], "aErrCancel");
        bool firmwareEnded = false;
        for (const json& e : sOfKind(events, "phase"))
            if (e["name"] == "firmware" && e["state"] == "ended") {
                firmwareEnded = true;
                // For an interrupted phase "result" is an object with an error name, where a
                // successful phase has the plain string "ok".
                EXPECT_EQ(e["result"]["name"], "aErrCancel") << e;
            }
        EXPECT_TRUE(firmwareEnded) << p->out();
        // Neither the start nor the end of "record" may appear: an interrupted update must not
        // reach that phase.
        for (const json& e : sOfKind(events, "phase")) EXPECT_NE(e["name"], "record") << e;
    }
}

using JsonServerE2E = ServerCommandTest;

TEST_F(JsonServerE2E, BuildListsAreDocumentsInTheListingsOrderAndLocalOnesHaveTheirPaths)
{
    ASSERT_TRUE(lab.start());
    const RunResult listed = runUpdater(args({"--json", "-B", "-d", kSerial}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    const json server = sDocument(listed, "list-builds");
    EXPECT_EQ(server["device"]["serial"], kSerial);
    EXPECT_EQ(server["ok"], true);
    ASSERT_EQ(server["builds"].size(), 3u) << server;
    // The inner pairs make this a JSON object, and comparing it whole means that an extra key
    // fails too. The outer parentheses keep the macro from splitting its arguments at the commas.
    // The builds that follow, 99 and then 100, show that the list is not sorted by number.
    EXPECT_EQ(server["builds"][0],
              (json{{"build", "101"}, {"buildNumber", 101}, {"version", "2.12.5"}}));
    EXPECT_EQ(server["builds"][1]["build"], "99");
    EXPECT_EQ(server["builds"][2]["build"], "100");
    EXPECT_NE(listed.err.find("Build List for device [40F5849A]:"), std::string::npos);

    // This download fills the store for the -L listing below, which expects exactly one build, so
    // the two runs cannot change places.
    const RunResult got = runUpdater(args({"--json", "-G", "-d", kSerial}));
    EXPECT_EQ(got.status, 0) << got.err;
    const std::vector<json> events = sLines(got.out);
    sCheckStream(events);
    EXPECT_EQ(events.front()["command"], "download");
    EXPECT_EQ(events.back()["ok"], true);
    EXPECT_EQ(events.back()["downloadedBuild"], 101);

    const RunResult local = runUpdater(args({"--json", "-L", "-d", kSerial}));
    EXPECT_EQ(local.status, 0) << local.err;
    const json stored = sDocument(local, "list-local");
    ASSERT_EQ(stored["builds"].size(), 1u) << stored;
    EXPECT_EQ(stored["builds"][0]["build"], "101");
    const std::string path = stored["builds"][0]["path"];
    EXPECT_TRUE(std::filesystem::exists(path)) << path;

    // No device with serial 1 is known here, and the refusal still has to be one parsable document
    // with status 1.
    const RunResult unknown = runUpdater(args({"--json", "-B", "-d", "1"}));
    EXPECT_EQ(unknown.status, 1);
    const json refused = sDocument(unknown, "list-builds");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"]["code"].is_number());
}

TEST_F(JsonServerE2E, StoredInfoIsADocumentOfSettingsBuildsAndHistory)
{
    ASSERT_TRUE(lab.start());
    // The settings, the build and the single history entry checked below all come from this one
    // download; a second one before the listing could upset the history count.
    ASSERT_EQ(runUpdater(args({"-G", "-d", kSerial})).status, 0);
    const RunResult r = runUpdater(args({"--json", "-I", "-d", kSerial}));
    EXPECT_EQ(r.status, 0) << r.err;
    const json document = sDocument(r, "info");
    ASSERT_EQ(document["devices"].size(), 1u) << document;
    const json& device = document["devices"][0];
    EXPECT_EQ(device["serial"], kSerial);
    EXPECT_EQ(device["settings"]["LATEST_DOWNLOAD"], "101.bird");
    EXPECT_EQ(device["builds"][0]["build"], "101");
    ASSERT_EQ(device["history"].size(), 1u);
    EXPECT_NE(device["history"][0].get<std::string>().find("download"), std::string::npos);
    EXPECT_EQ(outputLines(r.err).at(0), "Stored device 40F5849A:");
}

TEST(JsonFingerprintE2E, LpcFingerprintIsAResultLineOfTheStreamWithTheChipKind)
{
    LpcSimulator chip;
    ASSERT_TRUE(chip.start());
    TempDir store;
    const RunResult r = runUpdater({"--json", "-N", "-s", chip.port(), "-i", store.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> events = sLines(r.out);
    sCheckStream(events);
    EXPECT_EQ(events.front()["command"], "fingerprint");
    EXPECT_EQ(events.front()["device"]["port"], chip.port());
    const std::vector<json> results = sOfKind(events, "result");
    ASSERT_EQ(results.size(), 1u) << r.out;
    EXPECT_EQ(results[0]["command"], "fingerprint");
    // The words are text of eight hex digits, so the leading zero of 0A0B0C0D is kept; as a JSON
    // number it would be lost.
    EXPECT_EQ(results[0]["fingerprint"]["words"],
              (json{"0A0B0C0D", "11121314", "21222324", "31323334"}));
    EXPECT_EQ(results[0]["fingerprint"]["chip"], "LPC");
    EXPECT_EQ(events.back()["ok"], true);
    EXPECT_NE(r.err.find("[ 0A0B0C0D 11121314 21222324 31323334 ]"), std::string::npos);
}

} // namespace

namespace {

// The example script updates the module whose build is older than its newest stored one and
// leaves the one that already runs it.
TEST_F(JsonE2E, ExampleScriptUpdatesOnlyModulesOlderThanTheirNewestStoredBuild)
{
    if (!std::filesystem::exists("/usr/bin/jq")) GTEST_SKIP() << "jq is not installed";
    const std::string deviceDir = store.path() + "/updater/" + kSerial;
    std::filesystem::create_directories(deviceDir);
    ASSERT_TRUE(
        testsupport::makeBirdsFromJson(dir.file("fw.json"), sBirdJson(deviceDir + "/777.bird")));
    const std::string current = std::string("2181F0EE");
    std::filesystem::create_directories(store.path() + "/updater/" + current);
    // The copy still names 40F5849A in its info block. That does not matter to this test, because
    // this module must be left alone and the file serves to make 777 its newest stored build.
    std::filesystem::copy_file(deviceDir + "/777.bird",
                               store.path() + "/updater/" + current + "/777.bird");
    // Build 500 is below the stored 777 and must be updated; the other module already reports 777
    // and must not be mentioned by the script.
    if (!startBench({"--module",
                     std::string(kSerial) + ",model=4,on-close=reboot,args=--build 500 "
                                            "--load-reenumerate --away-ms 300",
                     "--module", current + ",model=4,args=--build 777"}))
        GTEST_SKIP() << skipWhy;
    testsupport::ProcessOptions options = withTestHome(bench.programEnvironment());
    // Hands the script the program under test through its environment.
    options.env["UPDATER"] = testsupport::buildDir() + "/Updater";
    const RunResult r =
        testsupport::run({"/bin/sh", testsupport::sourceDir() + "/docs/update-older.sh", "-t",
                          "USB", "-i", store.path(), "-u", testsupport::closedServerURL()},
                         120000, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The time at the end differs from run to run, so whatever follows the last " in " is taken
    // from the output itself; everything before it has to match exactly.
    EXPECT_EQ(r.out, "updating 40F5849A from build 500 to 777\n  ok in " +
                         r.out.substr(r.out.rfind(" in ") + 4));
    EXPECT_EQ(r.out.find(current), std::string::npos) << r.out;
    // The updated module restarts (away 300 ms) after the update: list until it is back.
    RunResult listed;
    std::map<std::string, json> devices;
    // Lists at once and then up to 19 more times with 250 ms between, about 4.75 s of waiting plus
    // the runs themselves, and stops as soon as the serial shows up.
    for (int attempt = 0; attempt < 20 && !devices.count(kSerial); ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        listed = runProgram({"--json", "-D", "-t", "USB"});
        devices = sDevices(sDocument(listed, "discover"));
    }
    // If the module never came back, operator[] adds an empty entry whose "build" is null, so the
    // comparison fails with the last listing shown.
    EXPECT_EQ(devices[kSerial]["build"], 777) << listed.out << listed.err;
}

} // namespace

namespace {

// The LPC simulator's chip as the update server knows it: its fingerprint names device
// 2181F0EE, build 300, whose recovery image is scrambled with those words.
class JsonRecoverE2E : public ::testing::Test {
protected:
    // The catalog and the image are put into the server's directory before it starts. The scramble
    // words are the fingerprint the simulated chip reports, so changing one side without the other
    // breaks the match. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::writeFile(server.dir().file("catalog.json"), kRecoveryCatalog));
        ASSERT_TRUE(testsupport::makeBirdsFromJson(
            dir.file("image.json"),
            R"({"output": ")" + server.dir().file("rec-300.bird") +
                R"(", "scramble": ["0x0A0B0C0D", "0x11121314", "0x21222324", "0x31323334"],)"
                R"( "blocks": [{"kind": "info", "build": 300, "version": "2.16.1", )"
                R"("serial": "2181F0EE", "model": "KX-Relay-8"},)"
                R"({"kind": "firmware", "address": "0x0", "source": "random=10000@7"},)"
                R"({"kind": "firmware", "address": "0x10000", "source": "random=5000@8"},)"
                R"({"kind": "firmware", "address": "0x20000", "source": "hex=01020304"}]})"));
        ASSERT_TRUE(server.start());
    }

    TempDir dir;
    TempDir store;
    UpdateServerLab server;
};

TEST_F(JsonRecoverE2E, RecoveryStreamsTheBootLoadersProgressAndEndsOk)
{
    LpcSimulator chip;
    ASSERT_TRUE(chip.start({"--old-firmware"}));
    // No -d is given: the port is all the program is told, and the chip's fingerprint has to lead
    // it to the device and its image on the server.
    const RunResult r = runUpdater({"--json", "-U", "-t", "RECOVER", "-s", chip.port(), "-i",
                                    store.path(), "-u", server.url()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> events = sLines(r.out);
    sCheckStream(events);
    EXPECT_EQ(events.front()["command"], "recover");
    EXPECT_EQ(events.front()["device"]["port"], chip.port());
    const std::vector<json> progress = sOfKind(events, "progress");
    ASSERT_FALSE(progress.empty()) << r.out;
    for (const json& p : progress) {
        EXPECT_LE(p["bytesDone"].get<uint64_t>(), p["bytesTotal"].get<uint64_t>()) << p;
        // Block numbers count from 1, in line with "block 2 of 2" in the human lines.
        EXPECT_GE(p["block"].get<uint32_t>(), 1u) << p;
    }
    EXPECT_EQ(progress.back()["bytesDone"], progress.back()["bytesTotal"]);
    EXPECT_EQ(events.back()["ok"], true);
    EXPECT_EQ(events.back()["result"], "ok");
    // The image lists three firmware entries but the expected count is two: the 5000 bytes at
    // 0x10000 are the last block counted, and the 4 bytes at 0x20000 are not part of the total.
    EXPECT_NE(r.err.find("Transferring firmware block 2 of 2, 5000 bytes"), std::string::npos)
        << r.err;
}

} // namespace

namespace {

// Without --json and off a terminal, an update's transfers leave plain progress lines on
// standard error; standard output keeps its messages.
TEST_F(JsonE2E, OffATerminalAnUpdateWritesPlainProgressLinesToStandardError)
{
    ASSERT_TRUE(makeFirmware());
    if (!startBench({"--module", std::string(kSerial) +
                                     ",model=4,on-close=reboot,args=--load-reenumerate "
                                     "--away-ms 300"}))
        GTEST_SKIP() << skipWhy;
    std::vector<std::string> args = updateArgs(kSerial);
    args.erase(args.begin()); // no --json
    const RunResult r = runProgram(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Looks for each line anywhere in standard error, so other output between them does no harm;
    // the 100 % lines show that both blocks were reported to their end.
    for (const char* line :
         {"40F5849A: loader\n", "40F5849A: firmware\n", "40F5849A: firmware 100 % (block 1 of 2)\n",
          "40F5849A: firmware 100 % (block 2 of 2)\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_NE(r.out.find("Transferring firmware block 2 of 2, 704 bytes\n"), std::string::npos);
    // Progress lines begin with the serial, so this search tells them from the messages, which
    // must stay on standard output.
    EXPECT_EQ(r.out.find("40F5849A: firmware"), std::string::npos) << r.out;
}

} // namespace
