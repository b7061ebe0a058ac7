// The object API against the lab's virtual module over TCP: identity, every value type
// both ways, error replies, another address, a router's bus device, I2C and streams.
#include "ApiTestSupport.h"

#include "VirtualModule.h"

#include "aVersion.h"

#include <arpa/inet.h>
#include <string>

namespace {

using namespace apitest;
using testsupport::awaitTrue;
using testsupport::ModuleIdentity;

constexpr uint8_t kScratch = 0xF2; // the lab's scratch entity

struct VirtualModuleApi : ::testing::Test {
    testsupport::VirtualModule vm;
    Module module{2};
    SystemClass system;

    // Starts the module with options and connects to it by its TCP spec.
    void start(const std::vector<std::string>& options, uint32_t serial = 0x40F5849A)
    {
        std::vector<std::string> all = {"--quiet", "--no-pty"};
        all.insert(all.end(), options.begin(), options.end());
        ASSERT_TRUE(vm.start(all));
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serial_num = serial;
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.ip_port = vm.port;
        ASSERT_EQ(module.setConfig(localConfig()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
        system.init(&module, 0);
    }
    void TearDown() override { module.disconnect(); }
};

TEST_F(VirtualModuleApi, ReadsTheModulesIdentity)
{
    const std::string name(40, 'n'); // longer than the device listing's 32 bytes
    ModuleIdentity id;
    id.address = 6;
    id.serial = 0x2181F0EE;
    id.model = 0x21;
    id.version = "2.10.4";
    id.build = 12345678;
    id.name = name;
    auto options = testsupport::identityOptions(id);
    options.insert(options.end(), {"--fingerprint", "A0,B1,C2,D3"});
    start(options, id.serial);
    EXPECT_EQ(module.getModuleAddress(), 6) << "learned from the module";

    uint32_t serial = 0, version = 0, build = 0, infoBuild = 0;
    uint8_t model = 0, address = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, id.serial);
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, id.model);
    ASSERT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(aVersion_ParseMajor(version), 2);
    // A two-digit minor number shows that the parts of the version text are read as whole numbers,
    // not as single digits.
    EXPECT_EQ(aVersion_ParseMinor(version), 10);
    EXPECT_EQ(aVersion_ParsePatch(version), 4u);
    ASSERT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, id.build);
    // The same build number is read by a second route, through the Module instead of the system
    // entity.
    ASSERT_EQ(module.getBuild(&infoBuild), aErrNone);
    EXPECT_EQ(infoBuild, id.build);
    ASSERT_EQ(system.getModule(&address), aErrNone);
    EXPECT_EQ(address, 6);
    uint8_t buffer[32];
    size_t received = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), aErrNone);
    // The 40-byte name does not fit, yet the call succeeds with the first 32 bytes. They fill the
    // buffer and leave no room for a terminator, so the string is built from the received count.
    EXPECT_EQ(std::string(buffer, buffer + received), name.substr(0, 32));
    for (uint8_t sub = 0; sub < 4; ++sub) {
        uint32_t word = 0;
        ASSERT_EQ(system.getUEI32(39, sub, &word), aErrNone);
        // The words come back in the reverse of the option's order: sub-index 0 gives 0xA0 + 0x33
        // = 0xD3, the last one listed, and sub-index 3 gives 0xA0, the first.
        EXPECT_EQ(word, 0xA0u + 0x11u * (3 - sub)) << int(sub);
    }
    // The last argument selects the kind of access asked about: option 9 has the one behind 0x40
    // but not the one behind 0x80.
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 9, 0, 0x40), aErrNone);
    EXPECT_NE(module.hasUEI(cmdSYSTEM, 9, 0, 0x80), aErrNone) << "the serial is not settable";
    uint8_t quantity = 0;
    ASSERT_EQ(module.classQuantity(cmdSYSTEM, &quantity), aErrNone);
    EXPECT_EQ(quantity, 1);
    // The buffer holds 28 bytes so that both calls stay inside it: 27 is the longest payload
    // accepted, and one more is refused as a bad parameter.
    Bytes echo(28, 0x5A);
    EXPECT_EQ(module.debug(echo.data(), 27), aErrNone);
    EXPECT_EQ(module.debug(echo.data(), 28), aErrParam);
}

