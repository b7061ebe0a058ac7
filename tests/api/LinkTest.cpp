// Link: life cycle and configuration, raw packets, and UEI replies, against a scripted
// module over TCP.
#include "ApiTestSupport.h"
#include "Pty.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace apitest;

// Checks the codes a Link returns while it is unconfigured, refused, connected and disconnected,
// and how queued packets are matched to whoever waits for them. The plain tests build their own
// Link; the fixture tests work on the connection between module and peer, which link() also
// reaches. A test either queues packets with peer.send or installs a handler that answers
// requests, then checks the result of the call and what peer received. An unclaimed packet stays
// queued until a matching receive or a drain takes it, so the order of sends and calls matters.
TEST(LinkLifecycle, WithoutSpecNothingConnectsAndExchangesAreRefused)
{
    Link link("a link");
    EXPECT_EQ(link.getName(), "a link");
    linkSpec spec;
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(link.connect(), aErrConfiguration);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), uint32_t(kLinkStatusError));

    NodaraConfig config;
    // Set to the opposite of the expected value, so the check below fails unless getConfig really
    // writes the field.
    config.enabled = false;
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_TRUE(config.enabled && config.fallback && config.localOnly);
    EXPECT_EQ(config.assignedPort, 0);
    const uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(memcmp(&config.networkInterface, loopback, 4), 0);

    // The 9 proves that getModuleAddress stores 0 even when it returns aErrNotReady.
    uint8_t address = 9;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
    EXPECT_EQ(link.sendPacket(4, 1, 0, nullptr), aErrConnection);
    uint8_t length = 0, buffer[28];
    EXPECT_EQ(link.receivePacket(4, nullptr, &length, buffer), aErrConnection);
    uei u{};
    u.module = 4;
    EXPECT_EQ(link.sendUEI(u), aErrConnection);
    EXPECT_EQ(link.receiveUEI(4, 3, 9, 0, &u), aErrConnection);
    EXPECT_EQ(link.disconnect(), aErrNone);
}

TEST(LinkLifecycle, RefusesSpecsItCannotConnect)
{
    ScriptedModule peer;
    ASSERT_TRUE(peer.start());
    struct Case {
        const char* name;
        linkSpec spec;
        aErr result;
    };
    linkSpec invalid{}, nodara = peer.spec(nextSerial()), serial{};
    nodara.type = NODARA;
    serial.type = SERIAL;
    strcpy(serial.port_name, "/nonexistent/tty");
    serial.baud_rate = 115200;
    // A port another program holds (it took the port's lock).
    testsupport::Pty pty(false);
    ASSERT_TRUE(pty.ok());
    const int holder = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    linkSpec held = serial;
    strcpy(held.port_name, pty.path().c_str());
    const Case cases[] = {
        {"no link kind", invalid, aErrMode},
        {"networked spec, networking off", nodara, aErrConfiguration},
        {"serial port missing", serial, aErrConnection},
        {"serial port held by another program", held, aErrBusy},
    };
    for (const Case& c : cases) {
        Link link(c.spec, "refused");
        ASSERT_EQ(link.setConfig(localConfig()), aErrNone);
        EXPECT_EQ(link.connect(), c.result) << c.name;
        EXPECT_EQ(link.getStatus(), uint32_t(kLinkStatusError))
            << c.name << ": no engine link left";
    }
    close(holder);
}

