// TCP/IP discovery against virtual modules in a private pair of network namespaces. The
// enumeration runs in this process (so under the sanitizers) on a thread that has joined the
// host side, so that its multicast never reaches the machine's own interfaces. Every
// enumeration that finds nothing more lasts the 2-second quiet time: the cases are grouped
// into few of them.
#include "NetnsLab.h"
#include "LabSkip.h"
#include "TestSupport.h"
#include "discover.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLineMs = 5000;
// Far above the quiet time after the last reply, far below the overall bound.
constexpr long long kEnumerationBoundMs = 8000;

long long sMs(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string sHex(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", unsigned(value));
    return text;
}

// Counts every module offered and keeps a copy.
bool sCollect(const linkSpec* spec, bool* success, void* ref)
{
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
    *success = true;
    return true;
}

// Interrupts one thread with a signal every few milliseconds, as a host program's timers or
// child processes would; the handler does nothing and asks for restarting.
class SignalStorm {
public:
    SignalStorm()
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &m_previous);
        m_thread = std::thread([this] { run(); });
    }
    ~SignalStorm()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_thread.join();
        sigaction(SIGUSR1, &m_previous, nullptr);
    }
    // The thread to interrupt calls aimAtMe, and release before it ends.
    void aimAtMe()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = pthread_self();
        m_aimed = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aimed = false;
    }
    int sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    void run()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop) return;
                if (m_aimed && pthread_kill(m_target, SIGUSR1) == 0) ++m_sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the storm's pace
        }
    }

    struct sigaction m_previous {};
    std::mutex m_mutex;
    pthread_t m_target{};
    bool m_aimed = false;
    bool m_stop = false;
    int m_sent = 0;
    std::thread m_thread;
};

// The virtual module keeps to loopback and the lab's addresses whatever it is asked: only
// the option parser's refusals are run here, in the machine's own namespace, and neither
// reaches a socket.
TEST(VirtualModuleOptions, RefuseAddressesOutsideLoopbackAndTheLab)
{
    struct Case {
        std::vector<std::string> options;
        const char* message;
    };
    const Case cases[] = {
        {{"--bind", "10.0.0.1"}, "--bind needs"},
        {{"--bind", "198.17.255.255"}, "--bind needs"},
        {{"--bind", "198.20.0.0"}, "--bind needs"},
        {{"--bind", "0.0.0.0"}, "--bind needs"},
        {{"--bind", "localhost"}, "--bind needs"},
        {{"--discovery-silent"}, "need --discovery"},
        {{"--discovery", "--discovery-short", "16"}, "number up to 15"},
        {{"--serial", "123456789"}, "hexadecimal"},
        // Inside the lab's range: accepted, but this namespace has no such address.
        {{"--no-pty", "--bind", "198.19.255.254"}, "virtual_module: listen"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {buildDir() + "/lab/virtual_module"};
        std::string trace;
        for (const std::string& option : c.options) {
            argv.push_back(option);
            trace += option + " ";
        }
        SCOPED_TRACE(trace);
        const RunResult result = run(argv, kLineMs);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << "refused before listening";
    }
}

class TcpipDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!NetnsLab::available(&why)) KX_LAB_SKIP() << why;
        lab.reset(new NetnsLab);
        ASSERT_TRUE(lab->ok()) << lab->error();
    }

    // A module on the lab side with this address, serial number and model, plus options.
    VirtualModule* start(uint8_t address, uint32_t serial, uint8_t model,
                         const std::vector<std::string>& more = {})
    {
        std::vector<std::string> options = {"--address", std::to_string(address),
                                            "--serial",  sHex(serial),
                                            "--model",   std::to_string(model)};
        options.insert(options.end(), more.begin(), more.end());
        VirtualModule* module = lab->startModule(options);
        if (!module) ADD_FAILURE() << lab->error();
        return module;
    }

    // Enumerates on the host side (interrupted by storm when given); false when the thread
    // could not join it.
    bool enumerate(aDiscoveryCallback callback, void* ref, uint32_t networkInterface,
                   uint8_t* count, Clock::duration* took, SignalStorm* storm = nullptr)
    {
        return lab->runOnHost([&] {
            if (storm) storm->aimAtMe();
            const Clock::time_point begin = Clock::now();
            *count = aDiscovery_EnumerateModules(TCPIP, callback, ref, networkInterface);
            *took = Clock::now() - begin;
            if (storm) storm->release();
        });
    }

    std::unique_ptr<NetnsLab> lab;
};

