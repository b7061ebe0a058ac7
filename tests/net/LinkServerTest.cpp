// A link server over a module on loopback TCP (the lab's virtual module, or a scripted one
// where the test must see exactly what reaches the module), with client links and raw
// DEALER clients: routing of replies, byte-array sets, refused packets and frames, streams,
// modules that answer late or never, teardown with clients connected, and the object API.
#include "Await.h"
#include "LocalLink.h"
#include "PacketPtr.h"
#include "ScriptedModule.h"
#include "VirtualModule.h"

#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "aServerInternal.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "aUEI.h"
#include "discover.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using testsupport::awaitTrue;
using testsupport::Bytes;
using testsupport::PacketPtr;

constexpr uint8_t kModule = testsupport::kModuleAddress;
constexpr uint8_t kEcho = testsupport::kCmdEcho;
constexpr uint8_t kScratch = 0xF2;
constexpr uint8_t kModel = 7;
constexpr uint64_t kReplyMs = 1000; // a client's wait for a reply

std::atomic<uint32_t> gSerial{0x5E5E0000}; // TCP links are shared by serial number

PacketPtr sExchange(aLinkRef link, uint8_t address, const Bytes& data, uint64_t ms = kReplyMs)
{
    PacketPtr request(aPacket_CreateWithData(address, data.size(), data.data()));
    if (!request || aLink_PutPacket(link, request.get()) != aErrNone) return nullptr;
    return PacketPtr(aLink_AwaitPacket(link, ms));
}

Bytes sData(const PacketPtr& p)
{
    return p ? Bytes(p->data, p->data + p->dataSize) : Bytes{};
}

// A frame of address, data length and data.
Bytes sFrame(uint8_t address, const Bytes& data)
{
    Bytes frame(2 + data.size());
    frame[0] = address;
    frame[1] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), frame.begin() + 2);
    return frame;
}

// A client that speaks to the front end directly, frame by frame.
struct RawClient {
    zsock_t* dealer = nullptr;
    explicit RawClient(uint16_t port)
    {
        dealer = zsock_new(ZMQ_DEALER);
        zsock_set_linger(dealer, 0);
        zsock_set_rcvtimeo(dealer, 2 * kReplyMs);
        zsock_connect(dealer, "tcp://127.0.0.1:%u", unsigned(port));
    }
    ~RawClient() { zsock_destroy(&dealer); }
    void send(const std::vector<Bytes>& parts)
    {
        for (size_t i = 0; i < parts.size(); ++i) {
            zframe_t* f = zframe_new(parts[i].data(), parts[i].size());
            zframe_send(&f, dealer, i + 1 < parts.size() ? ZFRAME_MORE : 0);
        }
    }
    void send(const Bytes& frame) { send(std::vector<Bytes>{frame}); }
    Bytes receive()
    {
        zframe_t* f = zframe_recv(dealer);
        Bytes b = f ? Bytes(zframe_data(f), zframe_data(f) + zframe_size(f)) : Bytes{};
        zframe_destroy(&f);
        return b;
    }
    // Packets the module has received on the server's connection, the report included.
    uint32_t moduleCount()
    {
        send({kModule, 2, testsupport::kCmdFault, testsupport::kFaultReport});
        const Bytes r = receive();
        testsupport::ModuleReport report;
        EXPECT_TRUE(testsupport::parseModuleReport(r.data(), r.size(), &report));
        return report.received;
    }
};

// A server over a module at modulePort, its own client link, and further clients.
struct ServerTest : ::testing::Test {
    aLinkRef client = 0; // made with the server; holds the device link
    uint16_t port = 0;
    uint32_t iface = htonl(INADDR_LOOPBACK);
    std::vector<aLinkRef> clients;

