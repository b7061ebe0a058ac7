// The virtual module's side of the upgrade protocol (command 95), driven with raw packets over
// the library's TCP link: loader blocks, LOAD, firmware pieces written to flash, REBOOT and the
// return with the new firmware; the option-10 byte-array set; every fault; a bus device
// upgraded through its router; refused options, and the firmware maker's marker.
#include "UpgradeRequests.h"
#include "LocalLink.h"

#include "Await.h"
#include "LabTools.h"
#include "LoopbackPort.h"
#include "Process.h"
#include "TestSupport.h"
#include "VirtualModule.h"

#include "Entity.h"
#include "Module.h"
#include "SystemClass.h"
#include "aVersion.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace Veltrane::Kestrelon;
using testsupport::awaitTrue;
using testsupport::FlashSegment;
using namespace upgradetest;

linkSpec sTcpSpec(uint16_t port, uint32_t serial)
{
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = port;
    return spec;
}

// Probes by really connecting, so a listening module sees a short connection that is closed at
// once. Any negative descriptor counts as a refusal, whatever made the connect fail.
bool sPortRefuses(uint16_t port)
{
    const int fd = testsupport::connectLoopback(port);
    if (fd >= 0) close(fd);
    return fd < 0;
}

// Member order matters: dir comes before the paths built from it, and vm before module, so
// destruction runs the other way and the client object goes before the process it talks to and the
// directory goes after both.
struct VirtualModuleUpgrade : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::VirtualModule vm;
    std::unique_ptr<Module> module;
    std::string flashFile = dir.file("flash.bin");
    std::string stateFile = dir.file("state.json");
    // Goes into the link spec only; start() passes no serial option to the module.
    uint32_t serial = 0x40F5849A;

    // Starts the module with its upgrade files and these options, and connects.
    void start(std::vector<std::string> options)
    {
        // The same two paths serve every start, so a test that starts the module several times
        // relies on each start beginning with fresh counters and an empty flash.
        options.insert(options.end(), {"--quiet", "--no-pty", "--flash-file", flashFile,
                                       "--state-file", stateFile});
        ASSERT_TRUE(vm.start(options));
        // A fatal assertion only returns from the function it stands in. The wrapper here, and
        // again around start() in the tests, carries the failure outwards so that a test does not
        // go on without a connection.
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    void connect(uint8_t address = 4)
    {
        // A new Module replaces the old one at each connection, so entities that were initialised
        // with the old pointer must not be used after this. The configuration is set before the
        // link is opened.
        module.reset(new Module(address));
        ASSERT_EQ(module->setConfig(testsupport::localConfig()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(sTcpSpec(vm.port, serial)), aErrNone);
    }
    // After the module came back: once it listens again, a new connection.
    void reconnect()
    {
        // Call this only once something has shown that the module left, such as a refused port or
        // a higher boots count. Before that the old listener would still accept the probe and the
        // new connection would go to a module about to leave.
        module->disconnect();
        ASSERT_TRUE(awaitTrue([&] { return !sPortRefuses(vm.port); }));
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    void TearDown() override
    {
        // module is still null when start() failed before connecting.
        if (module) module->disconnect();
    }

    // Without a link the module's own link is looked up at the time of the call, so the helpers
    // keep working after reconnect() has replaced the Module. The bus test passes address 6 and
    // the link of its second Module instead.
    Bytes ask(const Bytes& request, uint8_t address = 4, Link* link = nullptr)
    {
        return upgradetest::ask(link ? link : module->getLink(), address, request);
    }
    bool send(const Bytes& request, uint8_t address = 4, Link* link = nullptr)
    {
        return upgradetest::send(link ? link : module->getLink(), address, request);
    }
    // Waits for a reply without sending anything, which is how the tests look for a second copy or
    // show that none comes; an empty result means nothing arrived.
    Bytes receive(uint8_t code, uint8_t address = 4, Link* link = nullptr)
    {
        return upgradetest::receive(link ? link : module->getLink(), address, code);
    }
    bool sendData(const Bytes& bytes, uint8_t address = 4, Link* link = nullptr)
    {
        return upgradetest::sendData(link ? link : module->getLink(), address, bytes);
    }
    // Reads the file anew at each call, so it can be polled inside awaitTrue. Indexing the
    // returned map with a key the file lacks gives an empty string, which fails a comparison
    // instead of stopping the test.
    std::map<std::string, std::string> state(const std::string& path = "")
    {
        return testsupport::readUpgradeState(path.empty() ? stateFile : path);
    }
};

TEST_F(VirtualModuleUpgrade, LoaderFirmwareAndRebootLeaveTheFlashAndComeBackWithTheMarkersBuild)
{
    // The away time has to outlast the wait for the REBOOT reply that does not come, because the
    // port is probed only after that wait.
    ASSERT_NO_FATAL_FAILURE(start({"--block-size", "64", "--away-ms", "500"}));
    const Bytes loader = pattern(40, 1);
    const Bytes first = cat(testsupport::firmwareMarker(31337, "2.17.4"), pattern(40, 2));
    const Bytes second = pattern(30, 3);
    const Bytes apart = pattern(10, 4);

    // The reply repeats the two request bytes and adds the load address as four big-endian bytes,
    // six bytes in all; later tests check just that size.
    EXPECT_EQ(ask({kUpgrade, kInit}), cat({kUpgrade, kInit}, be32(kLoadBase)));
    ASSERT_EQ(ask(prepare(kLoadBase, 5)), prepared(64));
    ASSERT_TRUE(sendData(loader));
    // The sum covers the bytes received since PREPARE, here the 40 loader bytes, which are also
    // what ramBytes shows after LOAD.
    EXPECT_EQ(ask({kUpgrade, kSum}), summed(byteSum(loader)));
    EXPECT_EQ(ask({kUpgrade, kLoad}), (Bytes{kUpgrade, kLoad}));
    EXPECT_EQ(state()["mode"], "loader");
    EXPECT_EQ(state()["ramBytes"], "40");

    // Two pieces written one after the other, then one elsewhere, below the first: the
    // marker is read from the lowest segment, so the apart piece goes above.
    ASSERT_EQ(ask(prepare(0x8000, 1)), prepared(64));
    // There is no PREPARE between the two pieces: a successful WRITE moves the address on by its
    // count and starts the sum afresh, so the second sum is that of the second piece alone.
    for (const Bytes* piece : {&first, &second}) {
        ASSERT_TRUE(sendData(*piece));
        EXPECT_EQ(ask({kUpgrade, kSum}), summed(byteSum(*piece)));
        EXPECT_EQ(ask(writeCount(uint16_t(piece->size()))), status(0));
    }
    ASSERT_EQ(ask(prepare(0x9000)), prepared(64));
    ASSERT_TRUE(sendData(apart));
    EXPECT_EQ(ask(writeCount(uint16_t(apart.size()))), status(0));

    std::vector<FlashSegment> flash;
    ASSERT_TRUE(testsupport::readFlashImage(flashFile, &flash));
    // Pieces that touch are expected as one segment, so first and second merge at 0x8000, while
    // the gap before 0x9000 keeps the third piece apart.
    const std::vector<FlashSegment> expected = {{0x8000, cat(first, second)}, {0x9000, apart}};
    EXPECT_EQ(flash, expected);

    ASSERT_TRUE(send({kUpgrade, kReboot}));
    EXPECT_TRUE(receive(kReboot).empty()) << "REBOOT has no reply";
    // Seeing the port refuse first is what makes the reconnect below meaningful; otherwise it
    // could reach the module before it left.
    EXPECT_TRUE(awaitTrue([&] { return sPortRefuses(vm.port); })) << "it left";
    ASSERT_NO_FATAL_FAILURE(reconnect()) << "back on the same port";
    SystemClass system;
    system.init(module.get(), 0);
    uint32_t build = 0, version = 0;
    ASSERT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 31337u);
    ASSERT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(aVersion_ParseMajor(version), 2);
    EXPECT_EQ(aVersion_ParseMinor(version), 17);
    EXPECT_EQ(aVersion_ParsePatch(version), 4u);
    // One snapshot of the file, so the four values belong to the same moment.
    auto s = state();
    EXPECT_EQ(s["mode"], "firmware");
    EXPECT_EQ(s["boots"], "1");
    EXPECT_EQ(s["reboot"], "1");
    EXPECT_EQ(s["version"], "2.17.4");
}

TEST_F(VirtualModuleUpgrade, RebootWithoutMarkerTakesTheNextBuildAndARestartKeepsItsIdentity)
{
    ASSERT_NO_FATAL_FAILURE(
        start({"--away-ms", "50", "--next-build", "4242", "--next-version", "3.0.1"}));
    // A reboot of the resident firmware is a restart: same identity.
    ASSERT_TRUE(send({kUpgrade, kReboot}));
    // Waits for the count in the state file and not for a refused port, since an absence of 50 ms
    // could pass between two probes.
    ASSERT_TRUE(awaitTrue([&] { return state()["boots"] == "1"; }));
    EXPECT_EQ(state()["build"], std::to_string(testsupport::kModuleBuild));
    // After a loader has written plain firmware: the next build and version.
    ASSERT_NO_FATAL_FAILURE(reconnect());
    // The loader is started by LOAD alone here, with no PREPARE or DATA before it; the module
    // accepts that and then takes firmware pieces.
    ASSERT_EQ(ask({kUpgrade, kInit}).size(), 6u);
    EXPECT_EQ(ask({kUpgrade, kLoad}), (Bytes{kUpgrade, kLoad}));
    // No block size was given, so the reply shows the default of 256.
    ASSERT_EQ(ask(prepare(0)), prepared(256));
    // These 30 bytes carry no marker, so the build and version must come from the two --next
    // options, which the restart above left unused.
    ASSERT_TRUE(sendData(pattern(30, 9)));
    EXPECT_EQ(ask(writeCount(30)), status(0));
    ASSERT_TRUE(send({kUpgrade, kReboot}));
    ASSERT_TRUE(awaitTrue([&] { return state()["boots"] == "2"; }));
    EXPECT_EQ(state()["build"], "4242");
    EXPECT_EQ(state()["version"], "3.0.1");
}

// A module started as the running loader (as a boot ROM leaves it) writes firmware pieces at
// once and reboots into them, whether the setting comes as an option or from the config file.
TEST_F(VirtualModuleUpgrade, RunningLoaderTakesFirmwareWithoutInitOrLoad)
{
    const std::string config = dir.file("config.json");
    ASSERT_TRUE(testsupport::writeFile(config, "{\"loader-running\": true}"));
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"option", {"--loader-running"}},
        {"config file", {"--config", config}},
    };
    const Bytes piece = pattern(50, 4);
    // Both passes expect the same results from the same files: one boot and one flash segment. A
    // start that kept anything from the pass before would fail the second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--away-ms", "50", "--next-build", "777"});
        ASSERT_NO_FATAL_FAILURE(start(options));
        EXPECT_EQ(state()["mode"], "loader");
        // PREPARE is the first request of all. A module that starts in its firmware answers the
        // same request with kWrongState, as the first step of the refusals exchange shows.
        ASSERT_EQ(ask(prepare(0x60002000)), prepared(256));
        ASSERT_TRUE(sendData(piece));
        EXPECT_EQ(ask({kUpgrade, kSum}), summed(byteSum(piece)));
        EXPECT_EQ(ask(writeCount(uint16_t(piece.size()))), status(0));
        std::vector<FlashSegment> flash;
        ASSERT_TRUE(testsupport::readFlashImage(flashFile, &flash));
        EXPECT_EQ(flash, (std::vector<FlashSegment>{{0x60002000, piece}}));
        ASSERT_TRUE(send({kUpgrade, kReboot}));
        ASSERT_TRUE(awaitTrue([&] { return state()["boots"] == "1"; }));
        auto s = state();
        EXPECT_EQ(s["build"], "777");
        EXPECT_EQ(s["mode"], "firmware");
        // The counters confirm that loader mode came from the setting and not from a request.
        EXPECT_EQ(s["init"], "0");
        EXPECT_EQ(s["load"], "0");
        // The client lets go before the process is stopped, and the process must be gone before
        // the next pass starts another on the same files.
        module->disconnect();
        vm.stop();
    }
}

