// The JSON forms of the listings and the event stream, read back with the same JSON library.
#include "JsonLinesSink.h"
#include "JsonListings.h"
#include "Recovery.h"

#include "DeviceFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

// A stream in memory whose lines are parsed back.
class MemoryStream {
public:
    // m_file is declared after m_data and m_size, so both already hold their initial values when
    // open_memstream receives their addresses. Declared before them, their initializers would run
    // later and could wipe what the stream had stored there.
    MemoryStream() : m_file(open_memstream(&m_data, &m_size)) {}
    // The stream has to be closed before the buffer is freed, because closing still flushes into
    // that buffer and may move it. Once closed, the buffer belongs to the caller, hence the
    // explicit free.
    ~MemoryStream()
    {
        std::fclose(m_file);
        std::free(m_data);
    }
    FILE* file() { return m_file; }
    // Every line parsed; a line that is not JSON fails the test.
    std::vector<json> lines()
    {
        // m_data and m_size are only brought up to date by a flush or a close, so reading them
        // without this could miss the last lines or use an old pointer.
        std::fflush(m_file);
        std::vector<json> out;
        const std::string text(m_data, m_size);
        size_t start = 0;
        // Takes the text up to each line feed and continues one past it. A tail without a line
        // feed is not parsed; it leaves start short of the text's size, which the check after the
        // loop reports.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            // With exceptions turned off, bad input gives a discarded value instead of a throw.
            // The check below does not end the loop, so the value is still stored and later
            // indexes keep matching the written lines.
            json parsed = json::parse(line, nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << line;
            out.push_back(parsed);
        }
        EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
        return out;
    }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
    FILE* m_file;
};

TEST(JsonListings, ADeviceCarriesItsIdentityVersionAndLink)
{
    DeviceInfo usb = testDevice(USB);
    usb.spec.usb_id = 0x1234;
    const json j = JsonDevice(usb);
    EXPECT_EQ(j["serial"], "40F5849A");
    EXPECT_EQ(j["serialNumber"], 0x40F5849Au);
    EXPECT_EQ(j["link"], "USB");
    EXPECT_EQ(j["usbId"], 0x1234);
    EXPECT_EQ(j["module"], 6);
    EXPECT_EQ(j["router"], 0x10);
    EXPECT_EQ(j["model"], 0x13);
    EXPECT_TRUE(j["modelName"].is_string());
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas. A list of pairs that each begin with a string becomes a JSON
    // object, so this compares the whole version entry and an extra key would fail it.
    EXPECT_EQ(j["version"], (json{{"text", "2.12.5"}, {"major", 2}, {"minor", 12}, {"patch", 5}}));
    EXPECT_EQ(j["build"], 99528558);
    EXPECT_EQ(j["name"], "bench hub");
    EXPECT_FALSE(j.contains("error"));

    DeviceInfo tcp = testDevice(TCPIP);
    // The address is held in network byte order: bytes C6, 12, 01, 02 read as 198, 18, 1, 2.
    // Without htonl a little-endian host would print them reversed.
    tcp.spec.ip_address = htonl(0xC6120102); // 198.18.1.2
    tcp.spec.ip_port = 8000;
    const json t = JsonDevice(tcp);
    EXPECT_EQ(t["link"], "TCPIP");
    EXPECT_EQ(t["ipAddress"], "198.18.1.2");
    EXPECT_EQ(t["port"], 8000);
    // The identifying fields depend on the link: a TCPIP device has an address and a port, and the
    // USB key is absent, not null or zero.
    EXPECT_FALSE(t.contains("usbId"));
}

TEST(JsonListings, ADeviceThatCouldNotBeReadCarriesItsErrorCodeAndName)
{
    DeviceInfo d = testDevice(USB);
    d.error = aErrConnection;
    const json j = JsonDevice(d);
    EXPECT_EQ(j["serial"], "40F5849A");
    // The number is written out here, so a renumbered error constant fails the test; scripts
    // reading the JSON may rely on the code.
    EXPECT_EQ(j["error"]["code"], 25);
    EXPECT_EQ(j["error"]["name"], "aErrConnection");
    EXPECT_TRUE(j["error"]["text"].is_string());
}

