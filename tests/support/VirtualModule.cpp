#include "VirtualModule.h"

#include "TestSupport.h"

#include <algorithm>

namespace testsupport {

namespace {

constexpr int kStartMs = 5000;
const std::string kTcpLine = "listening tcp ";
const std::string kUdpLine = "listening udp ";
const std::string kPtyLine = "listening pty ";

bool sHas(const std::vector<std::string>& options, const char* option)
{
    return std::find(options.begin(), options.end(), option) != options.end();
}

uint32_t sBigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

bool parseModuleReport(const uint8_t* wire, size_t size, ModuleReport* report)
{
    if (!wire || size != kReportWireSize || wire[1] != kReportWireSize - 2 ||
        wire[2] != kCmdFault || wire[3] != kFaultReport)
        return false;
    report->received = sBigEndian32(wire + 4);
    report->heartbeatReplies = sBigEndian32(wire + 8);
    report->wrongHeartbeatReplies = sBigEndian32(wire + 12);
    report->droppedEchoes = sBigEndian32(wire + 16);
    return true;
}

bool VirtualModule::start(const std::vector<std::string>& options)
{
    stop();
    std::vector<std::string> argv = launcher;
    argv.push_back(buildDir() + "/lab/virtual_module");
    argv.insert(argv.end(), options.begin(), options.end());
    process = Process::start(argv);
    if (!process) return false;
    // The module prints the TCP line first (ADDR:PORT), then discovery's, then the
    // pseudo-terminal's.
    std::string line;
    if (!sHas(options, "--no-tcp")) {
        if (!process->waitForLine(kTcpLine, line, kStartMs)) return false;
        const std::string where = line.substr(line.find(kTcpLine) + kTcpLine.size());
        const size_t colon = where.rfind(':');
        if (colon == std::string::npos) return false;
        host = where.substr(0, colon);
        port = uint16_t(std::stoi(where.substr(colon + 1)));
    }
    if (sHas(options, "--discovery") && !process->waitForLine(kUdpLine, line, kStartMs))
        return false;
    if (!sHas(options, "--no-pty")) {
        if (!process->waitForLine(kPtyLine, line, kStartMs)) return false;
        ptyPath = line.substr(line.find(kPtyLine) + kPtyLine.size());
    }
    return true;
}

void VirtualModule::stop()
{
    if (process) process->stop();
}

} // namespace testsupport