// Requests and the replies each must get (empty: none) against a module started with these
// options; then the state file's values.
struct Exchange {
    const char* name;
    std::vector<std::string> options;
    // Order counts, as each step builds on the state left by those before. In the stall case INIT,
    // PREPARE and DATA are the three answered requests; SUM and the second INIT then get nothing,
    // which gives ignored 2 and sum 0.
    std::vector<std::pair<Bytes, Bytes>> steps;
    // Only the keys listed here are compared, so an empty map checks nothing beyond the replies.
    std::map<std::string, std::string> state;
};

// These constants must stay above kExchanges: objects in one source file are initialised in the
// order of their definitions, and the table copies their contents.
const Bytes kInitRequest = {kUpgrade, kInit};
const Bytes kInitReply = cat({kUpgrade, kInit}, be32(kLoadBase));
const Bytes kLoadRequest = {kUpgrade, kLoad};
const Bytes kLoadReply = {kUpgrade, kLoad};
const Bytes kSumRequest = {kUpgrade, kSum};
// In the exchange with two short counts, the blocks counted as 3 of 4 and 1 of 2 are not kept.
// Just the first and last k4 remain, so the sum is 10 + 10 = 20 and dataBytes is 8.
const Bytes k4 = {1, 2, 3, 4}; // sum 10