    void serve(uint16_t modulePort, bool localOnly = true)
    {
        aLinkRef device = aLink_CreateTCPIP(++gSerial, htonl(INADDR_LOOPBACK), modulePort);
        ASSERT_NE(device, 0u);
        client = aLink_CreateServer(device, &port, &iface, localOnly);
        if (!client) aLink_Destroy(&device);
        ASSERT_NE(client, 0u);
        ASSERT_NE(port, 0u);
    }
    aLinkRef addClient()
    {
        const aLinkRef c = aLink_CreateClient(iface, port, 0);
        EXPECT_NE(c, 0u);
        if (c) clients.push_back(c);
        return c;
    }
    void TearDown() override
    {
        for (aLinkRef& c : clients) aLink_Destroy(&c);
        if (client) aLink_Destroy(&client);
    }
};

struct VirtualModuleServer : ServerTest {
    testsupport::VirtualModule vm;
    void start(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"--quiet", "--no-pty"});
        ASSERT_TRUE(vm.start(options));
        serve(vm.port);
    }
};

TEST_F(VirtualModuleServer, ConcurrentClientsEachGetOnlyTheirOwnReplies)
{
    start();
    const aLinkRef a = addClient(), b = addClient();
    ASSERT_TRUE(a && b);
    std::atomic<int> wrong{0};
    auto run = [&](aLinkRef link, uint8_t who) {
        for (uint8_t i = 0; i < 40; ++i) {
            // 1 to 27 data bytes: one-byte echoes come back as 3-byte frames.
            Bytes data(1 + i % 27, uint8_t(who ^ i));
            data[0] = kEcho;
            if (sData(sExchange(link, kModule, data)) != data) ++wrong;
        }
    };
    std::thread first(run, a, 0x10), second(run, b, 0x20);
    first.join();
    second.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(VirtualModuleServer, AClientLinkResetConnectsToTheServerAgain)
{
    start();
    const aLinkRef c = addClient();
    ASSERT_NE(c, 0u);
    ASSERT_EQ(aLink_Reset(c), aErrNone) << "a client link's stream is made again from its keys";
    const Bytes data = {kEcho, 7};
    EXPECT_EQ(sData(sExchange(c, kModule, data)), data);
}

TEST_F(VirtualModuleServer, ForceRouteFromAClientNeverReachesTheModule)
{
    start();
    RawClient raw(port);
    const uint32_t before = raw.moduleCount();
    raw.send({175, 1, 0});
    EXPECT_EQ(raw.moduleCount(), before + 1) << "only the report came through";
    raw.send({175, 2, 0, 0}); // not the force-route form: passed on, no reply expected
    EXPECT_EQ(raw.moduleCount(), before + 3);
}

TEST_F(VirtualModuleServer, MalformedFramesAreRefusedAndTheNextRequestServed)
{
    start();
    RawClient raw(port);
    const std::vector<std::vector<Bytes>> malformed = {
        {{kModule, 3, kEcho}},                      // length byte beyond the frame
        {{kModule, 0, kEcho}},                      // length byte short of the frame
        {sFrame(kModule, Bytes(29, kEcho))},        // 31 bytes
        {{0, 0, 0}},                                // a server command's shape
        {{kModule}},                                // one byte
        {{}},                                       // empty
        {{kModule, 1, kEcho}, {kModule, 1, kEcho}}, // two frames in one message
    };
    const uint32_t before = raw.moduleCount();
    for (size_t i = 0; i < malformed.size(); ++i) {
        raw.send(malformed[i]);
        const Bytes echo = {kModule, 2, kEcho, uint8_t(i)};
        raw.send(echo);
        EXPECT_EQ(raw.receive(), echo) << "case " << i;
    }
    EXPECT_EQ(raw.moduleCount(), before + malformed.size() + 1) << "only the echoes and report";
}

TEST_F(VirtualModuleServer, StreamBatchesGoToEverySubscriberAndNobodyElse)
{
    start({"--stream-ms", "20"});
    const aLinkRef subscribers[] = {addClient(), addClient()};
    const aLinkRef bystander = addClient();
    // Enable the LED samples of the system entity: key module 4, command 3, option 4, index 0.
    const Bytes enable = {93, 0x81, 0x20, kModule, 3, 4, 0};
    for (aLinkRef s : subscribers)
        EXPECT_EQ(sData(sExchange(s, kModule, enable)), (Bytes{93, 0xC1, 0}));
    auto isSample = [](const aPacket* p, void*) { return aUEI_isStreamPacket(p); };
    for (aLinkRef s : subscribers) {
        for (int i = 0; i < 3; ++i) {
            PacketPtr sample(aLink_AwaitFirst(s, isSample, nullptr, 2000));
            EXPECT_TRUE(sample) << "sample " << i;
        }
    }
    EXPECT_EQ(PacketPtr(aLink_GetFirst(bystander, isSample, nullptr)), nullptr);
    EXPECT_EQ(aLink_GetPacket(client), nullptr) << "the server's own client did not subscribe";
}

TEST_F(VirtualModuleServer, DestroyingTheServerWithClientsConnectedIsPromptAndClientsFail)
{
    start();
    const aLinkRef other = addClient();
    ASSERT_TRUE(sExchange(other, kModule, {kEcho}));
    const uint64_t start = aTime_GetMSTicks();
    aLink_Destroy(&client); // its device link and the server go with it
    EXPECT_LT(aTime_GetMSTicks() - start, 3000u);
    EXPECT_TRUE(awaitTrue([&] { return aLink_GetStatus(other) != kLinkStatusRunning; }));
    EXPECT_EQ(sExchange(other, kModule, {kEcho}), nullptr);
}

TEST_F(VirtualModuleServer, AnswersLoopbackDiscoveryWithItsModule)
{
    start();
    const uint32_t serial = gSerial.load(); // the direct link's
    linkSpec* found = aDiscovery_FindModule(NODARA, serial, htonl(INADDR_LOOPBACK));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, uint32_t(NODARA_TCPIP));
    EXPECT_EQ(found->module, kModule);
    EXPECT_EQ(found->model, testsupport::kModuleModel);
    EXPECT_EQ(found->ip_address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found->ip_port, port);
    aLinkSpec_Destroy(&found);
}

