// Several Updaters on threads of one process, sharing one sink, one store and the debug log,
// each updating its own module over TCP/IP at once (found by discovery, each following its
// module through the loader's re-enumeration): every flash ends byte for byte as the file's
// firmware with that module's serial number written in, and a module refused among them
// fails alone, with its own events.
#include "RecordingSink.h"

#include "BirdFixtures.h"
#include "FlashImage.h"
#include "LogCapture.h"
#include "NetnsLab.h"
#include "TestSupport.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string sHex(uint32_t serial)
{
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

TEST(ConcurrentUpdates, UpdatersOnThreadsEachUpdateTheirOwnModuleByteExact)
{
    std::string why;
    if (!testsupport::NetnsLab::available(&why))
        GTEST_SKIP() << "private network namespaces cannot be made here: " << why;
    testsupport::NetnsLab lab;
    ASSERT_TRUE(lab.ok()) << lab.error();
    testsupport::TempDir dir;
    const std::string firmware = dir.file("generic.bird");
    ASSERT_TRUE(testsupport::makeBird(
        {"-o", firmware, "--info", "build=777,version=2.16.0,serial=00000000,model=KX-Hub-A4",
         "--loader", "0x20000000:count=300", "--firmware", "0x8000:marker=777:2.16.0+random=6000@5",
         "--generic", "0x8100:0x8200"}));

    // The last module is of another model: its update is refused before anything is sent.
    constexpr int kModules = 5;
    const uint32_t refused = 0x5D16C000 + kModules - 1;
    std::map<uint32_t, std::string> flashOf;
    for (int i = 0; i < kModules; ++i) {
        const uint32_t serial = 0x5D16C000 + uint32_t(i);
        flashOf[serial] = dir.file("flash-" + sHex(serial) + ".bin");
        std::vector<std::string> options = {"--serial",     sHex(serial), "--load-reenumerate",
                                            "--away-ms",    "200",        "--flash-file",
                                            flashOf[serial]};
        if (serial == refused) options.insert(options.end(), {"--model", "0x21"});
        ASSERT_NE(lab.startModule(options), nullptr) << sHex(serial);
    }

    RecordingSink sink;
    std::map<uint32_t, Outcome> outcomes;
    for (const auto& entry : flashOf) outcomes[entry.first] = Outcome();
    {
        // Every thread logs through the one debug log at once.
        testsupport::LogCapture log(DEBUG_Updater | DEBUG_Network | DEBUG_APP);
        ASSERT_TRUE(lab.runOnHost([&] {
            std::vector<std::thread> threads;
            for (auto& [serial, outcome] : outcomes) {
                const uint32_t s = serial;
                Outcome* out = &outcome;
                threads.emplace_back([&, s, out] {
                    Updater updater("http://127.0.0.1:1/cgi/u", dir.file("store"), sink);
                    *out = updater.Update_Firmware(s, 0, firmware, 0, 0, false);
                });
            }
            for (std::thread& t : threads) t.join();
        }));
        EXPECT_NE(log.text().find("Serial Number inserted"), std::string::npos);
    }

    for (const auto& [serial, outcome] : outcomes) {
        if (serial == refused) {
            EXPECT_NE(outcome.code, aErrNone);
            EXPECT_EQ(readFlash(flashOf[serial]), FlashSegments()) << "nothing was written";
            continue;
        }
        EXPECT_EQ(outcome.code, aErrNone) << sHex(serial) << ": " << outcome.reason;
        const FlashSegments expected = firmwareImage(firmware, serial);
        EXPECT_EQ(readFlash(flashOf[serial]), expected) << sHex(serial);
        const std::string settings =
            testsupport::readFile(dir.file("store") + "/" + sHex(serial) + "/.settings");
        EXPECT_NE(settings.find("LATEST_TRANSFER=" + firmware + "\n"), std::string::npos)
            << sHex(serial);
    }

    // Each module's events name it, and only the refused one's report an error.
    std::map<uint32_t, int> ends, errors;
    for (const UpdaterEvent& e : sink.events()) {
        ASSERT_EQ(outcomes.count(e.device.serialNumber), 1u) << e.device.serialNumber;
        if (e.kind == UpdaterEvent::Kind::PhaseEnded && e.phase == "record")
            ++ends[e.device.serialNumber];
        if (e.kind == UpdaterEvent::Kind::Message && e.level == kLevelError)
            ++errors[e.device.serialNumber];
    }
    for (const auto& entry : outcomes) {
        const bool isRefused = entry.first == refused;
        EXPECT_EQ(ends[entry.first], isRefused ? 0 : 1) << sHex(entry.first);
        EXPECT_EQ(errors[entry.first] > 0, isRefused) << sHex(entry.first);
    }
}

} // namespace
