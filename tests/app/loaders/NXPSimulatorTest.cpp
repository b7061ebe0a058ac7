// The ISP client against the lab's LPC17xx boot loader on a pseudo-terminal: the recovery
// flow's fingerprint and full flash write, compared byte for byte with the simulated flash,
// and every fault the simulator can inject ending in a clear error within a bound.
#include "LogCapture.h"
#include "LpcSimulator.h"
#include "NXPFlashWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 115200;
constexpr long kNoHangMs = 5000; // far above the client's longest bounded wait in these runs

// Four blocks: one over sectors 0 to 2; one whose bytes end in sector 5 while its padded copy
// reaches into sector 6; one across the change from 4 KiB to 32 KiB sectors (its first piece
// prepares sectors 15 and 16); one of an odd length ending at the end of the flash.
class Image {
public:
    Image()
    {
        add(0x00000, 9000);
        add(0x05D00, 601);
        add(0x0FF00, 5000);
        add(0x7FE00, 301);
    }
    const std::vector<NXPFlashBlock>& blocks() const { return m_blocks; }
    // The flash after writing: erased (0xFF) but for the blocks.
    std::string flash() const
    {
        std::string flash(LpcSimulator::FLASH_SIZE, '\xFF');
        for (const NXPFlashBlock& b : m_blocks)
            flash.replace(b.address, b.length, reinterpret_cast<const char*>(b.data), b.length);
        return flash;
    }

private:
    void add(uint32_t address, size_t length)
    {
        std::mt19937 random(address + 1);
        m_data.emplace_back(length);
        for (uint8_t& byte : m_data.back()) byte = uint8_t(random());
        m_addresses.push_back(address);
        m_blocks.clear(); // the data vectors may have moved
        for (size_t i = 0; i < m_data.size(); ++i)
            m_blocks.push_back({m_addresses[i], m_data[i].data(), m_data[i].size()});
    }
    std::vector<uint32_t> m_addresses;
    std::vector<std::vector<uint8_t>> m_data;
    std::vector<NXPFlashBlock> m_blocks;
};

long sElapsedMs(std::chrono::steady_clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - since)
                    .count());
}

// Fingerprint on one connection, as the recovery flow reads it.
void sReadFingerprint(const LpcSimulator& sim)
{
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(sim.port().c_str(), kRate), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    const std::array<uint32_t, 4> expected = {LpcSimulator::SERIAL[0], LpcSimulator::SERIAL[1],
                                              LpcSimulator::SERIAL[2], LpcSimulator::SERIAL[3]};
    EXPECT_EQ(isp.DeviceId(), expected);
}

TEST(NXPSimulator, IdentifiesThePart)
{
    LpcSimulator sim;
    ASSERT_TRUE(sim.start());
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(sim.port().c_str(), kRate), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    std::string line;
    EXPECT_TRUE(sim.waitForLine("synchronized at 115200 baud", line));
    uint32_t part = 0;
    EXPECT_EQ(isp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, LpcSimulator::PART_ID);
    int major = 0, minor = 0;
    EXPECT_EQ(isp.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major * 10 + minor, 41);
    // A refused rate leaves the chip where it was; an accepted one moves it.
    EXPECT_EQ(isp.SetBaudRate(1000), aErrParam);
    EXPECT_EQ(isp.SetBaudRate(57600), aErrNone);
}

TEST(NXPSimulator, LoadsRamAndReadsItBackWithEchoOnAndOff)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        LpcSimulator sim;
        ASSERT_TRUE(sim.start());
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(sim.port().c_str(), kRate), aErrNone);
        ASSERT_EQ(isp.Sync(), aErrNone);
        ASSERT_EQ(isp.Unlock(), aErrNone);
        ASSERT_EQ(isp.SetEcho(echo), aErrNone);
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(data.size()), data.data()),
                  aErrNone);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, uint32_t(back.size()), back.data()),
                  aErrNone);
        EXPECT_EQ(back, data);
    }
}