// In the refusals exchange dataBytes is 4 + 10 + 8 = 22, because the DATA before INIT is accepted
// with 0 bytes. The write counter includes refused requests, six in all, but flashBytes holds just
// the 8 of the one that succeeded. A count must be above 0, within the block size and equal to
// what was received: 9 and 10 exceed the block of 8, and 7 differs from the 8 received.
const Exchange kExchanges[] = {
    {"refusals",
     {"--block-size", "8"},
     {{prepare(0), prepared(8, kWrongState)}, // before INIT
      {dataOf(k4), accepted(0)},
      {kInitRequest, kInitReply},
      {prepare(kLoadBase, 8), status(3)}, // flags above 7
      {prepare(kLoadBase), prepared(8)},
      {dataOf(k4), accepted(4)},
      {writeCount(4), status(kWrongState)}, // the loader does not run yet
      {kLoadRequest, kLoadReply},
      {prepare(0x100), prepared(8)},
      {dataOf(Bytes(10, 1)), accepted(10)}, // the block size bounds a WRITE only
      {writeCount(0), status(kBadCount)},
      {writeCount(9), status(kBadCount)}, // more than a block
      {writeCount(10), status(kBadCount)},
      {prepare(0x100), prepared(8)},
      {dataOf(Bytes(8, 1)), accepted(8)},
      {writeCount(7), status(kBadCount)}, // not what was received
      {writeCount(8), status(0)},
      {{kUpgrade, 0x3F}, status(3)}},
     {{"write", "6"}, {"dataBytes", "22"}, {"flashBytes", "8"}}},
    {"block size 0",
     {"--block-size", "0"},
     {{kInitRequest, kInitReply},
      {prepare(kLoadBase), prepared(0)},
      {kLoadRequest, kLoadReply},
      {prepare(0), prepared(0)},
      {dataOf(k4), accepted(4)},
      {writeCount(4), status(kBadCount)}},
     {}},
    {"load base",
     {"--load-base", "0x10001000"},
     {{kInitRequest, cat({kUpgrade, kInit}, be32(0x10001000))}},
     {}},
    {"short DATA counts from the 2nd, two of them",
     {"--fault-data-count", "2,2"},
     {{kInitRequest, kInitReply},
      {prepare(kLoadBase), prepared(256)},
      {dataOf(k4), accepted(4)},
      {dataOf(k4), accepted(3)},
      {dataOf({9, 9}), accepted(1)},
      {dataOf(k4), accepted(4)},
      {kSumRequest, summed(20)}},
     {{"dataBytes", "8"}}},
    {"short DATA counts for ever",
     {"--fault-data-count", "1,0"},
     {{kInitRequest, kInitReply},
      {prepare(kLoadBase), prepared(256)},
      {dataOf(k4), accepted(3)},
      {dataOf(k4), accepted(3)},
      {kSumRequest, summed(0)}},
     {}},
    {"bad second sum",
     {"--fault-bad-sum", "2"},
     {{kInitRequest, kInitReply},
      {prepare(kLoadBase), prepared(256)},
      {dataOf(k4), accepted(4)},
      {kSumRequest, summed(10)},
      {kSumRequest, summed(11)},
      {kSumRequest, summed(10)}},
     {}},
    {"no LOAD reply",
     {"--fault-no-load-reply"},
     {{kInitRequest, kInitReply}, {kLoadRequest, {}}, {writeCount(1), status(kBadCount)}},
     {{"mode", "loader"}, {"load", "1"}}},
    {"stall after 3",
     {"--fault-stall-after", "3"},
     {{kInitRequest, kInitReply},
      {prepare(kLoadBase), prepared(256)},
      {dataOf(k4), accepted(4)},
      {kSumRequest, {}},
      {kInitRequest, {}}},
     {{"ignored", "2"}, {"sum", "0"}}},
    {"no reboot",
     {"--fault-no-reboot", "--away-ms", "50"},
     {{{kUpgrade, kReboot}, {}}, {kInitRequest, kInitReply}},
     {{"reboot", "1"}, {"boots", "0"}, {"away", "false"}}},
};

