// Links over USB through the lab's USB bench against links over TCP to the very same
// virtual module, side by side: what the bench (umockdev and its usbdevfs answers) adds to
// a request/reply round trip and to one-way pooled throughput. The program restarts itself
// under umockdev's preload when it was not started so.
#include "PooledSend.h"
#include "UsbBench.h"
#include "VirtualModule.h"

#include "aLink.h"
#include "kxusb_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = testsupport::kModuleAddress;
constexpr int kRounds = 400;
constexpr uint32_t kPackets = 20000;
constexpr size_t kPacketSize = 30;
constexpr int kAwaitMs = 10000;

using Clock = std::chrono::steady_clock;

double sMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median round trip, in microseconds, of an echo request; 0 when one goes unanswered.
double sRoundTripUs(aLinkRef link)
{
    const uint8_t data[4] = {testsupport::kCmdEcho, 1, 2, 3};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof data, data);
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = Clock::now();
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitPacket(link, kAwaitMs);
        if (!reply) break;
        aPacket_Destroy(&reply);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    aPacket_Destroy(&request);
    return times.size() == size_t(kRounds) ? sMedian(times) : 0;
}

// Pooled one-way packets per second, closed by an echo that travels behind them.
double sThroughput(aLinkRef link)
{
    const auto t0 = Clock::now();
    bench::sendPooledSinkPackets(link, kAddress, kPacketSize, kPackets);
    const uint8_t echo[2] = {testsupport::kCmdEcho, 9};
    aPacket* closing = aPacket_CreateWithData(kAddress, sizeof echo, echo);
    aLink_PutPacket(link, closing);
    aPacket_Destroy(&closing);
    aPacket* reply = aLink_AwaitPacket(link, kAwaitMs * 6);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    aLink_EnablePooledPackets(link, false);
    if (!reply) return 0;
    aPacket_Destroy(&reply);
    return kPackets / seconds;
}

// Restarts this program under umockdev's preload, which must be there from the start.
void sEnsurePreload(char** argv)
{
    const char* preload = getenv("LD_PRELOAD");
    if (preload && strstr(preload, "libumockdev-preload")) return;
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("usb_link_bench: cannot restart under the preload");
    exit(1);
}

} // namespace

int main(int, char** argv)
{
    sEnsurePreload(argv);
    testsupport::UsbBench bench;
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", kSerial);
    if (!bench.start({"--module", serial}) || bench.devices().empty()) {
        fprintf(stderr, "cannot start the USB bench: %s\n", bench.errors().c_str());
        return 1;
    }
    bench.pointLibusbHere();
    const uint16_t port = uint16_t(bench.devices().front().modulePort);

    aLinkRef usb = aLink_CreateUSB(kSerial);
    aLinkRef tcp = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port);
    if (!usb || !tcp) {
        fprintf(stderr, "cannot open the links (usb %u, tcp %u)\n", usb, tcp);
        return 1;
    }
    // Alternate the two so that a change in the machine's load weighs on both alike.
    std::vector<double> usbTrip, tcpTrip;
    for (int block = 0; block < 3; ++block) {
        usbTrip.push_back(sRoundTripUs(usb));
        tcpTrip.push_back(sRoundTripUs(tcp));
    }
    const double usbRate = sThroughput(usb);
    const double tcpRate = sThroughput(tcp);
    aLink_Destroy(&usb);
    aLink_Destroy(&tcp);
    Kestrelon_libusb_exit();
    bench.stop();

    const double usbUs = sMedian(usbTrip), tcpUs = sMedian(tcpTrip);
    printf("usb_roundtrip_median: %.1f us (echo of a 6-byte packet through the bench)\n", usbUs);
    printf("tcp_roundtrip_median: %.1f us (the same module over TCP)\n", tcpUs);
    printf("usb_vs_tcp_roundtrip_ratio: %.1f x\n", tcpUs > 0 ? usbUs / tcpUs : 0);
    printf("usb_pooled_rate: %.0f packets/s (%.0f KB/s)\n", usbRate, usbRate * kPacketSize / 1000);
    printf("tcp_pooled_rate: %.0f packets/s (%.0f KB/s)\n", tcpRate, tcpRate * kPacketSize / 1000);
    printf("usb_vs_tcp_rate_ratio: %.3f x\n", tcpRate > 0 ? usbRate / tcpRate : 0);
    return (usbUs > 0 && tcpUs > 0 && usbRate > 0 && tcpRate > 0) ? 0 : 1;
}