// While connected, a second connect, a new configuration and a new spec are refused with three
// different codes, and the link keeps running. After disconnect the same setConfig succeeds, and
// reconnect needs no new spec: peer then counts two connections.
TEST_F(ScriptedModuleTest, ConnectedLinkKeepsItsSpecAndConfigurationUntilDisconnected)
{
    linkSpec spec;
    ASSERT_EQ(link().getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(link().connect(), aErrConnection);
    EXPECT_EQ(link().setConfig(localConfig()), aErrMode);
    EXPECT_EQ(link().setLinkSpecifier(spec), aErrBusy);
    EXPECT_EQ(link().getStatus(), uint32_t(kLinkStatusRunning));

    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), uint32_t(kLinkStatusError));
    EXPECT_EQ(link().setConfig(localConfig()), aErrNone);
    ASSERT_EQ(module.reconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(ScriptedModuleTest, SecondLinkSharesTheEngineLinkOfTheFirst)
{
    Link other("other");
    EXPECT_EQ(other.connectThroughLinkModule(nullptr), aErrInitialization);
    Link unconnected("unconnected");
    EXPECT_EQ(other.connectThroughLinkModule(&unconnected), aErrInitialization);

    linkSpec spec;
    ASSERT_EQ(link().getLinkSpecifier(&spec), aErrNone);
    ASSERT_EQ(other.setLinkSpecifier(spec), aErrNone);
    ASSERT_EQ(other.setConfig(localConfig()), aErrNone);
    ASSERT_EQ(other.connectThroughLinkModule(&link()), aErrNone);
    // Joining again while connected is an error for a Link, whereas a Module returns aErrNone for
    // the same call.
    EXPECT_EQ(other.connectThroughLinkModule(&link()), aErrConnection);
    // The first user leaves before other sends, so the 0x30 packet has to travel over a connection
    // that other did not open. The count of 1 at the end confirms that none was added.
    module.disconnect();
    EXPECT_TRUE(other.isConnected()) << "the engine link counts both users";
    EXPECT_EQ(other.sendPacket(4, 0x30, 0, nullptr), aErrNone);
    EXPECT_TRUE(peer.awaitPacketStarting({0x30}));
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ScriptedModuleTest, SendPacketTakesUpTo27BytesToAnEvenAddress)
{
    Bytes data(28);
    // The bytes run from 1 to 28 without repeats, so a shifted or reordered copy shows in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
    EXPECT_EQ(link().sendPacket(4, 0x30, 28, data.data()), aErrParam);
    // A bad address, zero or odd, gives aErrPacket; a bad length or null data gives aErrParam.
    EXPECT_EQ(link().sendPacket(0, 0x30, 1, data.data()), aErrPacket);
    EXPECT_EQ(link().sendPacket(5, 0x30, 1, data.data()), aErrPacket);
    EXPECT_EQ(link().sendPacket(4, 0x30, 1, nullptr), aErrParam);
    ASSERT_EQ(link().sendPacket(4, 0x30, 27, data.data()), aErrNone);
    ASSERT_TRUE(peer.awaitReceived(1));
    // The command travels as the first data byte, so 27 bytes of payload make a packet of 28.
    Bytes expected = {0x30};
    expected.insert(expected.end(), data.begin(), data.begin() + 27);
    EXPECT_EQ(peer.received()[0].data, expected);
    EXPECT_EQ(peer.received()[0].address, 4);
}

TEST_F(ScriptedModuleTest, ReceivePacketNeverMatchesAPacketShorterThanTheMatch)
{
    uint8_t buffer[28];
    // On entry length is the number of match bytes, and on success it becomes the size of the
    // packet received. It therefore has to be set again before each call.
    uint8_t length = 29;
    const uint8_t match[29] = {0x30, 1};
    EXPECT_EQ(link().receivePacket(4, match, &length, buffer), aErrParam);

    // The short packet goes first, so a match that compared only the bytes present would take it.
    // The two-byte match skips it and leaves it queued for the one-byte match at the end.
    ASSERT_TRUE(peer.send(4, {0x30}));
    ASSERT_TRUE(peer.send(4, {0x30, 1, 2}));
    length = 2;
    ASSERT_EQ(link().receivePacket(4, match, &length, buffer), aErrNone);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes({0x30, 1, 2}));
    length = 2;
    EXPECT_EQ(link().receivePacket(4, match, &length, buffer), aErrTimeout);
    length = 1;
    ASSERT_EQ(link().receivePacket(4, match, &length, buffer), aErrNone) << "the short one";
    EXPECT_EQ(length, 1);
}

TEST_F(ScriptedModuleTest, StreamSampleNeverAnswersAGet)
{
    // Without a subscription the sample reaches the reply queue, ahead of the reply.
    peer.setHandler([this](const Packet& p) {
        // A get carries 0x40 in the option byte, so option 9 arrives as 0x49.
        if (p.data.size() == 3 && p.data[1] == 0x49) {
            // 0x40 in the third byte marks a stream sample. If the get matched on command and
            // option alone, serial would come out as 0xDEADBEEF.
            peer.send(4, {3, 9, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF, 0});
            peer.send(4, {3, 9, 0, 0x12, 0x34, 0x56, 0x78});
        }
    });
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x12345678u);
}

TEST_F(ScriptedModuleTest, ModuleErrorRepliesGiveTheirCodeAndCodeZeroIsUnknown)
{
    uint8_t code = aErrUnimplemented;
    peer.setHandler([&](const Packet& p) {
        // Masking with 0x3F strips the get bit, 0x49 becoming 9, and 0x80 marks the reply as an
        // error. The handler reads code by reference, so the second get is answered with 0.
        if (p.data.size() >= 3) peer.send(4, {p.data[0], uint8_t(p.data[1] & 0x3F), 0x80, code});
    });
    SystemClass system;
    system.init(&module, 0);
    uint32_t value = 0;
    EXPECT_EQ(system.getSerialNumber(&value), aErrUnimplemented);
    code = 0;
    EXPECT_EQ(system.getSerialNumber(&value), aErrUnknown);
}

TEST_F(ScriptedModuleTest, DroppedRepliesDoNotAnswerLaterGets)
{
    // Two replies queued for option 9; drainUEI removes both, so the get waits for its own.
    ASSERT_TRUE(peer.send(4, {3, 9, 0, 0, 0, 0, 1}));
    ASSERT_TRUE(peer.send(4, {3, 9, 0, 0, 0, 0, 2}));
    uint8_t marker[28];
    uint8_t length = 1;
    const uint8_t echo[] = {0x31};
    // Sent last on the same connection, so once it is received both replies are already queued.
    // Draining earlier could miss one that arrives afterwards.
    ASSERT_TRUE(peer.send(4, {0x31}));
    ASSERT_EQ(link().receivePacket(4, echo, &length, marker), aErrNone); // both arrived
    SystemClass system;
    system.init(&module, 0);
    ASSERT_EQ(system.drainUEI(9), aErrNone);
    // The 3 differs from the dropped 1 and 2, so the value tells which reply answered the get.
    responder.setValue(3, 9, 0, ueiTypeInt, 3);
    uint32_t value = 0;
    ASSERT_EQ(system.getSerialNumber(&value), aErrNone);
    EXPECT_EQ(value, 3u);
}

} // namespace
