// The serial download client against the lab's boot ROM, over both of its lines: a serial
// line (the simulator on a pseudo-terminal) and USB HID (the same simulator as a hidraw device
// on the USB bench, opened by the real hidapi). Images are compared byte for byte with the
// simulator's memory; every fault ends with its code, its log line and in bounded time.
#include "HID_SDPLoader.h"
#include "LabSkip.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include "Await.h"
#include "LogCapture.h"
#include "SdpLab.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace {

using sdplab::Bytes;
using Settings = std::vector<std::pair<std::string, std::string>>;

enum class Line { Serial, Hid };

// Longest an operation against a faulty ROM may take: five 100 ms checks, or a large image
// over the bench, with room for a loaded machine.
constexpr auto kFaultBound = std::chrono::seconds(5);

class SdpLab : public ::testing::TestWithParam<Line> {
protected:
    void TearDown() override { close(); }

    // Starts the ROM with these settings and opens the client's transport to it.
    void open(const Settings& settings)
    {
        close();
        std::unique_ptr<SDPLoader_Interface> transport;
        if (GetParam() == Line::Serial) {
            std::vector<std::string> options = {"--no-pace", "--quiet"};
            for (const auto& s : settings)
                options.insert(options.end(), {"--" + s.first, s.second});
            ASSERT_TRUE(m_rom.start(options)) << m_rom.errors();
            transport = std::make_unique<Serial_SDPLoader>(m_rom.pty());
        } else {
            const std::string missing = testsupport::preloadMissing();
            if (!missing.empty()) KX_LAB_SKIP() << missing;
            std::string spec = "0x1fc9:0x0130";
            for (const auto& s : settings) spec += "," + s.first + "=" + s.second;
            if (!m_bench.start({"--hid-sdp", spec})) {
                if (m_bench.unavailable()) KX_LAB_SKIP() << "umockdev is missing";
                FAIL() << "the USB bench did not start: " << m_bench.errors();
            }
            ASSERT_EQ(m_bench.devices().size(), 1u);
            EXPECT_EQ(m_bench.devices()[0].hidraw, "/dev/hidraw0");
            m_bench.pointLibusbHere();
            transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
        }
        m_loader = std::make_unique<SDPLoader>();
        ASSERT_TRUE(m_loader->setLoader(std::move(transport)));
        ASSERT_EQ(m_loader->init(), SDPLoader::SDP_OK);
    }

    // The client goes first: hidapi must not outlive the bench's node.
    void close()
    {
        m_loader.reset();
        m_rom.stop();
        if (m_bench.pid() > 0) {
            EXPECT_EQ(m_bench.stop(), 0) << m_bench.errors();
        }
        ::unsetenv("UMOCKDEV_DIR");
    }

    std::string command(const std::string& line)
    {
        return GetParam() == Line::Serial ? m_rom.command(line)
                                          : m_bench.command("sdp 1-1 " + line);
    }
    Bytes memory(uint32_t address, size_t length)
    {
        return sdplab::hexBytes(
            command("memory " + sdplab::hex32(address) + " " + std::to_string(length)));
    }
    bool awaitEvent(const std::string& event)
    {
        return testsupport::awaitTrue(
            [&] { return (command("events") + " ").find(" " + event + " ") != std::string::npos; });
    }

    std::unique_ptr<SDPLoader> m_loader;

private:
    sdplab::SerialRom m_rom;
    testsupport::UsbBench m_bench;
};

TEST_P(SdpLab, WritesLoaderBlocksByteForByteAndJumpsToTheFirst)
{
    open({});
    if (HasFatalFailure() || IsSkipped()) return;
    const Bytes first = sdplab::loaderImage(0x20000400, 2500, 1);
    const Bytes second = sdplab::loaderImage(0x20200000, 1100, 2);
    testsupport::LogCapture log(DEBUG_iMXSerial);
    ASSERT_EQ(m_loader->writeLoader(first.data(), first.size(), 0x20000400), SDPLoader::SDP_OK);
    ASSERT_EQ(m_loader->writeLoader(second.data(), second.size(), 0x20200000), SDPLoader::SDP_OK);
    EXPECT_NE(log.text().find("Loader Transfer Successful\n"), std::string::npos);
    EXPECT_EQ(memory(0x20000400, first.size()), first);
    EXPECT_EQ(memory(0x20200000, second.size()), second);

    EXPECT_EQ(m_loader->startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), SDPLoader::SDP_OK);
    EXPECT_TRUE(awaitEvent("jump:0x20000400:0x20000441")) << command("events");
    EXPECT_TRUE(awaitEvent("write:0x20200000:1100:0x88888888")) << command("events");
}

TEST_P(SdpLab, ReadsTheFingerprintFromTheFuseWords)
{
    open({{"cfg0", "0x0BADF00D"}, {"cfg1", "0x600DCAFE"}});
    if (HasFatalFailure() || IsSkipped()) return;
    uint64_t fingerprint = 0;
    ASSERT_EQ(m_loader->getFingerprint(fingerprint), SDPLoader::SDP_OK);
    EXPECT_EQ(fingerprint, 0x600DCAFE0BADF00Dull);
}

