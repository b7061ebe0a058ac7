// --doctor against the lab: a USB module this user may not open (the bench's device nodes are
// root's only) and the same module opened by root, the lab update server reachable, untrusted
// and absent, and stores it cannot use; and -D / -U as that user naming the permission.
#include "BirdFixtures.h"
#include "LabE2E.h"
#include "LoopbackPort.h"
#include "Pty.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using testsupport::RunResult;

namespace {

// A plain C string, so joining it to a literal needs a std::string on one side first, as in
// std::string(kSerial) + ",model=0x21".
const char* const kSerial = "2181F0EE";

// The report's line that starts with the status and the check's name, and the line after it
// (the fix); empty strings when there is none.
std::pair<std::string, std::string> sCheckLine(const std::string& out, const std::string& start)
{
    // The first line that starts with the text wins. If it is the last line of the output, the
    // second value is empty.
    const std::vector<std::string> lines = outputLines(out);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(start, 0) == 0)
            return {lines[i], i + 1 < lines.size() ? lines[i + 1] : std::string()};
    // A pair of empty strings makes absence testable: comparing the first value with "" checks
    // that no such line was printed.
    return {};
}

// Adds to the lab fixture the command line of a doctor run and the two ways the report names a
// bench device, by bus and address and by device node. The tests build their expected lines from
// these, since the numbers are known only once the bench is running.
class DoctorE2E : public LabE2E {
protected:
    // The words of a doctor run with a store and a server that nothing answers on.
    std::vector<std::string> doctorArgs(const std::string& store,
                                        const std::string& url = testsupport::closedServerURL())
    {
        // With the default URL the server check cannot pass, so such a run exits with 1 even if
        // the other checks are OK. Tests that use it must therefore look at the report's lines.
        // The store is the third word, which the serial port test relies on when it replaces
        // args[2].
        return {"--doctor", "-i", store, "-u", url};
    }
    std::string busName(const testsupport::BenchDevice& d) const
    {
        char text[48];
        // Both numbers are padded to three digits, so bus 1 and device 5 give "bus 001 address
        // 005".
        std::snprintf(text, sizeof text, "bus %03d address %03d", d.bus, d.address);
        return text;
    }
    std::string node(const testsupport::BenchDevice& d) const
    {
        char text[48];
        // Linux names USB device nodes with the same three-digit padding, as in
        // /dev/bus/usb/001/005.
        std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", d.bus, d.address);
        return text;
    }
};

TEST_F(DoctorE2E, AModuleTheUserMayNotOpenFailsWithTheFixAndOpensForRoot)
{
    // The empty list gives the user none of the modules, so the one on the bench stays closed to
    // that account.
    if (!startBench({"--module", std::string(kSerial) + ",model=0x21"}) ||
        !shareBenchWithUnprivilegedUser({}))
        GTEST_SKIP() << skipWhy;
    // Must hold before devices()[0] is read; it also rules out a second device whose line could be
    // mistaken for this one.
    ASSERT_EQ(bench.devices().size(), 1u);
    const testsupport::BenchDevice device = bench.devices()[0];
    // The store lies in the unprivileged user's home, and the root run below uses the same path,
    // so the two runs differ in the user alone.
    const std::string store = unprivilegedHome.path() + "/store";

    const RunResult user = runProgramUnprivileged(doctorArgs(store));
    EXPECT_EQ(user.status, 1);
    // The search text stops before the detail, so a line with a wrong reason is still found and
    // the comparison below shows it in full.
    const auto refused = sCheckLine(user.out, "FAIL USB module on " + busName(device) + ": ");
    EXPECT_EQ(refused.first, "FAIL USB module on " + busName(device) +
                                 ": found (fffe:0021) but this user may not open " + node(device) +
                                 ": permission denied")
        << user.out << user.err;
    // The fix is indented by five spaces, the width of "FAIL " and of "OK   ", so it lines up with
    // the check's name.
    EXPECT_EQ(refused.second.rfind("     fix: install the package's udev rules", 0), 0u)
        << refused.second;
    EXPECT_NE(refused.second.find("plugdev"), std::string::npos) << refused.second;
    EXPECT_EQ(sCheckLine(user.out, "FAIL udev rules: ").first,
              "FAIL udev rules: 60-kestrelon-updater.rules is not installed")
        << user.out;

    // Root's exit status is not compared, because the closed server makes that run fail as well.
    const RunResult root = runProgram(doctorArgs(store));
    EXPECT_EQ(sCheckLine(root.out, "OK   USB module on ").first,
              "OK   USB module on " + busName(device) + ": module " + kSerial + " can be opened")
        << root.out << root.err;
    EXPECT_EQ(sCheckLine(root.out, "OK   kernel driver node for ").first,
              std::string("OK   kernel driver node for ") + kSerial + ": no /dev/kestrelon." +
                  kSerial + "; the module is used through libusb (no driver needed)")
        << root.out;
    // An empty result means that no USB check failed for root, the module's included.
    EXPECT_EQ(sCheckLine(root.out, "FAIL USB").first, "") << root.out;
}