// Order comes from the version compared number by number, newest first: 2.12.5, 2.10.0, 2.9.1.
// Compared as text, 2.9.1 would lead. The map itself iterates by key text as 100, 101, 99, so its
// own order cannot pass by accident.
TEST(JsonListings, BuildsKeepTheListingsOrderAndLocalOnesTheirPaths)
{
    const std::map<std::string, std::string> builds = {
        {"99", "2.10.0"}, {"100", "2.9.1"}, {"101", "2.12.5"}};
    const json listed = JsonBuilds(builds);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], (json{{"build", "101"}, {"buildNumber", 101}, {"version", "2.12.5"}}));
    EXPECT_EQ(listed[1]["build"], "99");
    EXPECT_EQ(listed[2]["build"], "100");
    // Given a directory, an entry also gets a path made of that directory, the build and the .bird
    // ending.
    const json local = JsonBuilds(builds, "/store/40F5849A");
    EXPECT_EQ(local[0]["path"], "/store/40F5849A/101.bird");
}

TEST(JsonListings, FingerprintWordsAreHexTextWithTheChipKind)
{
    // Words 1 and 2 are left alone on purpose: the expected zeros hold only while a new
    // Fingerprint starts out zeroed.
    Fingerprint fp;
    fp.word[0] = 0x0A0B0C0D;
    fp.word[3] = 0xFFFFFFFF;
    const json j = JsonFingerprint(fp, kRecoveryChipLPC);
    // Four plain strings in braces make a JSON array, since they are not key and value pairs. Each
    // word is padded to eight upper-case digits.
    EXPECT_EQ(j["words"], (json{"0A0B0C0D", "00000000", "00000000", "FFFFFFFF"}));
    EXPECT_EQ(j["chip"], "LPC");
    EXPECT_EQ(JsonFingerprint(fp, kRecoveryChipIMX)["chip"], "i.MX");
}

