// Writing 256 KiB into an LPC17xx flash through the ISP client, against the lab's boot
// loader paced at 115200 baud (lab/lpc_isp --pace), side by side with two baselines from the
// same run: the line-rate bound (the bytes that crossed the wire, uuencoding and every
// answer included, at 10 bit times each; echoes travel alongside the input and are not
// counted) and lpc21isp writing the same image to a fresh simulator of the same settings.
//
// Usage: lpc_write_bench [KiB]   (default 256)
#include "LabTools.h"
#include "NXPFlashWriter.h"
#include "Process.h"
#include "TestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kRate = 115200;
constexpr double kBitsPerByte = 10.0;
constexpr int kStartMs = 15000;
constexpr int kRunMs = 600000;
constexpr const char* kPublicClient = "/usr/bin/lpc21isp";
constexpr double kGoal = 0.85;

using Clock = std::chrono::steady_clock;

struct Wire {
    long rx = 0, tx = 0, echo = 0;
    long bytes() const { return rx + tx - echo; }
    double boundS() const { return bytes() * kBitsPerByte / kRate; }
};

class Simulator {
public:
    explicit Simulator(const testsupport::TempDir& dir) : m_flash(dir.file("flash.bin"))
    {
        std::vector<std::string> argv = testsupport::python3();
        argv.insert(argv.end(), {testsupport::sourceDir() + "/lab/lpc_isp/lpc_isp.py", "--pace",
                                 "--old-firmware", "--flash-file", m_flash});
        m_process = testsupport::Process::start(argv);
        std::string line;
        if (m_process && m_process->waitForLine("pty: ", line, kStartMs)) m_port = line.substr(5);
    }
    const std::string& port() const { return m_port; }
    std::string flash() const { return testsupport::readFile(m_flash); }
    // The counters the simulator prints after a Go command.
    bool wire(Wire& w)
    {
        std::string line;
        if (!m_process->waitForLine("wire: ", line, kRunMs)) return false;
        return std::sscanf(line.c_str(), "wire: rx=%ld tx=%ld echo=%ld", &w.rx, &w.tx, &w.echo) ==
               3;
    }

private:
    std::string m_flash;
    std::unique_ptr<testsupport::Process> m_process;
    std::string m_port;
};

// Random bytes whose first eight words add up to 0, the vector checksum the public client
// would otherwise write at 0x1C, so both clients send the same image.
std::string sImage(size_t size)
{
    std::mt19937 random(256);
    std::string image(size, '\0');
    for (char& c : image) c = char(random());
    uint32_t sum = 0;
    for (size_t i = 0; i < 0x1C; i += 4)
        for (size_t k = 0; k < 4; ++k) sum += uint32_t(uint8_t(image[i + k])) << (8 * k);
    const uint32_t check = 0u - sum;
    for (size_t k = 0; k < 4; ++k) image[0x1C + k] = char(check >> (8 * k));
    return image;
}

double sSeconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

bool sClientRun(const std::string& image, double& seconds, Wire& wire)
{
    testsupport::TempDir dir;
    Simulator sim(dir);
    if (sim.port().empty()) return false;
    const NXPFlashBlock block = {0, reinterpret_cast<const uint8_t*>(image.data()), image.size()};
    const auto start = Clock::now();
    NXPSerialClass isp;
    NXPFlashWriter writer(isp);
    if (isp.Connect(sim.port().c_str(), kRate) != aErrNone || isp.Sync() != aErrNone ||
        writer.Program(&block, 1, {}) != aErrNone || isp.ExecuteFrom(0) != aErrNone)
        return false;
    if (!sim.wire(wire)) return false;
    seconds = sSeconds(start);
    return sim.flash().compare(0, image.size(), image) == 0;
}

bool sPublicRun(const std::string& image, double& seconds, Wire& wire)
{
    testsupport::TempDir dir;
    if (!testsupport::writeFile(dir.file("image.bin"), image)) return false;
    Simulator sim(dir);
    if (sim.port().empty()) return false;
    const auto start = Clock::now();
    const testsupport::RunResult r = testsupport::run(
        {kPublicClient, "-bin", dir.file("image.bin"), sim.port(), "115200", "14746"}, kRunMs);
    seconds = sSeconds(start);
    if (r.status != 0) {
        std::fprintf(stderr, "lpc21isp failed (%d): %s\n", r.status, r.err.c_str());
        return false;
    }
    return sim.wire(wire) && sim.flash().compare(0, image.size(), image) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t kib = argc > 1 ? size_t(std::atoi(argv[1])) : 256;
    if (kib == 0 || kib > 512) {
        std::fprintf(stderr, "usage: lpc_write_bench [KiB, 1 to 512]\n");
        return 2;
    }
    const std::string image = sImage(kib * 1024);

    double clientS = 0;
    Wire clientWire;
    if (!sClientRun(image, clientS, clientWire)) {
        std::fprintf(stderr, "the client's write failed\n");
        return 1;
    }
    std::printf("lpc_client_write: %.2f s\n", clientS);
    std::printf("lpc_client_wire_bytes: %ld bytes\n", clientWire.bytes());
    std::printf("lpc_client_line_rate_bound: %.2f s\n", clientWire.boundS());
    std::printf("lpc_client_vs_bound: %.3f ratio (goal >= %.2f: %s)\n",
                clientWire.boundS() / clientS, kGoal,
                clientWire.boundS() / clientS >= kGoal ? "met" : "not met");

    if (::access(kPublicClient, X_OK) != 0) {
        std::printf("lpc21isp_write: not installed\n");
        return 0;
    }
    double publicS = 0;
    Wire publicWire;
    if (!sPublicRun(image, publicS, publicWire)) {
        std::fprintf(stderr, "lpc21isp's write failed\n");
        return 1;
    }
    std::printf("lpc21isp_write: %.2f s\n", publicS);
    std::printf("lpc21isp_wire_bytes: %ld bytes\n", publicWire.bytes());
    std::printf("lpc21isp_line_rate_bound: %.2f s\n", publicWire.boundS());
    std::printf("lpc21isp_vs_bound: %.3f ratio\n", publicWire.boundS() / publicS);
    std::printf("lpc_client_vs_lpc21isp: %.3f ratio (lpc21isp time / client time)\n",
                publicS / clientS);
    return 0;
}