// Recovery reaches the boot ROM through its hidraw node: that node is what is checked.
TEST_F(DoctorE2E, TheBootRomIsCheckedThroughItsHidrawNode)
{
    // The bench offers a boot ROM in place of a module, and the report must then have two lines
    // for it: one for the USB device and one for its hidraw node.
    if (!startBench({"--hid-sdp", ""})) GTEST_SKIP() << skipWhy;
    ASSERT_EQ(bench.devices().size(), 1u);
    const testsupport::BenchDevice rom = bench.devices()[0];
    const testsupport::TempDir store;
    const RunResult r = runProgram(doctorArgs(store.path()));
    EXPECT_EQ(sCheckLine(r.out, "OK   USB i.MX boot ROM on ").first,
              "OK   USB i.MX boot ROM on " + busName(rom) + ": found (1fc9:0130)")
        << r.out << r.err;
    // The node's name comes from the bench, because the kernel numbers hidraw nodes as they
    // appear.
    EXPECT_EQ(sCheckLine(r.out, "OK   i.MX boot ROM " + rom.hidraw).first,
              "OK   i.MX boot ROM " + rom.hidraw + ": can be opened")
        << r.out;
}

// -D and -U by a user who may not open the module: the permission and its fix, never the
// "in use" of a module another program holds.
TEST_F(DoctorE2E, DiscoverAndUpdateByTheUserNameThePermissionNotDeviceInUse)
{
    if (!startBench({"--module", std::string(kSerial) + ",model=0x21"}) ||
        !shareBenchWithUnprivilegedUser({}))
        GTEST_SKIP() << skipWhy;
    // The file is placed in the unprivileged user's home because -U runs under that account and
    // has to read it.
    const std::string firmware = unprivilegedHome.file("fw.bird");
    // The info block carries the serial of the module on the bench, so the file matches the module
    // that -U names and the run can get as far as opening it.
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        unprivilegedHome.file("fw.json"),
        R"({"output": ")" + firmware +
            R"(", "blocks": [{"kind": "info", "build": 7, "version": "2.16.0", "serial": ")" +
            kSerial +
            R"(", "model": "KX-Switch-S2"}, {"kind": "loader", "address": "0x20000000", )"
            R"("source": "count=300"}, {"kind": "firmware", "address": "0x8000", )"
            R"("source": "random=100@1"}]})"));
    const std::string permission = "[Error (12): No permission to open the device. Install the "
                                   "udev rules or run with access to USB devices.]";
    const std::string store = unprivilegedHome.path() + "/store";
    // The update takes its firmware from -f and its server is closed, so nothing in the expected
    // result depends on a download.
    const std::vector<std::vector<std::string>> runs = {
        {"-D", "-t", "USB", "-i", store},
        {"-U", "-d", kSerial, "-f", firmware, "-i", store, "-u", testsupport::closedServerURL()},
    };
    for (const std::vector<std::string>& args : runs) {
        const RunResult r = runProgramUnprivileged(args);
        // Both streams are joined, so the message counts whichever one the command writes it to.
        const std::string both = r.out + r.err;
        EXPECT_NE(both.find(permission), std::string::npos) << args[0] << "\n" << both;
        EXPECT_EQ(both.find("Device in use"), std::string::npos) << args[0] << "\n" << both;
    }
}

