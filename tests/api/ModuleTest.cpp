// Module: connecting (auto networking, through a router), the cmdINFO questions and the
// echo test, against a scripted module over TCP.
#include "ApiTestSupport.h"

namespace {

using namespace apitest;

// Checks how a Module connects and settles its address, and which replies to its info and debug
// questions it accepts. The ModuleInfoTest cases set infoReply, ask, and then compare both the
// result and the request that peer received. Replies about entities must repeat the question they
// answer, or the call returns aErrUnknown. The last test reaches a second module over the
// connection of the first.
TEST(ModuleConnect, SerialNumberZeroIsRefusedWithoutDiscovery)
{
    Module module(2);
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    EXPECT_EQ(module.debug(nullptr, 0), aErrConnection);
}

// The peer answers at address 6 while both modules are created with 2. Connecting changes learning
// to 6; fixed, created with false as its second argument, stays at 2.
TEST(ModuleConnect, LearnsTheAddressTheModuleAnswersWithUnlessNetworkingIsOff)
{
    ScriptedModule peer;
    ASSERT_TRUE(peer.start(6));
    const linkSpec spec = peer.spec(nextSerial());
    Module learning(2);
    ASSERT_EQ(learning.setConfig(localConfig()), aErrNone);
    ASSERT_EQ(learning.connectFromSpec(spec), aErrNone);
    EXPECT_EQ(learning.getModuleAddress(), 6);
    EXPECT_EQ(learning.connectFromSpec(spec), aErrBusy);
    EXPECT_EQ(learning.setConfig(localConfig()), aErrMode);

    Module fixed(2, false, 0);
    ASSERT_EQ(fixed.setConfig(localConfig()), aErrNone);
    ASSERT_EQ(fixed.connectFromSpec(spec), aErrNone);
    EXPECT_EQ(fixed.getModuleAddress(), 2);
}

struct ModuleInfoTest : ScriptedModuleTest {
    // The reply the scripted module gives to the next cmdINFO question.
    Bytes infoReply;
    void SetUp() override
    {
        ScriptedModuleTest::SetUp();
        // Set after the base SetUp, so that this handler is the one in force. It looks up
        // infoReply and echo when a packet arrives, so a test changes the next answer by assigning
        // them before it asks.
        peer.setHandler([this](const Packet& p) {
            // An empty packet has no command byte, and data[0] is read next.
            if (p.data.empty()) return;
            if (p.data[0] == cmdINFO) peer.send(p.address, infoReply);
            if (p.data[0] == cmdDEBUG) peer.send(p.address, echo ? p.data : Bytes({23, 0}));
        });
    }
    // When false, a debug packet is answered with {23, 0} in place of its own bytes.
    bool echo = true;
};

TEST_F(ModuleInfoTest, BuildNeedsSixDataBytes)
{
    uint32_t build = 0;
    // The last four bytes are the build, high byte first: 05 EE 14 4E reads as 0x05EE144E. The
    // second reply is one byte short and gives aErrSize.
    infoReply = {73, 0xFF, 0x05, 0xEE, 0x14, 0x4E};
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0x05EE144Eu);
    EXPECT_EQ(peer.received().back().data, Bytes({73, 0xFF}));
    infoReply = {73, 0xFF, 0x05, 0xEE, 0x14};
    EXPECT_EQ(module.getBuild(&build), aErrSize);
}

TEST_F(ModuleInfoTest, HasUEIGivesTheModulesCodeForItsOwnQuestionOnly)
{
    // Both top bits together, or a low bit, are refused; the table below shows that 0, 0x40 and
    // 0x80 alone are accepted.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0xC0), aErrParam);
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x01), aErrParam);
    // The last reply byte is the module's code. A known one is passed on, while 200 becomes
    // aErrUnknown. The reply about option 8 is refused although its code is 0, because the
    // question was about option 9.
    const struct {
        const char* name;
        uint8_t flags;
        Bytes reply;
        aErr result;
    } cases[] = {
        {"has it", 0x40, {73, 1, 3, 9, 0, 0}, aErrNone},
        {"has it, no flags", 0, {73, 1, 3, 9, 0, 0}, aErrNone},
        {"has not", 0x80, {73, 1, 3, 9, 0, aErrInvalidOption}, aErrInvalidOption},
        {"unknown code", 0x40, {73, 1, 3, 9, 0, 200}, aErrUnknown},
        {"other question", 0x40, {73, 1, 3, 8, 0, 0}, aErrUnknown},
        {"short reply", 0x40, {73, 1, 3, 9, 0}, aErrUnknown},
    };
    for (const auto& c : cases) {
        infoReply = c.reply;
        EXPECT_EQ(module.hasUEI(3, 9, 0, c.flags), c.result) << c.name;
        // The request holds the flags in the place where the reply holds the code.
        EXPECT_EQ(peer.received().back().data, Bytes({73, 1, 3, 9, 0, c.flags})) << c.name;
    }
}