TEST_F(VirtualModuleServer, LogsTheAddressOfEachClient)
{
    char path[] = "/tmp/linkserver-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* log = fdopen(fd, "w");
    aServer_SetLogStream(log);
    start();
    ASSERT_TRUE(sExchange(client, kModule, {kEcho}));
    TearDown(); // everything that logs has ended
    client = 0;
    clients.clear();
    aServer_SetLogStream(nullptr);
    fclose(log);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    unlink(path);
    EXPECT_NE(text.str().find("NETWORK: client connected from 127.0.0.1"), std::string::npos)
        << text.str();
}

TEST_F(VirtualModuleServer, NotLocalOnlyStillServesOnlyTheChosenInterface)
{
    ASSERT_TRUE(vm.start({"--quiet", "--no-pty"}));
    serve(vm.port, false); // this namespace has no interface but loopback
    EXPECT_EQ(iface, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(sExchange(client, kModule, {kEcho}));
    // Bound to 127.0.0.1 alone: another loopback address of this host does not answer.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(port);
    other.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    close(s);
}

// A server made directly over a streaming virtual module, so that the test can read its
// broker's figures; clients are raw DEALERs.
struct StreamingServer : ::testing::Test {
    testsupport::VirtualModule vm;
    aLinkRef device = 0;
    aServer* server = nullptr;
    uint16_t port = 0;

    void SetUp() override
    {
        ASSERT_TRUE(vm.start({"--quiet", "--no-pty", "--stream-ms", "10"}));
        device = aLink_CreateTCPIP(++gSerial, htonl(INADDR_LOOPBACK), vm.port);
        ASSERT_NE(device, 0u);
        server = aServer_Create(device, htonl(INADDR_LOOPBACK), true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    }
    void TearDown() override
    {
        if (server) aServer_Destroy(&server);
        if (device) aLink_Destroy(&device);
    }
    aServerStats stats()
    {
        aServerStats s{};
        EXPECT_EQ(aServer_GetStats(server, &s), aErrNone);
        return s;
    }
    // Subscribes raw to the system entity's option (index 0) and awaits the acknowledgement
    // (samples of the key may come first: the subscription counts from the request on).
    static void subscribe(RawClient& raw, uint8_t option)
    {
        raw.send(sFrame(kModule, {93, 0x81, 0x20, kModule, 3, option, 0}));
        const Bytes ack = sFrame(kModule, {93, 0xC1, 0});
        Bytes frame = raw.receive();
        for (int i = 0; i < 100 && frame != ack && !sampleOptions(frame).empty(); ++i)
            frame = raw.receive();
        EXPECT_EQ(frame, ack);
    }
    // The options of the stream records in frame (empty when it holds anything else).
    static std::vector<uint8_t> sampleOptions(const Bytes& frame)
    {
        std::vector<uint8_t> options;
        for (size_t at = 0; at + 2 <= frame.size();) {
            const size_t length = 2 + frame[at + 1];
            if (at + length > frame.size() || frame[at + 1] < 3 || !(frame[at + 4] & 0x40))
                return {};
            options.push_back(frame[at + 3] & 0x3F);
            at += length;
        }
        return options;
    }
};

TEST_F(StreamingServer, EachClientGetsOnlyTheSamplesOfItsOwnSubscriptions)
{
    constexpr uint8_t kLed = 4, kVoltage = 12;
    RawClient led(port), voltage(port);
    subscribe(led, kLed);
    subscribe(voltage, kVoltage);
    const std::pair<RawClient*, uint8_t> clients[] = {{&led, kLed}, {&voltage, kVoltage}};
    for (const auto& c : clients) {
        for (int i = 0; i < 5; ++i) {
            const std::vector<uint8_t> options = sampleOptions(c.first->receive());
            ASSERT_FALSE(options.empty()) << "option " << int(c.second) << ", batch " << i;
            for (uint8_t o : options) EXPECT_EQ(o, c.second) << "batch " << i;
        }
    }
}

TEST_F(StreamingServer, ADepartedSubscriberCostsNothing)
{
    RawClient stays(port);
    subscribe(stays, 4);
    constexpr int kDeparted = 20;
    Bytes opener(28, 0x55); // the first chunk of a byte-array set, more to come
    opener[0] = kScratch;
    opener[1] = 0x84;
    opener[2] = 0x20;
    opener[27] = 0x80;
    for (int i = 0; i < kDeparted; ++i) {
        RawClient leaves(port);
        subscribe(leaves, 4);
        leaves.send(sFrame(kModule, opener));
        EXPECT_FALSE(sampleOptions(leaves.receive()).empty()) << "client " << i;
    }
    EXPECT_TRUE(awaitTrue([&] {
        const aServerStats s = stats();
        return s.clients == 1 && s.subscribers == 1 && s.pools == 0;
    })) << "clients "
        << stats().clients << ", subscribers " << stats().subscribers << ", pools "
        << stats().pools;
    // Only the subscriber that stayed is sent batches now: read what it has been sent so far,
    // then count the server's sends against the batches it receives (a few may be on the way).
    zsock_set_rcvtimeo(stays.dealer, 0);
    while (!stays.receive().empty()) {}
    zsock_set_rcvtimeo(stays.dealer, 2 * kReplyMs);
    const uint64_t before = stats().batchesSent;
    constexpr uint64_t kBatches = 20;
    for (uint64_t i = 0; i < kBatches; ++i) ASSERT_FALSE(stays.receive().empty());
    const uint64_t sent = stats().batchesSent - before;
    EXPECT_GE(sent, kBatches - 3);
    EXPECT_LE(sent, kBatches + 5) << "batches went to clients that have gone";
}

// The module is a scripted one: the test sees every packet that reaches it, in order.
struct ScriptedServer : ServerTest {
    testsupport::ScriptedModule module;
    std::atomic<int> slowMode{0}; // how the module answers the slow get: see below
    std::atomic<int> slowAsked{0};
    std::atomic<bool> lateSent{false};
    static constexpr int kSilent = 1, kLate = 2, kLateOnce = 3;

    void SetUp() override
    {
        ASSERT_TRUE(module.start(kModule));
        module.setHandler([this](const testsupport::Packet& p) { answer(p); });
        serve(module.spec(0).ip_port);
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        module.stop();
    }
    // Gets are answered with the option and 0x55; the model query with kModel; the last
    // chunk of a set with its acknowledgement; the slow get (option 1) per slowMode.
    void answer(const testsupport::Packet& p)
    {
        const Bytes& d = p.data;
        if (d == Bytes{3, 0x48, 0x20}) {
            module.send(kModule, {3, 8, 0, kModel});
        } else if (d.size() == 3 && d[0] == kScratch && d[1] == 0x41) {
            if (slowMode == kSilent) return;
            const bool late = slowMode == kLate || slowAsked++ == 0;
            if (late) aTime_MSSleep(kReplyMs + 300); // answered after the client gave up
            module.send(kModule, {kScratch, 1, 0, uint8_t(late ? 0xAA : 0xBB)});
            lateSent = late;
        } else if (d.size() == 3 && (d[1] & 0xC0) == 0x40) {
            module.send(kModule, {d[0], uint8_t(d[1] & 0x3F), uint8_t(d[2] & 0x1F), 0x55});
        } else if (d.size() > 3 && d[1] == 0x84 && !(d.back() & 0x80)) {
            module.send(kModule, {d[0], 0xC4, 0});
        }
    }
};

TEST_F(ScriptedServer, ByteArraySetReachesTheModuleAsConsecutiveChunks)
{
    const aLinkRef a = addClient(), b = addClient();
    ASSERT_TRUE(a && b);
    auto chunk = [](uint8_t n, size_t payload, bool more) {
        Bytes d(3 + payload + 1, n);
        d[0] = kScratch;
        d[1] = 0x84;
        d[2] = 0x20;
        d.back() = uint8_t((more ? 0x80 : 0) | n);
        PacketPtr p(aPacket_CreateWithData(kModule, d.size(), d.data()));
        return p;
    };
    const Bytes otherGet = {kScratch, 0x42, 0x20};
    const Bytes otherReply = {kScratch, 2, 0, 0x55};
    ASSERT_EQ(aLink_PutPacket(a, chunk(0, 24, true).get()), aErrNone);
    EXPECT_EQ(sData(sExchange(a, kModule, otherGet)), otherReply) << "A's own unrelated get";
    for (uint8_t n = 1; n < 4; ++n) {
        ASSERT_EQ(aLink_PutPacket(a, chunk(n, 24, true).get()), aErrNone);
        EXPECT_EQ(sData(sExchange(b, kModule, otherGet)), otherReply) << "B's get " << int(n);
    }
    // 4 x 24 + 4 = 100 bytes.
    EXPECT_EQ(sData(sExchange(a, kModule, sData(chunk(4, 4, false)))), (Bytes{kScratch, 0xC4, 0}));

    std::vector<size_t> at;
    const auto received = module.received();
    for (size_t i = 0; i < received.size(); ++i)
        if (received[i].data.size() > 3 && received[i].data[1] == 0x84) at.push_back(i);
    ASSERT_EQ(at.size(), 5u);
    for (size_t n = 0; n < 5; ++n) {
        EXPECT_EQ(at[n], at[0] + n) << "chunk " << n << " follows the one before";
        EXPECT_EQ(received[at[n]].data.back(), n < 4 ? 0x80 | n : n);
    }
}

TEST_F(ScriptedServer, AModuleThatAnswersLateOrNeverLeavesNoFrameAndTheNextRequestIsServed)
{
    for (const int mode : {kSilent, kLate}) {
        SCOPED_TRACE(mode == kSilent ? "silent" : "late");
        slowMode = mode;
        const uint64_t start = aTime_GetMSTicks();
        EXPECT_EQ(sExchange(client, kModule, {kScratch, 0x41, 0x20}), nullptr);
        EXPECT_GE(aTime_GetMSTicks() - start, kReplyMs - 50);
        EXPECT_EQ(sData(sExchange(client, kModule, {kScratch, 0x42, 0x20})),
                  (Bytes{kScratch, 2, 0, 0x55}));
        EXPECT_EQ(PacketPtr(aLink_AwaitPacket(client, kReplyMs + 500)), nullptr)
            << "the late answer never reaches the client";
    }
}

TEST_F(ScriptedServer, AnAnswerThatCameTooLateIsNotTakenForTheSameRequestAskedAgain)
{
    slowMode = kLateOnce;
    EXPECT_EQ(sExchange(client, kModule, {kScratch, 0x41, 0x20}), nullptr);
    ASSERT_TRUE(awaitTrue([&] { return lateSent.load(); })) << "the late answer, 0xAA";
    EXPECT_EQ(sData(sExchange(client, kModule, {kScratch, 0x41, 0x20})),
              (Bytes{kScratch, 1, 0, 0xBB}));
}

TEST(LinkThroughServer, DefaultConfigSharesTheModuleAndASecondLinkConnectsAsClient)
{
    using Veltrane::Kestrelon::Link;
    using Veltrane::Kestrelon::NodaraConfig;
    testsupport::VirtualModule vm;
    ASSERT_TRUE(vm.start({"--quiet", "--no-pty"}));
    Link owner(testsupport::loopbackSpec(++gSerial, kModule, vm.port), "owner");
    ASSERT_EQ(owner.connect(), aErrNone);
    NodaraConfig config;
    ASSERT_EQ(owner.getConfig(&config), aErrNone);
    EXPECT_NE(config.assignedPort, 0u);
    EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));

    linkSpec spec{};
    spec.type = NODARA;
    spec.ip_address = config.networkInterface;
    spec.ip_port = config.assignedPort;
    Link guest(spec, "guest");
    ASSERT_EQ(guest.connect(), aErrNone);
    for (Link* link : {&owner, &guest}) {
        uint8_t address = 0;
        EXPECT_EQ(link->getModuleAddress(&address), aErrNone);
        EXPECT_EQ(address, kModule);
        const uint8_t payload[] = {1, 2, 3};
        ASSERT_EQ(link->sendPacket(kModule, kEcho, sizeof payload, payload), aErrNone);
        uint8_t match = kEcho, length = 1, buffer[28] = {};
        EXPECT_EQ(link->receivePacket(kModule, &match, &length, buffer), aErrNone);
        EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{kEcho, 1, 2, 3}));
    }
}