TEST_F(DoctorE2E, TheUpdateServerIsReachableTrustedAndAnswersOrFailsWithItsReason)
{
    UpdateServerLab server;
    // The certificates have to be made before the start, since the server is given its certificate
    // and key files from them.
    ASSERT_TRUE(server.makeCertificates());
    ASSERT_TRUE(server.start({"--cert", server.dir().file("tls/server.pem"), "--key",
                              server.dir().file("tls/server.key")}));
    if (!startBench({})) GTEST_SKIP() << skipWhy;
    const testsupport::TempDir store;
    const std::string https = server.url("https");
    const std::string where = https.substr(8, https.find('/', 8) - 8);
    const std::string name = "update server " + where;
    const std::string ca = server.dir().file("tls/ca.pem");

    // The lines are prefixes, not whole lines. The last one also decides the expected exit status:
    // 0 if it begins with OK, otherwise 1.
    struct Case {
        const char* what;
        std::string url;
        std::string bundle;
        std::vector<std::string> lines; // the server's lines of the report, in order
    };
    // The checks build on each other and the report ends at the first failure: four lines when all
    // is well, three when the certificate does not verify and two when there is no connection. An
    // empty bundle means the variable is not set, so the lab's own authority is unknown to the
    // program.
    const std::vector<Case> cases = {
        {"trusted",
         https,
         ca,
         {"OK   " + name + ": resolves", "OK   " + name + " connection: takes a connection",
          "OK   " + name + " certificate: verifies with " + ca + " (from UPDATER_CA_BUNDLE)",
          "OK   " + name + " ping: answers the ping"}},
        {"untrusted",
         https,
         "",
         {"OK   " + name + ": resolves", "OK   " + name + " connection: takes a connection",
          "FAIL " + name + " certificate: The certificate of " + where + " did not verify"}},
        {"absent",
         "http://127.0.0.1:1/cgi/u",
         ca,
         {"OK   update server 127.0.0.1:1: resolves",
          "FAIL update server 127.0.0.1:1 connection: no connection: Connection refused"}},
    };
    for (const Case& c : cases) {
        // The options are made anew for each case, so a bundle set for one case does not carry
        // over to the next.
        testsupport::ProcessOptions options = bench.programEnvironment();
        if (!c.bundle.empty()) options.env["UPDATER_CA_BUNDLE"] = c.bundle;
        // The command line is put together by hand because this run needs its own environment,
        // which is passed to testsupport::run.
        std::vector<std::string> argv = {testsupport::buildDir() + "/Updater"};
        for (const std::string& word : doctorArgs(store.path(), c.url)) argv.push_back(word);
        const RunResult r = testsupport::run(argv, 60000, withTestHome(options));
        // Only the server can fail here (root needs no udev rules, the bench has no device).
        EXPECT_EQ(r.status, c.lines.back().rfind("OK", 0) == 0 ? 0 : 1) << c.what << r.err;
        std::vector<std::string> lines;
        // The status takes four characters, so " update server " at position 4 matches both "OK
        // update server" and "FAIL update server". Fix lines and other checks are passed over.
        for (const std::string& line : outputLines(r.out))
            if (line.find(" update server ") == 4) lines.push_back(line);
        // The loop below indexes both lists together, so a different count has to stop the test
        // here. It also catches a check that ran on after a failure.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.what << "\n" << r.out;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].substr(0, c.lines[i].size()), c.lines[i]) << c.what;
    }
    // The untrusted case names the bundle it verified with.
    const RunResult json = runProgram({"--doctor", "--json", "-i", store.path(), "-u", https});
    // With exceptions turned off, invalid JSON gives a discarded value, which the next line
    // reports together with the output instead of ending the test with an exception.
    const nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << json.out;
    EXPECT_EQ(document["command"], "doctor");
    EXPECT_EQ(document["ok"], false);
    // Stays false if the certificate check is absent from the list, so a missing entry fails the
    // test as well as a detail without the bundle.
    bool named = false;
    for (const nlohmann::json& check : document["checks"])
        if (check["check"] == name + " certificate") {
            EXPECT_EQ(check["status"], "FAIL");
            named = check["detail"].get<std::string>().find("(CA bundle ") != std::string::npos;
            EXPECT_NE(check["fix"].get<std::string>().find("UPDATER_CA_BUNDLE"), std::string::npos);
        }
    EXPECT_TRUE(named) << json.out;
    EXPECT_NE(json.err.find("FAIL " + name + " certificate"), std::string::npos)
        << "the lines for people go to standard error";
}