TEST_F(VirtualModuleUpgrade, ExchangesAnswerAsTheSettingsAndFaultsSay)
{
    for (const Exchange& e : kExchanges) {
        SCOPED_TRACE(e.name);
        ASSERT_NO_FATAL_FAILURE(start(e.options));
        for (size_t i = 0; i < e.steps.size(); ++i) {
            const Bytes& request = e.steps[i].first;
            const Bytes& reply = e.steps[i].second;
            // Not fatal, so the remaining steps still run; after a first mismatch, later ones may
            // simply follow from it.
            EXPECT_EQ(ask(request), reply) << "step " << i;
        }
        auto s = state();
        for (const auto& kv : e.state) EXPECT_EQ(s[kv.first], kv.second) << kv.first;
        module->disconnect();
        vm.stop();
    }
}

// INIT answers with its own code and does not count as a status reply. PREPARE gives the first,
// the first SUM the second, which is doubled, and the last SUM the third.
TEST_F(VirtualModuleUpgrade, NthStatusReplyComesTwice)
{
    ASSERT_NO_FATAL_FAILURE(start({"--fault-duplicate-status", "2"}));
    ASSERT_EQ(ask({kUpgrade, kInit}).size(), 6u);
    EXPECT_EQ(ask(prepare(kLoadBase)), prepared(256));
    EXPECT_EQ(ask({kUpgrade, kSum}), summed(0));
    // The copy has to be collected here, or it would still be waiting when the next SUM is asked
    // and could pass for its answer.
    EXPECT_EQ(receive(kStatus), summed(0)) << "the copy";
    EXPECT_EQ(ask({kUpgrade, kSum}), summed(0));
    EXPECT_TRUE(receive(kStatus).empty()) << "once only";
}

