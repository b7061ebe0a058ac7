// The lab's LPC boot-loader simulator checked against an independent public ISP client,
// lpc21isp: it must identify the simulated part and write an image the simulated flash then
// holds, so that a misreading of the protocol shows up in the simulator first.
#include "LpcSimulator.h"
#include "LabSkip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kClient = "/usr/bin/lpc21isp";
constexpr int kClientMs = 60000;
constexpr const char* kTries = "-try5"; // synchronisation attempts, so a failure ends soon

// A binary image whose vector table already carries the checksum the public client writes
// at 0x1C (the eight first words add up to 0), so the client sends it unchanged.
std::string sImage(size_t size)
{
    std::mt19937 random(1768);
    std::string image(size, '\0');
    for (char& c : image) c = char(random());
    uint32_t sum = 0;
    for (size_t i = 0; i < 0x1C; i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) word |= uint32_t(uint8_t(image[i + k])) << (8 * k);
        sum += word;
    }
    const uint32_t check = 0u - sum;
    for (size_t k = 0; k < 4; ++k) image[0x1C + k] = char(check >> (8 * k));
    return image;
}

class LpcSimulatorCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(kClient, X_OK) != 0) KX_LAB_SKIP() << "lpc21isp is not installed";
        ASSERT_TRUE(sim.start());
    }
    testsupport::RunResult client(std::vector<std::string> options, const std::string& file)
    {
        std::vector<std::string> argv = {kClient, kTries};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {file, sim.port(), "115200", "14746"});
        return testsupport::run(argv, kClientMs);
    }

    LpcSimulator sim;
    testsupport::TempDir dir;
};

TEST_F(LpcSimulatorCheck, PublicClientIdentifiesThePart)
{
    const testsupport::RunResult r = client({"-detectonly"}, dir.file("unused.bin"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("LPC1768"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x26013F37"), std::string::npos) << r.out;
}

TEST_F(LpcSimulatorCheck, PublicClientWritesAnImageTheFlashHolds)
{
    const std::string image = sImage(10000);
    ASSERT_TRUE(testsupport::writeFile(dir.file("image.bin"), image));
    const testsupport::RunResult r = client({"-bin"}, dir.file("image.bin"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim.flash().substr(0, image.size()), image);
    std::string line;
    EXPECT_TRUE(sim.waitForLine("go: 0x00000000 T", line));
}

} // namespace