TEST_F(TcpipDiscovery, HostThreadSeesOnlyTheLabLink)
{
    uint32_t inside[aDISCOVERY_INTERFACE_MAX] = {};
    int insideCount = -1;
    ASSERT_TRUE(lab->runOnHost([&] {
        insideCount = aDiscovery_GetIPv4Interfaces(inside, aDISCOVERY_INTERFACE_MAX);
    })) << lab->error();
    ASSERT_EQ(insideCount, 1);
    EXPECT_EQ(inside[0], lab->hostAddress());

    uint32_t outside[aDISCOVERY_INTERFACE_MAX] = {};
    const int outsideCount = aDiscovery_GetIPv4Interfaces(outside, aDISCOVERY_INTERFACE_MAX);
    EXPECT_EQ(std::count(outside, outside + std::max(outsideCount, 0), lab->hostAddress()), 0)
        << "the test's own thread stays in the machine's namespace";
}

// One module per way of answering; the spec of each usable reply, once.
struct AnswerCase {
    const char* what;
    uint8_t address;
    uint32_t serial;
    uint8_t model;
    std::vector<std::string> faults;
    const char* line; // what the module prints on the request
    bool found;
    uint32_t modelFound;
};

TEST_F(TcpipDiscovery, ReportsEachUsableReplyWithItsSender)
{
    // clang-format off
    const AnswerCase cases[] = {
        {"full reply", 6, 0x11223344, 13, {}, "(16 bytes)", true, 13},
        {"late reply, within the quiet time", 8, 0xA1B2C3D4, 27,
         {"--discovery-delay-ms", "600"}, "(16 bytes)", true, 27},
        {"12 bytes: no model", 10, 0x0C0C0C0C, 20,
         {"--discovery-short", "12"}, "(12 bytes)", true, 0xFF},
        {"6 bytes: ignored", 12, 0x0D0D0D0D, 20,
         {"--discovery-short", "6"}, "(6 bytes)", false, 0},
        {"silent", 14, 0x0E0E0E0E, 20,
         {"--discovery-silent"}, "ignored", false, 0},
    };
    // clang-format on
    std::vector<VirtualModule*> modules;
    for (const AnswerCase& c : cases) {
        modules.push_back(start(c.address, c.serial, c.model, c.faults));
        ASSERT_NE(modules.back(), nullptr) << c.what;
    }

    // Signals keep interrupting the wait for replies: they must not end it.
    SignalStorm storm;
    std::vector<linkSpec> found;
    uint8_t count = 0;
    Clock::duration took{};
    ASSERT_TRUE(enumerate(sCollect, &found, 0, &count, &took, &storm)) << lab->error();
    EXPECT_GT(storm.sent(), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(found.size(), 3u);
    EXPECT_GE(sMs(took), aDISCOVERY_TCPIP_QUIET_MS);
    EXPECT_LT(sMs(took), kEnumerationBoundMs);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const AnswerCase& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string line;
        EXPECT_TRUE(modules[i]->process->waitForLine(c.line, line, kLineMs))
            << "the request reached the module";
        const auto spec = std::find_if(found.begin(), found.end(),
                                       [&](const linkSpec& s) { return s.serial_num == c.serial; });
        if (!c.found) {
            EXPECT_EQ(spec, found.end());
            continue;
        }
        ASSERT_NE(spec, found.end());
        EXPECT_EQ(spec->type, uint32_t(TCPIP));
        EXPECT_EQ(spec->ip_address, lab->labAddress());
        EXPECT_EQ(spec->ip_port, modules[i]->port);
        EXPECT_EQ(spec->module, c.address);
        EXPECT_EQ(spec->router, c.address);
        EXPECT_EQ(spec->router_serial_num, c.serial);
        EXPECT_EQ(spec->model, c.modelFound);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&*spec);
        EXPECT_TRUE(std::all_of(bytes + 32, bytes + sizeof(linkSpec), [](uint8_t b) {
            return b == 0;
        })) << "no stray bytes after the port";
    }
}