// The set takes the place of the DATA requests between PREPARE and WRITE; SUM and WRITE then treat
// its bytes just like bytes received as DATA.
TEST_F(VirtualModuleUpgrade, OptionTenSetHandsABlockTransferOverInOneGo)
{
    ASSERT_NO_FATAL_FAILURE(start({"--upgrade-uei", "--block-size", "100"}));
    EXPECT_EQ(module->hasUEI(kUpgrade, kOption, 0, kSetFlag), aErrNone);
    EntityClass upgrade;
    upgrade.init(module.get(), kUpgrade, 0);
    const Bytes block = pattern(70, 5);
    // The option is offered but no transfer is open, so the error is aErrMode, unlike the
    // aErrInvalidEntity of a module that does not offer it.
    EXPECT_EQ(upgrade.setUEIBytes(kOption, block.data(), block.size()), aErrMode)
        << "refused before a PREPARE";
    ASSERT_EQ(ask({kUpgrade, kInit}).size(), 6u);
    ASSERT_EQ(ask({kUpgrade, kLoad}), (Bytes{kUpgrade, kLoad}));
    ASSERT_EQ(ask(prepare(0x4000)), prepared(100));
    ASSERT_EQ(upgrade.setUEIBytes(kOption, block.data(), block.size()), aErrNone);
    EXPECT_EQ(ask({kUpgrade, kSum}), summed(byteSum(block)));
    EXPECT_EQ(ask(writeCount(70)), status(0));
    // A set longer than a block (a loader block may be) is taken whole; WRITE refuses it.
    const Bytes longer = pattern(130, 6);
    // The WRITE above ended one block and this set begins the next without another PREPARE, so the
    // sum is that of these 130 bytes alone.
    ASSERT_EQ(upgrade.setUEIBytes(kOption, longer.data(), longer.size()), aErrNone);
    EXPECT_EQ(ask({kUpgrade, kSum}), summed(byteSum(longer)));
    EXPECT_EQ(ask(writeCount(130)), status(kBadCount));
    std::vector<FlashSegment> flash;
    ASSERT_TRUE(testsupport::readFlashImage(flashFile, &flash));
    EXPECT_EQ(flash, (std::vector<FlashSegment>{{0x4000, block}}));
    auto s = state();
    // The set refused before PREPARE is not counted, which leaves two sets of 70 + 130 = 200
    // bytes. The longer one is counted although its WRITE failed and it did not reach the flash.
    EXPECT_EQ(s["ueiSets"], "2");
    EXPECT_EQ(s["ueiBytes"], "200");
    EXPECT_EQ(s["data"], "0");
}

