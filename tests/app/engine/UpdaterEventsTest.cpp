// The engine's events: what a reporter sends, a display drawing them (from several threads at
// once), and the phases of an update that fails before it reaches a device.
#include "EventReporter.h"
#include "RecordingSink.h"

#include "CaptureDisplay.h"
#include "TestSupport.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::CaptureDisplay;

TEST(UpdaterEvents, ReporterNamesItsDeviceAndAQuietCopyDropsOnlyMessages)
{
    RecordingSink sink;
    EventReporter events(sink, EventDevice{0x40F5849A, {}});
    events.message(kLevelError, "code %d", 7);
    EventReporter port = events.forDevice(EventDevice{0, "/dev/ttyUSB0"});
    EventReporter quiet = port.quiet();
    quiet.message(kLevelInfo, "dropped");
    quiet.progress(10, 40, 2, 3);
    quiet.activity(true, "Downloading");

    const std::vector<UpdaterEvent> all = sink.events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].kind, UpdaterEvent::Kind::Message);
    EXPECT_EQ(all[0].level, kLevelError);
    EXPECT_EQ(all[0].text, "code 7");
    EXPECT_EQ(all[0].device.serialNumber, 0x40F5849Au);
    EXPECT_EQ(all[1].kind, UpdaterEvent::Kind::Progress);
    EXPECT_EQ(all[1].device.port, "/dev/ttyUSB0");
    EXPECT_EQ(all[1].bytesDone, 10u);
    EXPECT_EQ(all[1].bytesTotal, 40u);
    EXPECT_EQ(all[1].block, 2u);
    EXPECT_EQ(all[1].blocks, 3u);
    EXPECT_EQ(all[2].kind, UpdaterEvent::Kind::Activity);
    EXPECT_TRUE(all[2].on);
    EXPECT_EQ(all[2].text, "Downloading");
}

TEST(UpdaterEvents, LongMessagesAreCutAsTheDisplayCutsThem)
{
    RecordingSink sink;
    EventReporter events(sink, EventDevice{});
    const std::string longText(3000, 'x');
    events.message(kLevelInfo, "%s", longText.c_str());
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].text, std::string(2047, 'x'));
}

TEST(UpdaterEvents, EventsFromSeveralThreadsReachADisplayWhole)
{
    // Each thread reports for its own device; every message arrives once and intact, and
    // each thread's own messages keep their order.
    CaptureDisplay display;
    constexpr int kThreads = 8;
    constexpr int kMessages = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&display, t] {
            EventReporter events(display, EventDevice{uint32_t(0x100 + t), {}});
            for (int i = 0; i < kMessages; ++i) {
                events.progressStarted();
                events.progress(uint64_t(i), kMessages, 1, 1);
                events.message(i % 2 ? kLevelError : kLevelInfo, "device %d message %d", t, i);
                events.progressEnded();
            }
        });
    }
    for (std::thread& w : workers) w.join();

    ASSERT_EQ(display.lines.size(), size_t(kThreads * kMessages));
    std::map<int, int> next;
    for (const CaptureDisplay::Line& line : display.lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "device %d message %d", &t, &i), 2) << line.text;
        EXPECT_EQ(line.text, "device " + std::to_string(t) + " message " + std::to_string(i));
        EXPECT_EQ(line.level, i % 2 ? kLevelError : kLevelInfo);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
    EXPECT_EQ(display.progress.size(), size_t(3 * kThreads * kMessages));
}

TEST(UpdaterEvents, UpdateWithAnUnusableFileEndsInTheLoadPhaseWithItsReason)
{
    // Nothing reaches a device: the phases up to the file's and the reason it failed; the
    // console line stays the one it always was.
    testsupport::TempDir dir;
    const std::string notBird = dir.file("not-a-bird.bird");
    ASSERT_TRUE(testsupport::writeFile(notBird, "no firmware here"));
    const std::string missing = dir.file("missing.bird");

    for (const std::string& path : {notBird, missing}) {
        RecordingSink sink;
        Updater updater("http://127.0.0.1:1/cgi/u", dir.path(), sink);
        const Outcome outcome = updater.Update_Firmware(0x40F5849A, 0, path, 0, 0, false);
        EXPECT_FALSE(outcome) << path;
        EXPECT_EQ(outcome.code, aErrRead) << path; // 9, as the phase's end says
        EXPECT_EQ(outcome.reason.rfind("Failed to load bird file: ", 0), 0u) << outcome.reason;
        EXPECT_GT(outcome.reason.size(), std::string("Failed to load bird file: ").size());
        EXPECT_EQ(sink.phases(),
                  (std::vector<std::string>{"started choose build", "ended choose build 0",
                                            "started load file", "ended load file 9"}))
            << path;
        std::vector<std::string> errors;
        for (const UpdaterEvent& e : sink.ofKind(UpdaterEvent::Kind::Message)) {
            EXPECT_EQ(e.device.serialNumber, 0x40F5849Au);
            if (e.level == kLevelError) errors.push_back(e.text);
        }
        // The second line names the file and what is wrong with it.
        ASSERT_EQ(errors.size(), 2u) << path;
        EXPECT_EQ(errors[0], "Failed to load bird file");
        EXPECT_EQ(errors[1].rfind("Firmware file " + path + " ", 0), 0u) << errors[1];
    }
}

} // namespace
