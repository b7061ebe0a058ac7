// Discovery of modules on the network, several connected to at once: every found module's
// entry carries what that module answered, whichever worker read it, and a module that
// fails among the others leaves only its own entry with an error.
#include "CaptureDisplay.h"
#include "LabSkip.h"
#include "NetnsLab.h"
#include "TestSupport.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using testsupport::CaptureDisplay;

struct LabModule {
    uint32_t build;
    std::string name;
    bool silent; // answers nothing after the first packet (the link's start-up)
};

std::string sHex(uint32_t serial)
{
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

TEST(UpdaterDiscovery, ManyNetworkModulesEachGetTheirOwnAnswersAndOneSilentFailsAlone)
{
    std::string why;
    if (!testsupport::NetnsLab::available(&why))
        KX_LAB_SKIP() << "private network namespaces cannot be made here: " << why;
    testsupport::NetnsLab lab;
    ASSERT_TRUE(lab.ok()) << lab.error();
    // More modules than are connected to at once, the silent one in the middle.
    std::map<uint32_t, LabModule> modules;
    for (uint32_t i = 0; i < 12; ++i)
        modules[0x5D15C000 + i] = {1000 + i, "module " + std::to_string(i), i == 6};
    for (const auto& [serial, module] : modules) {
        std::vector<std::string> options = {"--serial", sHex(serial),
                                            "--build",  std::to_string(module.build),
                                            "--name",   module.name};
        if (module.silent) options.insert(options.end(), {"--silent-after", "1"});
        ASSERT_NE(lab.startModule(options), nullptr) << sHex(serial);
    }

    CaptureDisplay display;
    testsupport::TempDir store;
    std::vector<DeviceInfo> list;
    ASSERT_TRUE(lab.runOnHost([&] {
        Updater updater("http://127.0.0.1:1/cgi/u", store.path(), display);
        list = updater.Discover_Devices(TCPIP);
    }));

    ASSERT_EQ(list.size(), modules.size());
    std::map<uint32_t, int> seen;
    for (const DeviceInfo& info : list) {
        const uint32_t serial = info.spec.serial_num;
        ++seen[serial];
        const auto it = modules.find(serial);
        ASSERT_NE(it, modules.end()) << sHex(serial);
        const LabModule& module = it->second;
        if (module.silent) {
            EXPECT_NE(info.error, uint32_t(aErrNone)) << sHex(serial);
            EXPECT_EQ(info.name, "") << sHex(serial);
            continue;
        }
        EXPECT_EQ(info.error, uint32_t(aErrNone)) << sHex(serial);
        EXPECT_EQ(info.build, module.build) << sHex(serial);
        EXPECT_EQ(info.name, module.name) << sHex(serial);
        EXPECT_EQ(info.spec.module, 4u) << sHex(serial);
        EXPECT_EQ(info.modelName, "KX-Hub-A4") << sHex(serial);
    }
    for (const auto& [serial, count] : seen) EXPECT_EQ(count, 1) << sHex(serial);
    EXPECT_EQ(display.text(UpdaterDisplayInterface::LEVEL_ERROR), "");
}

} // namespace