TEST_F(VirtualModuleApi, EveryValueTypeGoesBothWays)
{
    start({});
    EntityClass scratch;
    scratch.init(&module, kScratch, 0);
    uint8_t b = 0;
    uint16_t s = 0;
    uint32_t i = 0;
    // Each width gets its own option number, so no write can hide the result of another. The bytes
    // within 0xBEEF and 0xCAFEF00D all differ, so a swapped or lost byte would show.
    ASSERT_EQ(scratch.setUEI8(1, 0xA5), aErrNone);
    ASSERT_EQ(scratch.getUEI8(1, &b), aErrNone);
    EXPECT_EQ(b, 0xA5);
    ASSERT_EQ(scratch.setUEI16(2, 0xBEEF), aErrNone);
    ASSERT_EQ(scratch.getUEI16(2, &s), aErrNone);
    EXPECT_EQ(s, 0xBEEF);
    ASSERT_EQ(scratch.setUEI32(3, 0xCAFEF00D), aErrNone);
    ASSERT_EQ(scratch.getUEI32(3, &i), aErrNone);
    EXPECT_EQ(i, 0xCAFEF00Du);
    // With three arguments the middle one is the sub-index, here different from the option number
    // so that mixing up the two would show.
    ASSERT_EQ(scratch.setUEI8(5, 3, 0x33), aErrNone);
    ASSERT_EQ(scratch.getUEI8(5, 3, &b), aErrNone);
    EXPECT_EQ(b, 0x33);
    ASSERT_EQ(scratch.setUEI16(6, 4, 0x4444), aErrNone);
    ASSERT_EQ(scratch.getUEI16(6, 4, &s), aErrNone);
    EXPECT_EQ(s, 0x4444);
    ASSERT_EQ(scratch.setUEI32(7, 5, 0x55555555), aErrNone);
    ASSERT_EQ(scratch.getUEI32(7, 5, &i), aErrNone);
    EXPECT_EQ(i, 0x55555555u);
    ASSERT_EQ(scratch.getUEI32(7, 6, &i), aErrNone) << "other sub-indexes keep theirs";
    // Sub-index 6 was not written, so it still reads the scratch entity's starting value,
    // 0x12345678 + 6 = 0x1234567E, and not the 0x55555555 stored at 5.
    EXPECT_EQ(i, 0x12345678u + 6);

    for (size_t length : {size_t(25), size_t(1001)}) {
        Bytes data(length);
        // The length is part of the pattern, so leftovers of the first round cannot pass for the
        // second: 25 bytes start 25, 38, 51, and 1001 bytes start 233, 246, 3 after wrapping at
        // 256.
        for (size_t k = 0; k < length; ++k) data[k] = uint8_t(k * 13 + length);
        ASSERT_EQ(scratch.setUEIBytes(4, data.data(), length), aErrNone) << length;
        Bytes back(4096);
        size_t received = 0;
        ASSERT_EQ(scratch.getUEIBytes(4, back.data(), back.size(), &received), aErrNone);
        // The buffer is larger than either length; cutting it to the received count makes the
        // comparison check the length as well as the bytes.
        back.resize(received);
        EXPECT_EQ(back, data) << length;
    }
}

TEST_F(VirtualModuleApi, ErrorRepliesGiveTheModulesCode)
{
    // Two different failures are requested, so the test can tell that each call returns its own
    // code and not one general error.
    start({"--fail-option", "8:21", "--serial-error", "6"});
    uint8_t model = 0;
    uint32_t serial = 0;
    EXPECT_EQ(system.getModel(&model), aErrUnimplemented);
    EXPECT_EQ(system.getSerialNumber(&serial), aErrIO);
    // Neither option touches this call; its success shows that the link still works after error
    // replies.
    EXPECT_EQ(system.setHBInterval(1), aErrNone);
    EntityClass nobody;
    nobody.init(&module, 0x60, 0);
    // The module has no entity 0x60; model only serves as a place for the result.
    EXPECT_EQ(nobody.getUEI8(1, &model), aErrInvalidEntity);
}

