#include "NetnsLab.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kScriptMs = 20000; // making or removing namespaces on a loaded machine
constexpr unsigned kIndexCount = 256;

std::atomic<unsigned> sCounter{0};

std::string sLabScript()
{
    return sourceDir() + "/lab/netns_lab.sh";
}

std::string sAddressText(unsigned index, unsigned host)
{
    return "198.18." + std::to_string(index) + "." + std::to_string(host);
}

uint32_t sAddress(unsigned index, unsigned host)
{
    in_addr a{};
    inet_pton(AF_INET, sAddressText(index, host).c_str(), &a);
    return a.s_addr;
}

} // namespace

bool NetnsLab::available(std::string* why)
{
    static std::once_flag once;
    static bool can = false;
    std::call_once(once, [] {
        can = run({"/bin/bash", sLabScript(), "check"}, kScriptMs).status == 0;
    });
    if (!can && why)
        *why = "network namespaces cannot be made here (they need root and iproute2's ip); "
               "the network discovery tests run only inside them";
    return can;
}

NetnsLab::NetnsLab()
{
    // Each pair is a network of its own, so equal indexes would not clash; taking it from the
    // process id still tells concurrent test programs' addresses apart in captures and logs.
    const unsigned serial = sCounter++;
    m_index = (unsigned(getpid()) + serial) % kIndexCount;
    m_name = "kxd" + std::to_string(getpid()) + "n" + std::to_string(serial);
    const RunResult made =
        run({"/bin/bash", sLabScript(), "create", m_name, std::to_string(m_index)}, kScriptMs);
    m_ok = made.status == 0;
    if (!m_ok) m_error = "cannot make namespaces " + m_name + ": " + made.err;
}

NetnsLab::~NetnsLab()
{
    for (auto& module : m_modules) module->stop();
    m_modules.clear();
    if (m_ok) run({"/bin/bash", sLabScript(), "destroy", m_name}, kScriptMs);
}

uint32_t NetnsLab::hostAddress() const
{
    return sAddress(m_index, 1);
}
uint32_t NetnsLab::labAddress() const
{
    return sAddress(m_index, 2);
}
std::string NetnsLab::hostAddressText() const
{
    return sAddressText(m_index, 1);
}
std::string NetnsLab::labAddressText() const
{
    return sAddressText(m_index, 2);
}

VirtualModule* NetnsLab::startModule(const std::vector<std::string>& options)
{
    if (!m_ok) return nullptr;
    std::unique_ptr<VirtualModule> module(new VirtualModule);
    // The runner executes the module in place, so the process id is the module's.
    module->launcher = {"/bin/bash", sLabScript(), "exec", m_name, "lab"};
    std::vector<std::string> all = {"--bind", labAddressText(), "--discovery", "--no-pty"};
    all.insert(all.end(), options.begin(), options.end());
    if (!module->start(all)) {
        m_error = "virtual module did not start in " + m_name +
                  "-lab: " + (module->process ? module->process->err() : std::string("no process"));
        return nullptr;
    }
    m_modules.push_back(std::move(module));
    return m_modules.back().get();
}

bool NetnsLab::runOnHost(const std::function<void()>& fn)
{
    return runOn("host", fn);
}

bool NetnsLab::runOnLab(const std::function<void()>& fn)
{
    return runOn("lab", fn);
}

bool NetnsLab::runOn(const std::string& side, const std::function<void()>& fn)
{
    if (!m_ok) return false;
    const std::string path = "/var/run/netns/" + m_name + "-" + side;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat target {};
    if (fd < 0 || fstat(fd, &target) != 0) {
        m_error = "cannot open " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool joined = false;
    std::string failure;
    std::thread worker([&] {
        // Run fn only when this thread is in that side beyond doubt: were it still in the
        // machine's own namespace, fn's traffic would reach the machine's interfaces.
        struct stat self {};
        if (setns(fd, CLONE_NEWNET) != 0)
            failure = std::string("setns: ") + std::strerror(errno);
        else if (stat("/proc/thread-self/ns/net", &self) != 0 || self.st_ino != target.st_ino ||
                 self.st_dev != target.st_dev)
            failure = "the thread is not in " + m_name + "-" + side + " after setns";
        else
            joined = true;
        if (joined) fn();
    });
    worker.join();
    ::close(fd);
    if (!joined) m_error = failure;
    return joined;
}

} // namespace testsupport