TEST_F(VirtualModuleUpgrade, OptionTenIsRefusedUnlessOffered)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    EXPECT_EQ(module->hasUEI(kUpgrade, kOption, 0, kSetFlag), aErrInvalidEntity);
    EntityClass upgrade;
    upgrade.init(module.get(), kUpgrade, 0);
    // INIT and PREPARE come first so that the refusal below cannot be due to the mode; the sum of
    // 0 then shows that none of the 30 bytes were taken.
    ASSERT_EQ(ask({kUpgrade, kInit}).size(), 6u);
    ASSERT_EQ(ask(prepare(kLoadBase)), prepared(256));
    const Bytes block = pattern(30, 5);
    EXPECT_EQ(upgrade.setUEIBytes(kOption, block.data(), block.size()), aErrInvalidEntity);
    EXPECT_EQ(ask({kUpgrade, kSum}), summed(0));
}

TEST_F(VirtualModuleUpgrade, ConfigFileCarriesTheUpgradeSettings)
{
    // In the file the flag is a JSON boolean and the block size a number, while the load address
    // is a string so that it can be written in hexadecimal.
    const std::string config = dir.file("config.json");
    ASSERT_TRUE(testsupport::writeFile(
        config, "{\"upgrade-uei\": true, \"block-size\": 16, \"load-base\": \"0x30000000\"}"));
    ASSERT_NO_FATAL_FAILURE(start({"--config", config}));
    EXPECT_EQ(module->hasUEI(kUpgrade, kOption, 0, kSetFlag), aErrNone);
    EXPECT_EQ(ask({kUpgrade, kInit}), cat({kUpgrade, kInit}, be32(0x30000000)));
    EXPECT_EQ(ask(prepare(0x30000000)), prepared(16));
}