// A router module opened with networking on is served; a device on its bus, connected through
// it, becomes a client of the router's server and reaches the device by its bus address while
// the router stays reachable.
TEST(LinkThroughServer, ADeviceBehindAServedRouterIsReachedThroughTheServer)
{
    using Veltrane::Kestrelon::Module;
    using Veltrane::Kestrelon::SystemClass;
    testsupport::ModuleIdentity router, left;
    router.serial = 0xD272031D;
    left.address = 6;
    left.serial = 0x2181F0EE;
    auto options = testsupport::identityOptions(router);
    const auto bus = testsupport::busDeviceOptions(left);
    options.insert(options.end(), bus.begin(), bus.end());
    options.insert(options.end(), {"--quiet", "--no-pty"});
    testsupport::VirtualModule vm;
    ASSERT_TRUE(vm.start(options));

    Module hub(kModule); // networking on: the hub's link is served
    ASSERT_EQ(hub.connectFromSpec(testsupport::loopbackSpec(router.serial, kModule, vm.port)),
              aErrNone);
    Module device(left.address);
    ASSERT_EQ(device.connectThroughLinkModule(&hub), aErrNone);
    linkSpec used{};
    ASSERT_EQ(device.getLinkSpecifier(&used), aErrNone);
    EXPECT_EQ(used.type, NODARA);

    SystemClass hubSystem, deviceSystem;
    hubSystem.init(&hub, 0);
    deviceSystem.init(&device, 0);
    for (int round = 0; round < 3; ++round) {
        uint32_t serial = 0;
        ASSERT_EQ(deviceSystem.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, left.serial);
        ASSERT_EQ(hubSystem.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, router.serial);
    }
}

} // namespace