TEST_F(DoctorE2E, TheSerialPortIsFoundAllowedAndFreeOrFailsWithTheFix)
{
    if (!startBench({}) || !shareBenchWithUnprivilegedUser({})) GTEST_SKIP() << skipWhy;
    // The slave end of held stays open in this test process, which makes the test itself the
    // holder to be found. The slave end of free is taken out and closed below, so no process has
    // that port open.
    testsupport::Pty held(true);
    testsupport::Pty free(true);
    ASSERT_TRUE(held.ok() && free.ok());
    ::close(free.takeSlave());
    // The port of a USB serial adapter on Debian: root's and the dialout group's.
    const group* dialout = ::getgrnam("dialout");
    // getgrnam returns null when the system has no such group, and the next line reads its number.
    ASSERT_NE(dialout, nullptr);
    ASSERT_EQ(::chown(free.path().c_str(), 0, dialout->gr_gid), 0);
    // 0660 gives access to the owner and the group and none to others, so the unprivileged user is
    // refused while root may open the port.
    ASSERT_EQ(::chmod(free.path().c_str(), 0660), 0);
    const testsupport::TempDir store;
    // The report names the holder by program and process number, and the holder is this very
    // process.
    const std::string pid = std::to_string(::getpid());

    struct Case {
        const char* what;
        std::string port;
        bool unprivileged;
        std::string line; // the line expected, and the start of its fix ("" for OK)
        std::string fix;
    };
    // The port named free appears twice: for root it is unused and OK, and for the unprivileged
    // user it fails on access. The user, not the port, makes the difference.
    const std::vector<Case> cases = {
        {"missing", "/dev/kx-no-such-port", false,
         "FAIL serial port /dev/kx-no-such-port: No such file or directory",
         "     fix: check the name"},
        {"held", held.path(), false,
         "FAIL serial port " + held.path() + " use: held by test_e2e (" + pid + ")",
         "     fix: close the program that holds the port"},
        {"free", free.path(), false,
         "OK   serial port " + free.path() + " use: no other process holds it", ""},
        {"not allowed", free.path(), true,
         "FAIL serial port " + free.path() +
             " access: this user may not open it (owned by group dialout)",
         "     fix: add yourself to the dialout group (`sudo usermod -aG dialout $USER`)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = doctorArgs(store.path());
        args.insert(args.end(), {"-s", c.port});
        // args[2] is the store set by doctorArgs. The unprivileged run gets its own home there in
        // place of the folder made by the test's user.
        if (c.unprivileged) args[2] = unprivilegedHome.path();
        const RunResult r = c.unprivileged ? runProgramUnprivileged(args) : runProgram(args);
        // 1 is expected even where the port is OK, because doctorArgs points at a closed server.
        // The port's result shows in its line alone.
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        // The search finds a line that begins with the expected text, and the comparison then
        // makes sure that nothing follows it. With no match, the failure shows an empty string.
        const auto line = sCheckLine(r.out, c.line);
        EXPECT_EQ(line.first, c.line) << c.what << "\n" << r.out << r.err;
        if (!c.fix.empty()) {
            EXPECT_EQ(line.second.rfind(c.fix, 0), 0u) << c.what << "\n" << r.out;
        }
    }
}

TEST_F(DoctorE2E, AStoreTheProgramCannotUseFails)
{
    namespace fs = std::filesystem;
    if (!startBench({}) || !shareBenchWithUnprivilegedUser({})) GTEST_SKIP() << skipWhy;
    // The program works in a folder named updater below the one given with -i. That is why the
    // obstacles are placed at updater while the runs are given its parent.
    const fs::path home = unprivilegedHome.path();
    // Read-only: the user's own folder without write permission.
    fs::create_directories(home / "readonly/updater");
    // Both folders are handed to the user, so the refusal must come from the missing write
    // permission and not from another owner.
    ASSERT_EQ(::chown((home / "readonly").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((home / "readonly/updater").c_str(), kNobody, kNobody), 0);
    // 0555 keeps reading and entering allowed and takes away writing, also for the owner.
    fs::permissions(home / "readonly/updater", fs::perms(0555));
    fs::create_directories(home / "real/updater");
    fs::create_directories(home / "linked");
    // The link leads to a real, existing directory, so the failure is about the link itself and
    // not about a missing target.
    fs::create_symlink(home / "real/updater", home / "linked/updater");
    fs::create_directories(home / "file");
    // A regular file stands where the program expects its folder.
    testsupport::writeFile((home / "file/updater").string(), "x");

    struct Case {
        const char* store;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"readonly", "FAIL store " + (home / "readonly/updater").string() +
                         " writable: this user may not write in " +
                         (home / "readonly/updater").string() + ": Permission denied"},
        {"linked", "FAIL store " + (home / "linked/updater").string() + ": is a symbolic link"},
        {"file",
         "FAIL store " + (home / "file/updater").string() + ": exists but is not a directory"},
    };
    for (const Case& c : cases) {
        const RunResult r = runProgramUnprivileged(doctorArgs((home / c.store).string()));
        // The closed server alone would give this status too, so the proof that the store was
        // refused is the line checked next.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(sCheckLine(r.out, c.line).first, c.line) << c.store << "\n" << r.out;
        EXPECT_EQ(sCheckLine(r.out, c.line).second.rfind("     fix: ", 0), 0u) << r.out;
    }
    // The same user's writable store is fine; nothing was made in it.
    fs::create_directories(home / "good");
    // The parent now belongs to the user and has no updater folder yet, so the report should be OK
    // and say that the store does not exist.
    ASSERT_EQ(::chown((home / "good").c_str(), kNobody, kNobody), 0);
    const RunResult good = runProgramUnprivileged(doctorArgs((home / "good").string()));
    EXPECT_NE(
        good.out.find("OK   store " + (home / "good/updater").string() + ": does not exist yet"),
        std::string::npos)
        << good.out;
    EXPECT_FALSE(fs::exists(home / "good/updater")) << "the doctor changes nothing";
}

} // namespace