TEST(JsonListings, TextsWithQuotesAndInvalidUtf8AreWrittenAsValidJson)
{
    MemoryStream stream;
    json document = JsonDocument("discover");
    DeviceInfo d = testDevice(USB);
    // The explicit length of 17 counts the bytes up to and including the line feed. 0xFF can never
    // occur in UTF-8, and 0xC3 opens a two-byte sequence that the following space does not
    // continue. That space also ends the hex escape, which would otherwise swallow the e of "end".
    d.name = std::string("say \"hi\"\\ \xFF\xC3 end\n", 17);
    document["devices"] = json::array({JsonDevice(d)});
    ASSERT_TRUE(WriteJson(stream.file(), document));
    const std::vector<json> lines = stream.lines();
    // The name holds a line feed of its own; it must be escaped inside the string, or the document
    // would be split over two lines.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["schema"], 1);
    EXPECT_EQ(lines[0]["command"], "discover");
    // EF BF BD is U+FFFD, the replacement character. Each of the two bad bytes becomes one, and
    // the space after them survives.
    EXPECT_EQ(lines[0]["devices"][0]["name"], "say \"hi\"\\ \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

// Sets only the kind and the device's serial number; the other fields keep their defaults until a
// test fills them in.
UpdaterEvent sEvent(UpdaterEvent::Kind kind, uint32_t serial = 0x40F5849A)
{
    UpdaterEvent e;
    e.kind = kind;
    e.device.serialNumber = serial;
    return e;
}

// Seven calls give six lines. Start, the phase start, the message and done write one each, the
// failed phase end writes two, and the last two events before done write none.
TEST(JsonLinesSink, EveryEventBecomesALineNamingItsDevice)
{
    MemoryStream stream;
    JsonLinesSink sink(stream.file());
    sink.start("update", EventDevice{0x40F5849A, ""}, json{{"file", "fw.bird"}});
    UpdaterEvent started = sEvent(UpdaterEvent::Kind::PhaseStarted);
    started.phase = "firmware";
    sink.onEvent(started);
    UpdaterEvent message = sEvent(UpdaterEvent::Kind::Message);
    message.level = kLevelError;
    message.text = "Firmware update failed";
    sink.onEvent(message);
    UpdaterEvent ended = sEvent(UpdaterEvent::Kind::PhaseEnded);
    ended.phase = "firmware";
    // A phase that ends with an error gives a phase line with state "ended" and then a separate
    // error line, which takes its "what" from the event's text.
    ended.result = aErrTimeout;
    ended.text = "block 2 was not acknowledged";
    sink.onEvent(ended);
    // Bars and spinners have no line of their own.
    sink.onEvent(sEvent(UpdaterEvent::Kind::ProgressStarted));
    sink.onEvent(sEvent(UpdaterEvent::Kind::Activity));
    // Status 1 without an interruption is reported as "failed". The keys of the last argument are
    // merged into the line at top level, as those given to start are.
    sink.done(EventDevice{0x40F5849A, ""}, 1, false, json{{"toBuild", 777}});

    const std::vector<json> lines = stream.lines();
    ASSERT_EQ(lines.size(), 6u);
    for (const json& line : lines) {
        EXPECT_EQ(line["schema"], 1) << line;
        EXPECT_EQ(line["device"]["serial"], "40F5849A") << line;
    }
    EXPECT_EQ(lines[0]["event"], "start");
    EXPECT_EQ(lines[0]["command"], "update");
    EXPECT_EQ(lines[0]["file"], "fw.bird");
    EXPECT_EQ(lines[1]["event"], "phase");
    EXPECT_EQ(lines[1]["state"], "started");
    EXPECT_EQ(lines[2]["event"], "message");
    EXPECT_EQ(lines[2]["level"], "error");
    EXPECT_EQ(lines[2]["text"], "Firmware update failed");
    EXPECT_EQ(lines[3]["state"], "ended");
    EXPECT_EQ(lines[3]["result"]["name"], "aErrTimeout");
    EXPECT_EQ(lines[4]["event"], "error");
    EXPECT_EQ(lines[4]["error"]["code"], int(aErrTimeout));
    EXPECT_EQ(lines[4]["error"]["what"], "block 2 was not acknowledged");
    EXPECT_EQ(lines[4]["phase"], "firmware");
    EXPECT_EQ(lines[5]["event"], "done");
    EXPECT_EQ(lines[5]["ok"], false);
    EXPECT_EQ(lines[5]["status"], 1);
    EXPECT_EQ(lines[5]["result"], "failed");
    EXPECT_TRUE(lines[5]["seconds"].is_number());
    EXPECT_EQ(lines[5]["toBuild"], 777);
}

TEST(JsonLinesSink, ProgressNamesThePhaseItsDeviceIsIn)
{
    MemoryStream stream;
    JsonLinesSink sink(stream.file());
    // Only device 1 enters a phase. The progress events carry no phase themselves, so the name has
    // to come from what the sink remembers for each device.
    UpdaterEvent started = sEvent(UpdaterEvent::Kind::PhaseStarted, 1);
    started.phase = "loader";
    sink.onEvent(started);
    for (uint32_t serial : {1u, 2u}) {
        UpdaterEvent p = sEvent(UpdaterEvent::Kind::Progress, serial);
        // Done equals total, which marks the end of a transfer, so thinning cannot drop either
        // line.
        p.bytesDone = p.bytesTotal = 10;
        sink.onEvent(p);
    }
    const std::vector<json> lines = stream.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["phase"], "loader");
    EXPECT_TRUE(lines[2]["phase"].is_null()) << "device 2 is in no phase";
}

// Ten events per device shrink to two: 100 goes out as the device's first, 200 to 900 fall within
// the interval, and 1000 goes out because done has reached the total. Device 2's 100 comes right
// after device 1's 1000 and is still written, so the interval is kept per device.
TEST(JsonLinesSink, ProgressIsThinnedPerDeviceButTheLastOfATransferAlwaysGoesOut)
{
    MemoryStream stream;
    JsonLinesSink sink(stream.file());
    // A burst far faster than ten a second, for two devices at once.
    for (uint32_t serial : {1u, 2u}) {
        for (uint64_t done = 100; done <= 1000; done += 100) {
            UpdaterEvent p = sEvent(UpdaterEvent::Kind::Progress, serial);
            p.bytesDone = done;
            p.bytesTotal = 1000;
            p.block = 1;
            p.blocks = 2;
            sink.onEvent(p);
        }
    }
    std::map<uint32_t, std::vector<uint64_t>> seen;
    for (const json& line : stream.lines()) {
        ASSERT_EQ(line["event"], "progress");
        EXPECT_EQ(line["bytesTotal"], 1000);
        EXPECT_EQ(line["block"], 1);
        EXPECT_EQ(line["blocks"], 2);
        seen[line["device"]["serialNumber"].get<uint32_t>()].push_back(line["bytesDone"]);
    }
    for (uint32_t serial : {1u, 2u}) {
        EXPECT_EQ(seen[serial], (std::vector<uint64_t>{100, 1000})) << serial;
    }
}

// The first call wins: the second, with status 0, would have reported success and leaves no trace.
// An interruption takes precedence over the failing status in "result".
TEST(JsonLinesSink, DoneIsWrittenOnceAndSaysWhenTheRunWasInterrupted)
{
    MemoryStream stream;
    JsonLinesSink sink(stream.file());
    sink.done(EventDevice{0, "/dev/ttyUSB0"}, 1, true, json::object());
    sink.done(EventDevice{0, "/dev/ttyUSB0"}, 0, false, json::object());
    EXPECT_TRUE(sink.doneWritten());
    const std::vector<json> lines = stream.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"], "interrupted");
    EXPECT_EQ(lines[0]["interrupted"], true);
    EXPECT_EQ(lines[0]["ok"], false);
    // With serial number 0 the device is described by its port alone; the serial keys are left
    // out.
    EXPECT_EQ(lines[0]["device"], (json{{"port", "/dev/ttyUSB0"}}));
}

// Devices worked on at once share one stream: every line stays whole and each device's
// messages arrive complete and in order.
TEST(JsonLinesSink, SeveralDevicesAtOnceWriteWholeLines)
{
    MemoryStream stream;
    JsonLinesSink sink(stream.file());
    // A const int with a constant initializer can be read inside the lambda without being
    // captured.
    const int kMessages = 200;
    std::vector<std::thread> workers;
    for (uint32_t serial = 1; serial <= 4; ++serial)
        workers.emplace_back([&sink, serial] {
            for (int k = 0; k < kMessages; ++k) {
                UpdaterEvent m = sEvent(UpdaterEvent::Kind::Message, serial);
                m.text = std::to_string(k);
                sink.onEvent(m);
                UpdaterEvent p = sEvent(UpdaterEvent::Kind::Progress, serial);
                p.bytesDone = uint64_t(k);
                p.bytesTotal = kMessages;
                sink.onEvent(p);
            }
        });
    // All workers must be finished before lines() flushes and copies the buffer, or it would read
    // while they write.
    for (std::thread& t : workers) t.join();
    std::map<uint32_t, int> next;
    for (const json& line : stream.lines()) {
        // How many progress lines survive the thinning depends on timing, so only messages are
        // counted.
        if (line["event"] != "message") continue;
        const uint32_t serial = line["device"]["serialNumber"];
        // Each device's counter starts at 0 and is compared before it is raised, so a lost,
        // doubled or reordered message shows as a mismatch.
        EXPECT_EQ(line["text"], std::to_string(next[serial]++));
    }
    for (uint32_t serial = 1; serial <= 4; ++serial) EXPECT_EQ(next[serial], kMessages);
}

} // namespace
