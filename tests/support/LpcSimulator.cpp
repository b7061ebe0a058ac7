/*
 * Runs the lab's Python simulator as a child process and learns its port from a line of its
 * output. The flash image passes through a file in m_dir, so flash() does not depend on the
 * process still running.
 */
#include "LpcSimulator.h"

#include "LabTools.h"

namespace {
constexpr int kStartMs = 15000;
constexpr int kLineMs = 10000;
constexpr const char* kPortPrefix = "pty: ";
} // namespace

const uint32_t LpcSimulator::SERIAL[4] = {0x0A0B0C0D, 0x11121314, 0x21222324, 0x31323334};

bool LpcSimulator::start(const std::vector<std::string>& options)
{
    // Ends an earlier run first, so start() can be called again; the flash file's path stays the
    // same.
    stop();
    std::vector<std::string> argv = testsupport::python3();
    argv.insert(argv.end(), {testsupport::sourceDir() + "/lab/lpc_isp/lpc_isp.py", "--flash-file",
                             m_dir.file("flash.bin")});
    argv.insert(argv.end(), options.begin(), options.end());
    m_process = testsupport::Process::start(argv);
    std::string line;
    if (!m_process || !m_process->waitForLine(kPortPrefix, line, kStartMs)) return false;
    // Keeps what follows the prefix: "pty: /dev/pts/3" gives "/dev/pts/3".
    m_port = line.substr(line.find(kPortPrefix) + std::string(kPortPrefix).size());
    return !m_port.empty();
}

void LpcSimulator::stop()
{
    if (m_process) m_process->stop();
    m_process.reset();
}

std::string LpcSimulator::flash() const
{
    return testsupport::readFile(m_dir.file("flash.bin"));
}

bool LpcSimulator::waitForLine(const std::string& text, std::string& line)
{
    return m_process && m_process->waitForLine(text, line, kLineMs);
}