TEST_F(VirtualModuleUpgrade, BusDeviceIsUpgradedThroughItsRouterWhoseLinkStaysUp)
{
    testsupport::ModuleIdentity device;
    device.address = 6;
    device.serial = 0x2181F0EE;
    device.blockSize = 32;
    device.upgradeUei = true;
    // Long enough for the test to see the away state, wait out an unanswered INIT and question the
    // router before the device returns.
    device.awayMs = 1500;
    device.nextBuild = 4242;
    device.nextVersion = "2.20.0";
    // The device has its own state and flash files. Those named by start() belong to the router,
    // which lets the last check tell the two apart.
    device.stateFile = dir.file("device.json");
    device.flashFile = dir.file("device.bin");
    const std::string config = dir.file("config.json");
    ASSERT_TRUE(testsupport::writeFile(config, testsupport::moduleConfigJson({}, {device})));
    ASSERT_NO_FATAL_FAILURE(start({"--config", config}));
    // A local object, so it is destroyed when the test body ends, before TearDown disconnects the
    // router's link that it works through.
    Module bus(6);
    ASSERT_EQ(bus.connectThroughLinkModule(module.get()), aErrNone);
    Link* link = bus.getLink();
    EXPECT_EQ(bus.hasUEI(kUpgrade, kOption, 0, kSetFlag), aErrNone);

    const Bytes firmware = pattern(32, 6);
    ASSERT_EQ(ask({kUpgrade, kInit}, 6, link).size(), 6u);
    EXPECT_EQ(ask({kUpgrade, kLoad}, 6, link), (Bytes{kUpgrade, kLoad}));
    ASSERT_EQ(ask(prepare(0x8000), 6, link), prepared(32));
    ASSERT_TRUE(sendData(firmware, 6, link));
    EXPECT_EQ(ask(writeCount(32), 6, link), status(0));
    ASSERT_TRUE(send({kUpgrade, kReboot}, 6, link));
    // Away: the device answers nothing, the router everything.
    ASSERT_TRUE(awaitTrue([&] { return state(device.stateFile)["away"] == "true"; }));
    EXPECT_TRUE(ask({kUpgrade, kInit}, 6, link).empty());
    SystemClass router;
    router.init(module.get(), 0);
    uint32_t serial = 0, build = 0;
    // The value is not compared; a successful round trip is what shows that the router still
    // answers while its device is away.
    EXPECT_EQ(router.getSerialNumber(&serial), aErrNone);
    EXPECT_TRUE(module->isConnected());
    ASSERT_TRUE(awaitTrue([&] { return state(device.stateFile)["boots"] == "1"; }));

    SystemClass deviceSystem;
    deviceSystem.init(&bus, 0);
    ASSERT_EQ(deviceSystem.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4242u);
    ASSERT_EQ(router.getBuild(&build), aErrNone);
    EXPECT_EQ(build, testsupport::kModuleBuild) << "the router keeps its firmware";
    std::vector<FlashSegment> flash;
    ASSERT_TRUE(testsupport::readFlashImage(device.flashFile, &flash));
    EXPECT_EQ(flash, (std::vector<FlashSegment>{{0x8000, firmware}}));
    EXPECT_EQ(state()["init"], "0") << "the router was not upgraded";
}

TEST(VirtualModuleUpgradeOptions, RefusedValuesStopTheModuleWithAReason)
{
    // Each case runs the real program, which must exit with status 1 and name the fault in its
    // error output. 65536 is the first block size beyond the limit, and the last case ends the
    // command line where the number should follow.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--block-size", "65536"}, "block-size needs a number up to 65535"},
        {{"--next-version", "2.x"}, "next-version needs MAJOR.MINOR.PATCH"},
        {{"--upgrade-uei", "1"}, "unknown option '1'"}, // a flag on the command line
        {{"--bus-device", "address=6,serial=1,upgrade-uei=maybe"}, "upgrade-uei needs 1 or 0"},
        {{"--bus-device", "address=6,serial=1,loader-running=2"}, "loader-running needs 1 or 0"},
        {{"--fault-data-count", "0"}, "--fault-data-count needs N or N,R"},
        {{"--fault-data-count", "3,x"}, "--fault-data-count needs N or N,R"},
        {{"--fault-duplicate-status", "0"}, "--fault-duplicate-status needs a number from 1"},
        {{"--fault-stall-after"}, "--fault-stall-after needs a number"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {testsupport::buildDir() + "/lab/virtual_module"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testsupport::RunResult r = testsupport::run(argv, 10000);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// The firmware maker's marker source writes what the module reads (the tests above use
// firmwareMarker): the marker, then the source after the '+'.
TEST(VirtualModuleUpgradeOptions, FirmwareMakerWritesTheModulesMarker)
{
    testsupport::TempDir dir;
    const std::string image = dir.file("image.bin");
    const testsupport::RunResult r =
        testsupport::runBirdMaker({"-o", image, "--image-only", "--checksum", "none", "--firmware",
                                   "0x8000:marker=31337:2.17.4+hex=A1B2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Block count, then the block: type, length u32, address u32, payload.
    const std::string bytes = testsupport::readFile(image);
    // One block is expected, so its payload starts after 4 bytes of count, 1 of type, 4 of length
    // and 4 of address, at offset 13.
    const size_t payload = 4 + 1 + 4 + 4;
    // Fatal because the iterator below would otherwise start beyond the end of a shorter file. The
    // comparison runs to the end of the image, so extra bytes after the payload fail too.
    ASSERT_GT(bytes.size(), payload);
    EXPECT_EQ(Bytes(bytes.begin() + payload, bytes.end()),
              cat(testsupport::firmwareMarker(31337, "2.17.4"), {0xA1, 0xB2}));
}

} // namespace
