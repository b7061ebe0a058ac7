// What links cost while nothing happens, and what a connection costs to open and close.
// - CPU time of the whole process over ten seconds: with no links (the baseline); with one
//   Link subscribed to a stream of the virtual module (which sends no samples in that time)
//   with its packet log on; and with one open TCP and one open serial engine link.
// - The connect-and-disconnect cycle against the virtual module: an engine link over TCP
//   and one over its serial port made and destroyed, and a Module connected from its TCP
//   spec and disconnected (median of many cycles).
#include "LocalLink.h"
#include "TestSupport.h"
#include "VirtualModule.h"

#include "Link.h"
#include "Module.h"
#include "aLink.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Veltrane::Kestrelon::Module;

constexpr int kSeconds = 10;
constexpr int kCycles = 200;
constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kAnyOption = 0xFF;
constexpr uint32_t kSerial = 0x40F5849A;

double sCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Percent of one core the process used while sleeping for the measuring period.
double sMeasure()
{
    const double cpu0 = sCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 100.0 * (sCpuSeconds() - cpu0) / wall;
}

// Median milliseconds of cycle() over kCycles runs; false from cycle ends the run (-1).
double sMedianMs(const std::function<bool()>& cycle)
{
    std::vector<double> ms;
    for (int i = 0; i < kCycles; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!cycle()) return -1;
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main()
{
    testsupport::VirtualModule module;
    // Samples every hour: the subscription stays quiet while it is measured.
    if (!module.start({"--quiet", "--stream-ms", "3600000"})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    const linkSpec spec = testsupport::loopbackSpec(kSerial, 0, module.port);
    const double baseline = sMeasure();

    double subscribed = -1;
    {
        testsupport::TempDir dir;
        Module device(2);
        device.setConfig(testsupport::localConfig());
        if (device.connectFromSpec(spec) != aErrNone) {
            fprintf(stderr, "cannot connect the Link\n");
            return 1;
        }
        Veltrane::Kestrelon::Link& link = *device.getLink();
        if (link.registerStreamCallback(
                device.getModuleAddress(), kCmdSystem, kAnyOption, 0, true,
                [](const aPacket*, void*) -> uint8_t { return 0; }, nullptr) != aErrNone ||
            link.enablePacketLog(dir.file("packets.log").c_str()) != aErrNone) {
            fprintf(stderr, "cannot subscribe or start the packet log\n");
            return 1;
        }
        subscribed = sMeasure();
        link.disablePacketLog();
        device.disconnect();
    }

    aLinkRef tcp = aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), module.port);
    aLinkRef serial = aLink_CreateSerial(1, module.ptyPath.c_str(), 115200);
    if (!tcp || !serial) {
        fprintf(stderr, "cannot open the links\n");
        return 1;
    }
    const double idle = sMeasure();
    aLink_Destroy(&tcp);
    aLink_Destroy(&serial);

    const double engineCycle = sMedianMs([&] {
        aLinkRef link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), module.port);
        return link != 0 && aLink_Destroy(&link) == aErrNone;
    });
    const double serialCycle = sMedianMs([&] {
        aLinkRef link = aLink_CreateSerial(2, module.ptyPath.c_str(), 115200);
        return link != 0 && aLink_Destroy(&link) == aErrNone;
    });
    const double moduleCycle = sMedianMs([&] {
        Module device(2);
        device.setConfig(testsupport::localConfig());
        return device.connectFromSpec(spec) == aErrNone && device.disconnect() == aErrNone;
    });

    printf("no_links_cpu: %.3f %% of one core\n", baseline);
    printf("idle_subscribed_link_cpu: %.3f %% of one core (goal: under 0.1)\n", subscribed);
    printf("idle_subscribed_link_cpu_added: %.3f %% of one core\n", subscribed - baseline);
    printf("idle_links_cpu: %.3f %% of one core (goal: under 1)\n", idle);
    printf("idle_links_cpu_added: %.3f %% of one core\n", idle - baseline);
    printf("connect_disconnect_engine_link: %.3f ms (median of %d, goal: under 5)\n", engineCycle,
           kCycles);
    printf("connect_disconnect_serial_link: %.3f ms (median of %d, goal: under 5)\n", serialCycle,
           kCycles);
    printf("connect_disconnect_module: %.3f ms (median of %d, goal: under 5)\n", moduleCycle,
           kCycles);
    return 0;
}
