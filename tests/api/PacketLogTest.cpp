// The packet log: a log pump writes the engine link's packet records to a text file, one
// line per record, between enable and disable.
#include "ApiTestSupport.h"
#include "FileChecks.h"
#include "TestSupport.h"

namespace {

using namespace apitest;
using testsupport::readFile;
using testsupport::TempDir;

const char kStartLine[] = "5 < START\r\n";

// A scripted module that answers command 0x31 with 0x31, 0xFE.
struct PacketLogTest : ScriptedModuleTest {
    TempDir dir;
    std::string path = dir.file("packets.log");

    void SetUp() override
    {
        ScriptedModuleTest::SetUp();
        peer.setHandler([this](const Packet& p) {
            if (!p.data.empty() && p.data[0] == 0x31) peer.send(p.address, {0x31, 0xFE});
        });
    }
    // One request (0x31, 0xAB, 0x0C) and its answer.
    void exchange()
    {
        const uint8_t payload[] = {0xAB, 0x0C};
        ASSERT_EQ(link().sendPacket(4, 0x31, sizeof payload, payload), aErrNone);
        const uint8_t match[] = {0x31};
        uint8_t length = 1;
        uint8_t reply[aPACKET_MAX_DATA];
        ASSERT_EQ(link().receivePacket(4, match, &length, reply), aErrNone);
    }
};

const std::string kExchangeLines = "5 > 0x4 0x3 0x31 0xAB 0xC \r\n"
                                   "4 < 0x4 0x2 0x31 0xFE \r\n";

TEST_F(PacketLogTest, WritesStartThenEachPacketWithItsDirectionUntilDisabled)
{
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    exchange();
    exchange();
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    const std::string first = kStartLine + kExchangeLines + kExchangeLines;
    EXPECT_EQ(readFile(path), first);

    exchange(); // not logged
    // Enabled again: the same file grows, whatever path is given now.
    ASSERT_EQ(module.enablePacketLog(dir.file("other.log").c_str()), aErrNone);
    exchange();
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    EXPECT_EQ(readFile(path), first + kStartLine + kExchangeLines);
    EXPECT_EQ(readFile(dir.file("other.log")), "");
}

TEST_F(PacketLogTest, GoesOnAfterALinkReset)
{
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    // The reset drops what the pump has not read yet.
    ASSERT_TRUE(testsupport::awaitTrue([&] { return readFile(path) == kStartLine; }));
    ASSERT_EQ(link().reset(), aErrNone);
    exchange();
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    // The link's own force routes (off as it stops, on as it starts again) may or may not be
    // logged, by when the pump and the writer get to them.
    std::string lines = readFile(path);
    const std::string forceRoute = "3 > 0xAF 0x1 ";
    for (size_t at = lines.find(forceRoute); at != std::string::npos; at = lines.find(forceRoute))
        lines.erase(at, lines.find("\r\n", at) + 2 - at);
    EXPECT_EQ(lines, kStartLine + kExchangeLines);
}

TEST(PacketLog, LinkEndingWhileTheLogRunsStopsThePumpFirst)
{
    ScriptedModule peer;
    ASSERT_TRUE(peer.start(4));
    TempDir dir;
    const std::string path = dir.file("packets.log");
    {
        Link link;
        ASSERT_EQ(link.setConfig(localConfig()), aErrNone);
        ASSERT_EQ(link.setLinkSpecifier(peer.spec(nextSerial())), aErrNone);
        ASSERT_EQ(link.connect(), aErrNone);
        // Packets go out in order: once this one is seen, the link's own first packet
        // (force route) is out too and cannot land in the log.
        ASSERT_EQ(link.sendPacket(4, 0x30, 0, nullptr), aErrNone);
        ASSERT_TRUE(peer.awaitPacketStarting({0x30}));
        ASSERT_EQ(link.enablePacketLog(path.c_str()), aErrNone);
        const uint8_t payload[] = {0xAB, 0x0C};
        ASSERT_EQ(link.sendPacket(4, 0x31, sizeof payload, payload), aErrNone);
        ASSERT_TRUE(peer.awaitPacketStarting({0x31, 0xAB}));
    }
    // What the pump had not reached when the Link went is written all the same.
    EXPECT_EQ(readFile(path), kStartLine + std::string("5 > 0x4 0x3 0x31 0xAB 0xC \r\n"));
}

TEST_F(PacketLogTest, DisconnectStopsTheLogAndANewEngineLinkGetsANewOne)
{
    ASSERT_EQ(module.enablePacketLog(dir.file("a.log").c_str()), aErrNone);
    ASSERT_EQ(module.disconnect(), aErrNone);
    EXPECT_EQ(module.disablePacketLog(), aErrConfiguration);
    ASSERT_EQ(module.reconnect(), aErrNone);
    ASSERT_EQ(module.enablePacketLog(dir.file("b.log").c_str()), aErrNone);
    exchange();
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    EXPECT_EQ(readFile(dir.file("a.log")), kStartLine);
    EXPECT_EQ(readFile(dir.file("b.log")), kStartLine + kExchangeLines);
}

TEST(PacketLog, NeedsAnEngineLink)
{
    TempDir dir;
    const std::string path = dir.file("packets.log");
    Link link;
    EXPECT_EQ(link.enablePacketLog(path.c_str()), aErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), aErrConfiguration);
    Module module(2);
    EXPECT_EQ(module.enablePacketLog(path.c_str()), aErrConfiguration);
    EXPECT_EQ(module.disablePacketLog(), aErrConfiguration);
    EXPECT_FALSE(testsupport::exists(path));
}

} // namespace