TEST_P(SdpLab, EndsEveryFaultWithItsCodeAndInBoundedTime)
{
    enum Operation { Write, WriteLarge, Fingerprint };
    const struct {
        const char* name;
        Settings settings;
        Operation operation;
        int expected;
        const char* line;
        const char* event; // what the simulator did, as its events name it
    } cases[] = {
        {"a device that never answers a write",
         {{"fault", "silent"}},
         Write,
         SDPLoader::SDP_NO_ANSWER,
         "Error: No ack from iMX device\n",
         "error-status"},
        {"a device that never answers a fingerprint",
         {{"fault", "silent"}},
         Fingerprint,
         SDPLoader::SDP_NO_ANSWER,
         "Error: No ack from iMX device\n",
         "error-status"},
        // The image is far larger than what the line buffers, so the answer that comes after
        // its first 1024 bytes is seen before the last piece.
        {"an answer in the middle of the transfer",
         {{"fault", "early-answer"}},
         WriteLarge,
         SDPLoader::SDP_EARLY_ANSWER,
         "Error while transfering loader. Aborting\n",
         "write-refused:0x20200000:1024"},
        {"a wrong final status",
         {{"final-status", "0x12345678"}},
         Write,
         SDPLoader::SDP_TRANSFER_FAILED,
         "Loader Transfer Unsuccessful\n",
         "write:0x20000400:2500:0x12345678"},
        {"a register answer without its word",
         {{"fault", "short-read"}},
         Fingerprint,
         SDPLoader::SDP_MALFORMED_ANSWER,
         "bytesWritten: ",
         "read:0x401f4410:4"},
        // Each read ends at one answer's worth of noise; more noise ends the transfer.
        {"a device that never stops talking",
         {{"fault", "chatter"}},
         WriteLarge,
         SDPLoader::SDP_EARLY_ANSWER,
         "Error while transfering loader. Aborting\n",
         "error-status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.settings);
        if (HasFatalFailure() || IsSkipped()) return;
        const Bytes image = c.operation == WriteLarge ? sdplab::loaderImage(0x20200000, 128 * 1024)
                                                      : sdplab::loaderImage(0x20000400, 2500);
        const uint32_t address = c.operation == WriteLarge ? 0x20200000 : 0x20000400;
        testsupport::LogCapture log(DEBUG_iMXSerial);
        uint64_t fingerprint = 0;
        const auto start = std::chrono::steady_clock::now();
        const int result = c.operation == Fingerprint
                               ? m_loader->getFingerprint(fingerprint)
                               : m_loader->writeLoader(image.data(), image.size(), address);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kFaultBound);
        EXPECT_EQ(result, c.expected);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text().substr(0, 2000);
        EXPECT_NE(command("events").find(c.event), std::string::npos) << command("events");
        close();
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, SdpLab, ::testing::Values(Line::Serial, Line::Hid),
                         [](const ::testing::TestParamInfo<Line>& info) {
                             return info.param == Line::Serial ? "Serial" : "Hid";
                         });

// At the line rate the image needs longer on the wire than the answer's time-out, though the
// system took all of it at once: the status is awaited from when the line has carried it.
TEST(SdpSerialLine, AwaitsTheStatusAfterTheLineHasCarriedTheImage)
{
    sdplab::SerialRom rom;
    ASSERT_TRUE(rom.start({"--quiet"})) << rom.errors(); // paced at 115200 baud
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(rom.pty())));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    const Bytes image = sdplab::loaderImage(0x20200000, 8 * 1024); // about 0.7 s on the line
    ASSERT_EQ(loader.writeLoader(image.data(), image.size(), 0x20200000), SDPLoader::SDP_OK);
    EXPECT_EQ(rom.memory(0x20200000, image.size()), image);
}

// A line that stops taking bytes in the middle of a file: the write gives up after its stall
// bound, the status read that follows ends at its own bound, and the write fails.
TEST(SdpSerialLine, GivesUpAFileTheLineNoLongerTakes)
{
    sdplab::SerialRom rom;
    ASSERT_TRUE(rom.start({"--no-pace", "--quiet", "--fault", "deaf"})) << rom.errors();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(rom.pty())));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    // Larger than what the pseudo-terminal buffers, so that a write stalls.
    const Bytes image = sdplab::loaderImage(0x20200000, 128 * 1024);
    testsupport::LogCapture log(DEBUG_iMXSerial);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.writeLoader(image.data(), image.size(), 0x20200000),
              SDPLoader::SDP_TRANSFER_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(log.text().find("Loader Transfer Unsuccessful\n"), std::string::npos);
    EXPECT_EQ(log.text().find("Written Bytes: 131072\n"), std::string::npos);
}

TEST(SdpTransport, DoesNotOpenWhatIsNoDevice)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("plain"), "not a terminal"));
    struct {
        const char* name;
        std::unique_ptr<SDPLoader_Interface> transport;
    } cases[] = {
        {"a plain file", std::make_unique<Serial_SDPLoader>(dir.file("plain"))},
        {"a missing path", std::make_unique<Serial_SDPLoader>(dir.file("missing"))},
        {"an HID device nobody has (a vendor id no vendor holds)",
         std::make_unique<HID_SDPLoader>(0xFFFE, 0x0130)},
    };
    for (auto& c : cases) {
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::move(c.transport)));
        EXPECT_EQ(loader.init(), SDPLoader::SDP_INIT_FAILED) << c.name;
        uint64_t fingerprint = 0;
        EXPECT_EQ(loader.getFingerprint(fingerprint), SDPLoader::SDP_NO_ANSWER) << c.name;
    }
}

} // namespace