struct StopAtFirst {
    bool counts;
    int calls = 0;
    static bool callback(const linkSpec*, bool* success, void* ref)
    {
        StopAtFirst* self = static_cast<StopAtFirst*>(ref);
        ++self->calls;
        *success = self->counts;
        return false;
    }
};

TEST_F(TcpipDiscovery, CallbackStoppingOnTheFirstModuleEndsAtOnce)
{
    ASSERT_NE(start(6, 0x11223344, 13), nullptr);
    ASSERT_NE(start(8, 0x55667788, 27), nullptr);
    for (bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "counted" : "not counted");
        StopAtFirst stop{counts};
        uint8_t count = 0;
        Clock::duration took{};
        ASSERT_TRUE(enumerate(StopAtFirst::callback, &stop, lab->hostAddress(), &count, &took))
            << lab->error();
        EXPECT_EQ(stop.calls, 1);
        EXPECT_EQ(count, counts ? 1 : 0);
        EXPECT_LT(sMs(took), aDISCOVERY_TCPIP_QUIET_MS)
            << "did not wait for the network to go quiet";
    }
}

TEST_F(TcpipDiscovery, FindersAndTheInterfaceToUse)
{
    // The module with serial number 0 answers first; the other one later.
    VirtualModule* unnamed = start(6, 0, 13);
    ASSERT_NE(unnamed, nullptr);
    constexpr uint32_t kSerial = 0x40F5849A;
    VirtualModule* named = start(8, kSerial, 27, {"--discovery-delay-ms", "400"});
    ASSERT_NE(named, nullptr);

    struct Outcome {
        linkSpec* spec = nullptr;
        ~Outcome() { aLinkSpec_Destroy(&spec); }
    };

    Outcome first;
    ASSERT_TRUE(lab->runOnHost([&] { first.spec = aDiscovery_FindFirstModule(TCPIP, 0); }))
        << lab->error();
    std::string line;
    EXPECT_TRUE(unnamed->process->waitForLine("discovery reply", line, kLineMs));
    ASSERT_NE(first.spec, nullptr);
    EXPECT_EQ(first.spec->serial_num, kSerial) << "the module without serial number is skipped";
    EXPECT_EQ(first.spec->ip_port, named->port);

    struct InterfaceCase {
        const char* what;
        uint32_t networkInterface;
        bool finds;
    };
    const InterfaceCase cases[] = {
        {"the host side's own address", lab->hostAddress(), true},
        {"none (0)", 0, true},
        {"loopback, meaning none", htonl(INADDR_LOOPBACK), true},
        {"an address the host side does not have", lab->labAddress(), false},
    };
    for (const InterfaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome byNumber;
        ASSERT_TRUE(lab->runOnHost([&] {
            byNumber.spec = aDiscovery_FindModule(TCPIP, kSerial, c.networkInterface);
        })) << lab->error();
        ASSERT_EQ(byNumber.spec != nullptr, c.finds);
        if (!c.finds) continue;
        EXPECT_EQ(byNumber.spec->serial_num, kSerial);
        EXPECT_EQ(byNumber.spec->module, 8u);
        EXPECT_EQ(byNumber.spec->ip_address, lab->labAddress());
    }

    Outcome nobody;
    ASSERT_TRUE(lab->runOnHost([&] { nobody.spec = aDiscovery_FindModule(TCPIP, 0x0BADF00D, 0); }))
        << lab->error();
    EXPECT_EQ(nobody.spec, nullptr);
}

} // namespace
