/*
 * Starts the bench script as a child process and learns from its output, line by line up to
 * "ready", where the testbed and control port are and which devices exist. start() then opens one
 * TCP connection to the control port, and command() sends each request over it and waits for one
 * answer line. pendingIn() and address() are built on command() and read numbers out of its
 * answers. The testbed directory found at start is what pointLibusbHere() and programEnvironment()
 * pass on, so both need a successful start() first.
 */
#include "UsbBench.h"

#include "LabTools.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kStartMs = 20000;
constexpr int kAnswerMs = 5000;
constexpr int kNoUmockdevStatus = 3; // the bench's exit status when umockdev is missing

int sConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sParseDevice(const std::string& line, BenchDevice& device)
{
    std::istringstream in(line);
    std::string word, name;
    // The line is "device NAME" followed by pairs of key and value in any order; any other first
    // word makes the line not a device.
    if (!(in >> word >> name) || word != "device") return false;
    std::map<std::string, std::string> fields;
    std::string key, value;
    while (in >> key >> value) fields[key] = value;
    auto number = [&](const char* k) {
        const std::string& text = fields[k];
        // A missing key or "-" gives 0. Base 0 lets the prefix decide, so "0x10" gives 16 and "10"
        // gives 10.
        return text.empty() || text == "-" ? 0 : static_cast<int>(std::stol(text, nullptr, 0));
    };
    device.name = name;
    device.bus = number("bus");
    device.address = number("dev");
    device.vid = static_cast<uint16_t>(number("vid"));
    device.pid = static_cast<uint16_t>(number("pid"));
    device.maxPacketSize = number("mps");
    device.serial = fields["serial"];
    device.hidraw = fields["hidraw"];
    const std::string& module = fields["module"];
    if (module.rfind("127.0.0.1:", 0) == 0) device.modulePort = std::stoi(module.substr(10));
    return true;
}

} // namespace

std::string preloadMissing()
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::string(preload).find("libumockdev-preload") != std::string::npos) return "";
    return "this test program must run with LD_PRELOAD=libumockdev-preload.so.0 (ctest sets "
           "it; under AddressSanitizer also ASAN_OPTIONS=verify_asan_link_order=0)";
}

UsbBench::~UsbBench()
{
    stop();
}

bool UsbBench::start(const std::vector<std::string>& options)
{
    stop();
    std::vector<std::string> argv = testsupport::python3();
    argv.insert(argv.end(), {testsupport::sourceDir() + "/lab/usb_bench/usb_bench.py", "--vendor",
                             KX_USB_VENDOR_TEXT, "--virtual-module",
                             testsupport::buildDir() + "/lab/virtual_module"});
    argv.insert(argv.end(), options.begin(), options.end());
    m_devices.clear();
    m_lines.clear();
    m_process = testsupport::Process::start(argv);
    if (!m_process) return false;
    // One deadline covers the whole start: each read gets only the time that is left, so a bench
    // that keeps printing cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !m_process->readLine(line, static_cast<int>(left))) {
            // Reached on a timeout as well as when the output ends; only an exit with the status
            // reserved for a missing umockdev marks the bench unavailable.
            m_unavailable = m_process->wait(1000) == kNoUmockdevStatus;
            return false;
        }
        if (line == "ready") break;
        // Lines that match none of the forms below are still kept for lines().
        m_lines.push_back(line);
        BenchDevice device;
        if (line.rfind("umockdev-dir ", 0) == 0) {
            m_umockdevDir = line.substr(13);
        } else if (line.rfind("control 127.0.0.1:", 0) == 0) {
            m_controlPort = std::stoi(line.substr(18));
        } else if (sParseDevice(line, device)) {
            m_devices.push_back(device);
        }
    }
    m_control = sConnectLoopback(m_controlPort);
    return !m_umockdevDir.empty() && m_control >= 0;
}

int UsbBench::stop()
{
    if (m_control >= 0) ::close(m_control);
    m_control = -1;
    if (!m_process) return -1;
    // m_process is kept after the stop, so errors() can still return what the bench wrote.
    m_process->stop();
    return m_process->wait(0);
}

std::string controlCommand(int fd, const std::string& line, int timeoutMs)
{
    if (fd < 0) return "";
    const std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the test
    // program.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return "";
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
        char c;
        // Reads byte by byte so that nothing after the newline is taken from the socket, where a
        // later call would miss it.
        if (::recv(fd, &c, 1, 0) != 1) return "";
        if (c == '\n') return answer;
        answer += c;
    }
}

std::string UsbBench::command(const std::string& line)
{
    return controlCommand(m_control, line, kAnswerMs);
}

int UsbBench::pendingIn(const std::string& name)
{
    std::istringstream in(command("urbs " + name));
    std::string ok, word;
    int count = -1;
    in >> ok >> word >> count;
    // Without a leading "ok" the result is -1, which keeps a failed command apart from a count of
    // 0.
    return ok == "ok" ? count : -1;
}

int UsbBench::address(const std::string& name)
{
    BenchDevice device;
    const std::string answer = command("device " + name);
    if (answer.rfind("ok ", 0) != 0) return -1;
    // Puts the answer back into the form of a start-up line so that one parser serves both: "ok
    // bus 1 dev 5" for device X becomes "device X bus 1 dev 5", which yields 5.
    sParseDevice("device " + name + " " + answer.substr(3), device);
    return device.address;
}

ProcessOptions UsbBench::programEnvironment() const
{
    ProcessOptions options;
    options.env["LD_PRELOAD"] = "libumockdev-preload.so.0";
    options.env["UMOCKDEV_DIR"] = m_umockdevDir;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended after the caller's own options, with ':' as the separator, so those stay in force.
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return options;
}

void UsbBench::pointLibusbHere() const
{
    ::setenv("UMOCKDEV_DIR", m_umockdevDir.c_str(), 1);
}

} // namespace testsupport