TEST_F(ModuleInfoTest, QuantitiesAndGroupsMustMatchTheQuestion)
{
    // A good reply is the request plus one byte with the answer: {73, 4, 8} answered by {73, 4, 8,
    // 2} gives 2.
    const struct {
        const char* name;
        std::function<aErr(uint8_t*)> ask;
        Bytes request;
        Bytes reply;
        aErr result;
        uint8_t answer;
    } cases[] = {
        {"class",
         [&](uint8_t* q) { return module.classQuantity(8, q); },
         {73, 4, 8},
         {73, 4, 8, 2},
         aErrNone,
         2},
        {"class, other class",
         [&](uint8_t* q) { return module.classQuantity(8, q); },
         {73, 4, 8},
         {73, 4, 3, 2},
         aErrUnknown,
         0},
        {"sub-class",
         [&](uint8_t* q) { return module.subClassQuantity(8, 1, q); },
         {73, 5, 8, 1},
         {73, 5, 8, 1, 3},
         aErrNone,
         3},
        {"sub-class, short",
         [&](uint8_t* q) { return module.subClassQuantity(8, 1, q); },
         {73, 5, 8, 1},
         {73, 5, 8, 1},
         aErrUnknown,
         0},
        {"group",
         [&](uint8_t* q) { return module.entityGroup(8, 1, q); },
         {73, 6, 8, 1},
         {73, 6, 8, 1, 4},
         aErrNone,
         4},
        {"group, other sub-class",
         [&](uint8_t* q) { return module.entityGroup(8, 1, q); },
         {73, 6, 8, 1},
         {73, 6, 8, 2, 4},
         aErrUnknown,
         0},
    };
    for (const auto& c : cases) {
        infoReply = c.reply;
        // The 99 is no expected answer, so the refused cases prove that the call stores 0 when it
        // fails.
        uint8_t answer = 99;
        EXPECT_EQ(c.ask(&answer), c.result) << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(peer.received().back().data, c.request) << c.name;
    }
    EXPECT_EQ(module.classQuantity(8, nullptr), aErrParam);
}

TEST_F(ModuleInfoTest, DebugEchoesUpTo27Bytes)
{
    Bytes data(28);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xC0 + i);
    // The command byte 23 takes one of the 28 bytes in a packet, which leaves 27 for data.
    EXPECT_EQ(module.debug(data.data(), 28), aErrParam);
    ASSERT_EQ(module.debug(data.data(), 27), aErrNone);
    Bytes request = {23};
    request.insert(request.end(), data.begin(), data.begin() + 27);
    EXPECT_EQ(peer.received().back().data, request);
    // Null data is accepted with length 0; the same call returned aErrConnection on a module
    // without a connection.
    EXPECT_EQ(module.debug(nullptr, 0), aErrNone);
    // The answer is now {23, 0} while {23, 0xC0} was sent, and debug reports the difference as
    // aErrIO.
    echo = false;
    EXPECT_EQ(module.debug(data.data(), 1), aErrIO);
}

TEST_F(ScriptedModuleTest, ConnectsABusDeviceThroughItsRouter)
{
    Module device(6, 0x21);
    Module unconnected(2);
    EXPECT_EQ(device.connectThroughLinkModule(nullptr), aErrInitialization);
    // A Module that has no link yet gives aErrNotFound, not the aErrInitialization that a null
    // pointer gives.
    EXPECT_EQ(device.connectThroughLinkModule(&unconnected), aErrNotFound);

    ASSERT_EQ(device.connectThroughLinkModule(&module), aErrNone);
    EXPECT_EQ(device.getModuleAddress(), 6) << "networking is off for a routed module";
    linkSpec spec;
    ASSERT_EQ(device.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, uint32_t(TCPIP));
    NodaraConfig config;
    ASSERT_EQ(device.getConfig(&config), aErrNone);
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(device.connectThroughLinkModule(&module), aErrNone) << "already connected";

    // The router answers for the device from the device's address.
    responder.setValue(3, 8, 0, ueiTypeByte, 0x21);
    SystemClass system;
    system.init(&device, 0);
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x21);
    // The request goes to address 6 over the router's one connection, so the packet address alone
    // tells the two modules apart.
    EXPECT_EQ(peer.received().back().address, 6);
    EXPECT_EQ(peer.connections(), 1);
}

} // namespace
