// Round trip of a 6-byte request and its reply through the link engine over TCP to the
// virtual module, against a raw ping-pong of the same bytes between two loopback sockets.
#include "BenchModule.h"

#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr int kWarmup = 200;
constexpr int kRounds = 5000;
constexpr uint8_t kRequest[6] = {0x04, 0x04, 0xF1, 0x01, 0x02, 0x03};

using Clock = std::chrono::steady_clock;

double sMedianUs(std::vector<double>& v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double sPercentileUs(std::vector<double>& v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(v.size() * p))];
}

bool sReadAll(int fd, uint8_t* buf, size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

bool sLinkRounds(std::vector<double>& samples, uint16_t port)
{
    aLinkRef link = aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), port);
    if (!link) return false;
    aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    bool ok = true;
    for (int i = 0; i < kWarmup + kRounds && ok; ++i) {
        const auto t0 = Clock::now();
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitPacket(link, 1000);
        const auto t1 = Clock::now();
        ok = reply && reply->dataSize == 4;
        aPacket_Destroy(&reply);
        if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    aPacket_Destroy(&request);
    aLink_Destroy(&link);
    return ok;
}

bool sRawRounds(std::vector<double>& samples)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const int server = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread echo([server] {
        uint8_t buf[sizeof kRequest];
        while (sReadAll(server, buf, sizeof buf) && write(server, buf, sizeof buf) == ssize_t(sizeof buf)) {
        }
    });
    bool ok = true;
    for (int i = 0; i < kWarmup + kRounds && ok; ++i) {
        uint8_t reply[sizeof kRequest];
        const auto t0 = Clock::now();
        ok = write(client, kRequest, sizeof kRequest) == ssize_t(sizeof kRequest) &&
             sReadAll(client, reply, sizeof reply);
        const auto t1 = Clock::now();
        if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    shutdown(client, SHUT_RDWR);
    close(client);
    echo.join();
    close(server);
    close(listener);
    return ok;
}

// The same exchange from a plain socket straight to the virtual module: shows what the
// module's side of the trip costs.
bool sModuleRawRounds(std::vector<double>& samples, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = true;
    for (int i = 0; i < kWarmup + kRounds && ok; ++i) {
        uint8_t reply[sizeof kRequest];
        const auto t0 = Clock::now();
        ok = write(fd, kRequest, sizeof kRequest) == ssize_t(sizeof kRequest) && sReadAll(fd, reply, sizeof reply);
        const auto t1 = Clock::now();
        if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    close(fd);
    return ok;
}

} // namespace

int main()
{
    BenchModule module;
    if (!module.start({"--quiet", "--no-pty"})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    std::vector<double> link, raw, moduleRaw;
    if (!sRawRounds(raw) || !sModuleRawRounds(moduleRaw, module.port) || !sLinkRounds(link, module.port)) {
        fprintf(stderr, "round trips failed\n");
        return 1;
    }
    const double linkMedian = sMedianUs(link), rawMedian = sMedianUs(raw);
    printf("link_roundtrip_median: %.1f us\n", linkMedian);
    printf("link_roundtrip_p99: %.1f us\n", sPercentileUs(link, 0.99));
    printf("raw_roundtrip_median: %.1f us\n", rawMedian);
    printf("raw_roundtrip_p99: %.1f us\n", sPercentileUs(raw, 0.99));
    printf("module_raw_roundtrip_median: %.1f us\n", sMedianUs(moduleRaw));
    printf("roundtrip_ratio: %.2f x (goal: at most 2)\n", linkMedian / rawMedian);
    return 0;
}