// The recovery flow's order: the fingerprint on one connection, then a fresh client and
// connection without a new synchronisation writes the image and starts it.
TEST(NXPSimulator, WritesAnImageOverSeveralSectorsByteForByte)
{
    struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"a chip with old firmware", {"--old-firmware"}},
        {"two checksums answered RESEND", {"--old-firmware", "--fault", "resend:2"}},
        {"an erase of 10 ms per sector", {"--erase-ms", "10"}},
    };
    const Image image;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LpcSimulator sim;
        ASSERT_TRUE(sim.start(c.options));
        sReadFingerprint(sim);

        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(sim.port().c_str(), kRate), aErrNone);
        NXPFlashWriter writer(isp);
        std::vector<size_t> finished;
        testsupport::LogCapture log(DEBUG_Updater);
        ASSERT_EQ(writer.Program(image.blocks().data(), image.blocks().size(),
                                 [&](size_t done, size_t total) {
                                     if (done == total) finished.push_back(total);
                                 }),
                  aErrNone);
        EXPECT_EQ(finished, (std::vector<size_t>{9000, 601, 5000, 301}));
        // Every piece's steps are in the update log.
        const std::string steps = log.text();
        EXPECT_EQ(steps.rfind("Transferring firmware 4096 bytes to address 0x00000000\n"
                              "\t Write 4096 bytes to address 0x10001000\n"
                              "\t Prepare to copy to sector(s) 0 to 0\n"
                              "\t Copy 4096 bytes from 10001000 to 00000000\n",
                              0),
                  0u)
            << steps;
        EXPECT_NE(steps.find("\t Prepare to copy to sector(s) 15 to 16\n"), std::string::npos);
        EXPECT_TRUE(isp.Echo());

        // Read back through the boot loader (echo on), then from the simulator's file.
        std::vector<uint8_t> back(9000);
        ASSERT_EQ(isp.Read(0, uint32_t(back.size()), back.data()), aErrNone);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), image.blocks()[0].data));
        EXPECT_EQ(sim.flash(), image.flash());

        ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
        std::string line;
        EXPECT_TRUE(sim.waitForLine("go: 0x00000000 T", line));
    }
}

enum class Step { Sync, DeviceId, Program };
constexpr int kAnyError = -1;

TEST(NXPSimulator, EveryFaultEndsInAClearErrorWithinABound)
{
    struct {
        const char* name;
        std::vector<std::string> options;
        Step step;
        int result;
        bool flashKept; // nothing erased or written
    } cases[] = {
        {"a silent port", {"--fault", "silent"}, Step::Sync, aErrNotReady, true},
        {"a port that talks noise", {"--fault", "noise"}, Step::Sync, kAnyError, true},
        {"no OK after the synchronisation word",
         {"--fault", "sync-no-ok"},
         Step::Sync,
         aErrNotReady,
         true},
        {"another crystal frequency", {"--crystal-khz", "12000"}, Step::Sync, aErrNotReady, true},
        {"a garbled serial number", {"--fault", "garble:N"}, Step::DeviceId, aErrIO, true},
        {"the serial number refused", {"--fault", "code:N=1"}, Step::DeviceId, aErrParam, true},
        {"a locked chip", {"--fault", "locked"}, Step::Program, aErrParam, true},
        {"a prepare answered COMPARE_ERROR",
         {"--fault", "code:P=10"},
         Step::Program,
         aErrParam,
         true},
        {"a part with 128 KiB of flash", {"--flash-kib", "128"}, Step::Program, aErrParam, true},
        {"a copy answered SECTOR_NOT_PREPARED",
         {"--fault", "code:C=9"},
         Step::Program,
         aErrParam,
         false},
        {"no answer to the copy", {"--fault", "hang:C"}, Step::Program, aErrNotReady, false},
        {"no answer to the RAM write", {"--fault", "hang:W"}, Step::Program, aErrNotReady, false},
        {"three checksums answered RESEND",
         {"--fault", "resend:3"},
         Step::Program,
         aErrTimeout,
         false},
    };
    const Image image;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LpcSimulator sim;
        std::vector<std::string> options = c.options;
        options.push_back("--old-firmware");
        ASSERT_TRUE(sim.start(options));
        const std::string before = sim.flash();
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(sim.port().c_str(), kRate), aErrNone);
        const auto start = std::chrono::steady_clock::now();
        int result = isp.Sync();
        if (c.step == Step::Sync) {
            EXPECT_NE(result, aErrNone);
            if (c.result != kAnyError) {
                EXPECT_EQ(result, c.result);
            }
        } else {
            ASSERT_EQ(result, aErrNone);
            if (c.step == Step::DeviceId) {
                result = isp.GetDeviceID();
                EXPECT_EQ(isp.DeviceId(), (std::array<uint32_t, 4>{0, 0, 0, 0}));
            } else {
                NXPFlashWriter writer(isp);
                result = writer.Program(image.blocks().data(), image.blocks().size(), {});
            }
            EXPECT_EQ(result, c.result);
        }
        EXPECT_LT(sElapsedMs(start), kNoHangMs);
        if (c.flashKept) {
            EXPECT_EQ(sim.flash(), before);
        }
    }
}

TEST(NXPSimulator, BlocksOutsideTheFlashAreRefusedBeforeTheErase)
{
    LpcSimulator sim;
    ASSERT_TRUE(sim.start({"--old-firmware"}));
    const std::string before = sim.flash();
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(sim.port().c_str(), kRate), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    const std::vector<uint8_t> bytes(600, 0x5A);
    const NXPFlashBlock blocks[] = {{0x0, bytes.data(), 600}, {0x7FF00, bytes.data(), 300}};
    NXPFlashWriter writer(isp);
    EXPECT_EQ(writer.Program(blocks, 2, {}), aErrParam);
    EXPECT_EQ(sim.flash(), before);
}

} // namespace
