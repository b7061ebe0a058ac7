// The lab side of the serial download tests and benchmark: the boot ROM simulator on a fresh
// pseudo-terminal (lab/imx_sdp), started with the options asked for and stopped by its process
// id; its control commands (memory, events, set); and loader images that carry an image vector
// table, which the ROM's jump checks. Header only, without GoogleTest, so that the benchmark
// uses the very same start.
#ifndef TESTS_APP_LOADERS_SDPLAB_H
#define TESTS_APP_LOADERS_SDPLAB_H

#include "LabTools.h"
#include "LoopbackPort.h"
#include "Process.h"
#include "TestSupport.h"
#include "UsbBench.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace sdplab {

using Bytes = std::vector<uint8_t>;

constexpr int kStartMs = 10000;
constexpr int kAnswerMs = 5000;

// The answer "ok HEX" of a memory command as bytes; empty for anything else.
inline Bytes hexBytes(const std::string& answer)
{
    Bytes bytes;
    if (answer.rfind("ok ", 0) != 0) return bytes;
    for (size_t at = 3; at + 1 < answer.size(); at += 2)
        bytes.push_back(uint8_t(std::stoul(answer.substr(at, 2), nullptr, 16)));
    return bytes;
}

// "0x20000400"-style text, as the simulator writes addresses in its events.
inline std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// size bytes (at least 44) to be loaded at address: an image vector table at the start (entry
// at address + 0x41, boot data after the table), then a pattern that differs per seed.
inline Bytes loaderImage(uint32_t address, size_t size, uint8_t seed = 1)
{
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 31 + seed + (i >> 8));
    auto put32 = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) image[at + b] = uint8_t(v >> (8 * b));
    };
    const uint8_t header[4] = {0xD1, 0x00, 0x20, 0x41}; // tag, length 32 (big-endian), version
    for (int b = 0; b < 4; ++b) image[b] = header[b];
    put32(4, address + 0x41);  // entry
    put32(8, 0);               // reserved
    put32(12, 0);              // no device configuration data
    put32(16, address + 0x20); // boot data
    put32(20, address);        // the table's own address
    put32(24, 0);              // no signature
    put32(28, 0);
    put32(32, address); // boot data: start, length, no plugin
    put32(36, uint32_t(size));
    put32(40, 0);
    return image;
}

// The simulator on a pseudo-terminal.
class SerialRom {
public:
    ~SerialRom() { stop(); }

    // Starts lab/imx_sdp/imx_sdp.py with these options (for example --no-pace, --fault
    // silent) and waits for its ready line. False when it does not start in time.
    bool start(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = testsupport::python3();
        argv.push_back(testsupport::sourceDir() + "/lab/imx_sdp/imx_sdp.py");
        argv.insert(argv.end(), options.begin(), options.end());
        m_process = testsupport::Process::start(argv);
        if (!m_process) return false;
        std::string line;
        while (m_process->readLine(line, kStartMs) && line != "ready") {
            if (line.rfind("pty ", 0) == 0) m_pty = line.substr(4);
            if (line.rfind("control 127.0.0.1:", 0) == 0)
                m_control = testsupport::connectLoopback(std::stoi(line.substr(18)));
        }
        return line == "ready" && !m_pty.empty() && m_control >= 0;
    }

    void stop()
    {
        if (m_control >= 0) ::close(m_control);
        m_control = -1;
        if (m_process) m_process->stop();
    }

    const std::string& pty() const { return m_pty; }
    std::string errors() const { return m_process ? m_process->err() : std::string(); }

    std::string command(const std::string& line)
    {
        return testsupport::controlCommand(m_control, line, kAnswerMs);
    }
    Bytes memory(uint32_t address, size_t length)
    {
        return hexBytes(command("memory " + hex32(address) + " " + std::to_string(length)));
    }
    std::string events() { return command("events"); }

private:
    std::unique_ptr<testsupport::Process> m_process;
    std::string m_pty;
    int m_control = -1;
};

} // namespace sdplab

#endif