TEST_F(VirtualModuleApi, ReachesABusDeviceThroughTheRouter)
{
    ModuleIdentity left;
    left.address = 6;
    left.serial = 0x2181F0EE;
    left.model = 13;
    left.name = "left";
    ModuleIdentity router;
    router.serial = 0xD272031D;
    auto options = testsupport::identityOptions(router);
    const auto bus = testsupport::busDeviceOptions(left);
    options.insert(options.end(), bus.begin(), bus.end());
    start(options, router.serial);

    // The address must be the bus device's own, since both modules share the link of the router.
    Module device(6);
    ASSERT_EQ(device.connectThroughLinkModule(&module), aErrNone);
    SystemClass deviceSystem;
    deviceSystem.init(&device, 0);
    uint32_t serial = 0;
    uint8_t model = 0, routerAddress = 0;
    ASSERT_EQ(deviceSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, left.serial);
    ASSERT_EQ(deviceSystem.getModel(&model), aErrNone);
    EXPECT_EQ(model, left.model);
    ASSERT_EQ(deviceSystem.getRouter(&routerAddress), aErrNone);
    // The router's identity sets no address, so the expected value is taken from the connected
    // Module.
    EXPECT_EQ(routerAddress, module.getModuleAddress());
    uint8_t name[32];
    size_t received = 0;
    ASSERT_EQ(deviceSystem.getName(name, sizeof name, &received), aErrNone);
    EXPECT_EQ(std::string(name, name + received), "left");
    // Reading the router again after the device traffic shows that the two Modules do not mix up
    // their replies.
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, router.serial);

    // The router's I2C bus: the device answers at its address with a register file.
    I2CClass i2c;
    i2c.init(&module, 0);
    const uint8_t write[] = {0x10, 1, 2, 3};
    ASSERT_EQ(i2c.write(6, sizeof write, write), aErrNone);
    // Sending only the first byte selects register 0x10 again without storing anything, so the
    // read below starts at the first of the three values.
    ASSERT_EQ(i2c.write(6, 1, write), aErrNone);
    uint8_t read[3] = {};
    ASSERT_EQ(i2c.read(6, 3, read), aErrNone);
    EXPECT_EQ(Bytes(read, read + 3), Bytes({1, 2, 3}));
    EXPECT_EQ(i2c.read(8, 1, read), aErrNotFound) << "nobody at 8";
}

TEST_F(VirtualModuleApi, StreamsDeliverToTheCacheAndToACallback)
{
    start({"--stream-ms", "100"});
    std::mutex m;
    std::vector<uint32_t> uptimes;
    auto callback = [&](const aPacket* p, void*) -> uint8_t {
        uint32_t value = 0;
        // Only the value is wanted, so the other outputs are null. A packet that does not parse as
        // a sample is not counted.
        if (Link::getStreamSample(p, nullptr, &value, nullptr) == aErrNone) {
            std::lock_guard<std::mutex> g(m);
            uptimes.push_back(value);
        }
        return 0;
    };
    ASSERT_EQ(system.registerOptionCallback(22, true, callback, nullptr), aErrNone);
    uint8_t streaming = 0;
    ASSERT_EQ(module.getLink()->isLinkStreaming(module.getModuleAddress(), &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    ASSERT_TRUE(awaitTrue([&] {
        std::lock_guard<std::mutex> g(m);
        return uptimes.size() >= 3;
    }));
    uint32_t uptime = 0;
    ASSERT_TRUE(awaitTrue([&] { return system.getUptime(&uptime) == aErrNone; }));
    // The successful read used up the cached sample. The 100 ms period leaves time for this second
    // read to come before a new one arrives.
    EXPECT_EQ(system.getUptime(&uptime), aErrStreamStale) << "until the next sample";

    // The callback refers to m and uptimes, which end with this function, while the fixture's link
    // lives on until TearDown. It must therefore be removed here.
    ASSERT_EQ(system.registerOptionCallback(22, false, nullptr, nullptr), aErrNone);
    ASSERT_EQ(module.getLink()->isLinkStreaming(module.getModuleAddress(), &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

} // namespace
