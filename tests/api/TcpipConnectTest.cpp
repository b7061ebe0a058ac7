// Connecting to a module by its serial number over TCP/IP: discovery finds it on a private
// network made for the test, and the object API connects and reads it.
#include "ApiTestSupport.h"
#include "LabSkip.h"

#include "NetnsLab.h"

namespace {

using namespace apitest;

TEST(TcpipConnect, ConnectsByTheSerialNumberDiscoveryFinds)
{
    std::string why;
    if (!testsupport::NetnsLab::available(&why))
        KX_LAB_SKIP() << "private network namespaces cannot be made here: " << why;
    testsupport::NetnsLab lab;
    ASSERT_TRUE(lab.ok()) << lab.error();
    ASSERT_NE(lab.startModule({"--serial", "4C0FFEE4", "--address", "6", "--build", "4242"}),
              nullptr);
    ASSERT_NE(lab.startModule({"--serial", "4C0FFEE5"}), nullptr);
    aErr connected = aErrUnknown, read = aErrUnknown;
    uint32_t serial = 0, build = 0;
    uint8_t address = 0;
    ASSERT_TRUE(lab.runOnHost([&] {
        Module module(2);
        if (module.setConfig(localConfig()) != aErrNone) return;
        connected = module.connect(TCPIP, 0x4C0FFEE4);
        if (connected != aErrNone) return;
        SystemClass system;
        system.init(&module, 0);
        read = system.getSerialNumber(&serial);
        module.getBuild(&build);
        address = module.getModuleAddress();
        module.disconnect();
    }));
    EXPECT_EQ(connected, aErrNone);
    EXPECT_EQ(read, aErrNone);
    EXPECT_EQ(serial, 0x4C0FFEE4u);
    EXPECT_EQ(build, 4242u);
    EXPECT_EQ(address, 6);
}

} // namespace
