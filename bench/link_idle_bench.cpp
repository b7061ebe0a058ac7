// CPU time of the whole process over ten seconds with one open TCP link and one open serial
// link to the virtual module and no traffic, against the same ten seconds with no links.
#include "VirtualModule.h"

#include "aLink.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kSeconds = 10;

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

} // namespace

int main()
{
    testsupport::VirtualModule module;
    if (!module.start({"--quiet"})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    const double baseline = sMeasure();
    aLinkRef tcp = aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), module.port);
    aLinkRef serial = aLink_CreateSerial(1, module.ptyPath.c_str(), 115200);
    if (!tcp || !serial) {
        fprintf(stderr, "cannot open the links\n");
        return 1;
    }
    const double idle = sMeasure();
    aLink_Destroy(&tcp);
    aLink_Destroy(&serial);
    printf("idle_links_cpu: %.3f %% of one core (goal: under 1)\n", idle);
    printf("no_links_cpu: %.3f %% of one core\n", baseline);
    printf("idle_links_cpu_added: %.3f %% of one core\n", idle - baseline);
    return 0;
}
