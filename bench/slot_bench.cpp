// Store-slot throughput over TCP to the virtual module, against the raw link bound measured
// in the same run:
//   slot_write: Link::loadStoreSlot of 16 KiB (open, 656 chunks of up to 25 bytes, close);
//   slot_read:  Link::unloadStoreSlot of the same 16 KiB (size, open, 656 reads, close);
//   link_echo:  as many request/reply exchanges as the write makes, each an echo packet
//               carrying 25 bytes, put and awaited on the same engine link;
//   socket_echo: the same echo exchanges over a plain socket to the module (no engine).
// The series run in interleaved repetitions, so a change in the machine's load weighs on all
// of them alike; figures are medians, in payload bytes per second.
#include "LocalLink.h"
#include "LoopbackPort.h"
#include "VirtualModule.h"

#include "Module.h"
#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace Veltrane::Kestrelon;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = testsupport::kModuleAddress;
constexpr size_t kSlotBytes = 16 * 1024;
constexpr size_t kChunk = 25; // slot payload per packet
constexpr size_t kChunks = (kSlotBytes + kChunk - 1) / kChunk;
constexpr size_t kExchanges = kChunks + 2; // the write's open and close around its chunks
constexpr uint8_t kStore = 0;
constexpr uint8_t kSlot = 3;
constexpr int kWarmup = 2;
constexpr int kRepetitions = 15;

using Clock = std::chrono::steady_clock;

struct Series {
    const char* name;
    std::function<bool()> run;
    std::vector<double> seconds = {};
};

double sMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The echo request: 0xF1 and 25 payload bytes, padded to the 28 data bytes of a full slot
// request (command, operation, handle, 25 bytes).
std::vector<uint8_t> sEchoData()
{
    std::vector<uint8_t> data = {testsupport::kCmdEcho, 0, 0};
    for (size_t i = 0; i < kChunk; ++i) data.push_back(uint8_t(i));
    return data;
}

bool sEchoFilter(const aPacket* p, void*)
{
    return p->address == kAddress && p->dataSize > 0 && p->data[0] == testsupport::kCmdEcho;
}

bool sLinkEchoes(aLinkRef link, const aPacket* request)
{
    for (size_t i = 0; i < kExchanges; ++i) {
        if (aLink_PutPacket(link, request) != aErrNone) return false;
        aPacket* reply = aLink_AwaitFirst(link, sEchoFilter, nullptr, 1000);
        const bool ok = reply != nullptr;
        aPacket_Destroy(&reply);
        if (!ok) return false;
    }
    return true;
}

bool sSocketEchoes(int fd, const std::vector<uint8_t>& wire)
{
    std::vector<uint8_t> reply(wire.size());
    for (size_t i = 0; i < kExchanges; ++i) {
        if (write(fd, wire.data(), wire.size()) != ssize_t(wire.size())) return false;
        if (!testsupport::readExactly(fd, reply.data(), reply.size(), 1000)) return false;
    }
    return true;
}

bool sTime(Series& s, bool keep)
{
    const auto t0 = Clock::now();
    if (!s.run()) {
        fprintf(stderr, "%s: transfer failed\n", s.name);
        return false;
    }
    if (keep) s.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    return true;
}

} // namespace

int main()
{
    testsupport::VirtualModule vm;
    if (!vm.start({"--quiet", "--no-pty", "--slot-capacity", std::to_string(kSlotBytes)})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    Module module(kAddress, false, 0);
    if (module.setConfig(testsupport::localConfig()) != aErrNone ||
        module.connectFromSpec(testsupport::loopbackSpec(kSerial, 0, vm.port)) != aErrNone) {
        fprintf(stderr, "cannot connect to the virtual module\n");
        return 1;
    }
    Link& link = *module.getLink();
    // The same serial number names the Module's engine link: the echo series shares it.
    aLinkRef raw = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), vm.port);
    const std::vector<uint8_t> echo = sEchoData();
    aPacket* request = aPacket_CreateWithData(kAddress, uint8_t(echo.size()), echo.data());
    const int fd = testsupport::connectLoopback(vm.port);
    if (!raw || !request || fd < 0) return 1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> echoWire = {kAddress, uint8_t(echo.size())};
    echoWire.insert(echoWire.end(), echo.begin(), echo.end());

    std::vector<uint8_t> data(kSlotBytes), back(kSlotBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 8));
    std::vector<Series> series = {
        {"slot_write",
         [&] {
             return link.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size()) ==
                    aErrNone;
         }},
        {"slot_read",
         [&] {
             size_t n = 0;
             return link.unloadStoreSlot(kAddress, kStore, kSlot, back.data(), back.size(), &n) ==
                        aErrNone &&
                    n == data.size() && back == data;
         }},
        {"link_echo", [&] { return sLinkEchoes(raw, request); }},
        {"socket_echo", [&] { return sSocketEchoes(fd, echoWire); }},
    };
    bool ok = true;
    for (int r = 0; r < kWarmup + kRepetitions && ok; ++r)
        for (Series& s : series) ok = ok && sTime(s, r >= kWarmup);

    close(fd);
    aPacket_Destroy(&request);
    aLink_Destroy(&raw);
    module.disconnect();
    if (!ok) return 1;

    double rate[4];
    for (size_t i = 0; i < series.size(); ++i) {
        const double seconds = sMedian(series[i].seconds);
        rate[i] = kSlotBytes / seconds;
        printf("%s_throughput: %.0f bytes/s (median %.2f ms per 16 KiB, %zu exchanges)\n",
               series[i].name, rate[i], seconds * 1000, i == 1 ? kExchanges + 1 : kExchanges);
    }
    printf("slot_write_ratio: %.2f x (slot_write / link_echo)\n", rate[0] / rate[2]);
    printf("slot_read_ratio: %.2f x (slot_read / link_echo)\n", rate[1] / rate[2]);
    printf("link_echo_ratio: %.2f x (link_echo / socket_echo)\n", rate[2] / rate[3]);
    return 0;
}
