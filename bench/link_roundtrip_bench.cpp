// Round trip of a 6-byte request and its 6-byte reply through the link engine over TCP to the
// virtual module, against raw ping-pongs of the same bytes over plain loopback sockets:
//   raw_inprocess:  an echo thread in this process (two threads, one process);
//   raw_twoprocess: an echo in a child process (the layout of the link and the module);
//   module_raw:     a plain socket straight to the virtual module (what the module costs).
// The four are measured in interleaved blocks, so a change in the machine's load during the
// run weighs on all of them alike.
#include "LoopbackPort.h"
#include "VirtualModule.h"

#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

constexpr int kWarmup = 200;
constexpr int kBlocks = 10;
constexpr int kRoundsPerBlock = 500;
constexpr uint8_t kRequest[6] = {
    testsupport::kModuleAddress, 0x04, testsupport::kCmdEcho, 0x01, 0x02, 0x03};

using Clock = std::chrono::steady_clock;
using Round = std::function<bool()>;

double sPercentileUs(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(v.size() * p))];
}

void sNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads one request or reply, blocking in read itself: a poll before each read would be
// measured too.
bool sReadMessage(int fd, uint8_t* buf)
{
    return testsupport::readExactly(fd, buf, sizeof kRequest, -1);
}

void sEcho(int fd)
{
    uint8_t buf[sizeof kRequest];
    while (sReadMessage(fd, buf) && write(fd, buf, sizeof buf) == ssize_t(sizeof buf)) {}
}

// A connected pair of loopback sockets through a listener on a free port.
bool sSocketPair(int* client, int* server)
{
    int port = 0;
    const int listener = testsupport::listenLoopback(1, &port);
    if (listener < 0) return false;
    *client = testsupport::connectLoopback(port);
    *server = *client < 0 ? -1 : accept(listener, nullptr, nullptr);
    close(listener);
    if (*server < 0) return false;
    sNoDelay(*server);
    return true;
}

bool sRawRound(int fd)
{
    uint8_t reply[sizeof kRequest];
    return write(fd, kRequest, sizeof kRequest) == ssize_t(sizeof kRequest) &&
           sReadMessage(fd, reply);
}

struct Series {
    const char* name;
    Round round;
    std::vector<double> samples;
};

bool sRun(Series& s, int rounds, bool keep)
{
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!s.round()) {
            fprintf(stderr, "%s: round trip failed\n", s.name);
            return false;
        }
        const auto t1 = Clock::now();
        if (keep) s.samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return true;
}

} // namespace

int main()
{
    // The two-process echo is forked first, while this process has no other threads.
    int twoClient = -1, twoServer = -1;
    if (!sSocketPair(&twoClient, &twoServer)) return 1;
    const pid_t echoPid = fork();
    if (echoPid < 0) return 1;
    if (echoPid == 0) {
        close(twoClient);
        sEcho(twoServer);
        _exit(0);
    }
    close(twoServer);

    testsupport::VirtualModule module;
    if (!module.start({"--quiet", "--no-pty"})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    int inClient = -1, inServer = -1;
    if (!sSocketPair(&inClient, &inServer)) return 1;
    std::thread echo([inServer] { sEcho(inServer); });

    const int moduleFd = testsupport::connectLoopback(module.port);
    if (moduleFd < 0) return 1;

    aLinkRef link = aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), module.port);
    aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    if (!link || !request) return 1;
    auto linkRound = [&] {
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitPacket(link, 1000);
        const bool ok = reply && reply->dataSize == 4;
        aPacket_Destroy(&reply);
        return ok;
    };

    std::vector<Series> series = {
        {"link", linkRound, {}},
        {"raw_inprocess", [&] { return sRawRound(inClient); }, {}},
        {"raw_twoprocess", [&] { return sRawRound(twoClient); }, {}},
        {"module_raw", [&] { return sRawRound(moduleFd); }, {}},
    };
    bool ok = true;
    for (Series& s : series) ok = ok && sRun(s, kWarmup, false);
    for (int b = 0; b < kBlocks && ok; ++b)
        for (Series& s : series) ok = ok && sRun(s, kRoundsPerBlock, true);

    aPacket_Destroy(&request);
    aLink_Destroy(&link);
    close(moduleFd);
    shutdown(inClient, SHUT_RDWR);
    close(inClient);
    echo.join();
    close(inServer);
    shutdown(twoClient, SHUT_RDWR);
    close(twoClient);
    kill(echoPid, SIGTERM);
    waitpid(echoPid, nullptr, 0);
    if (!ok) return 1;

    double median[4];
    for (size_t i = 0; i < series.size(); ++i) {
        median[i] = sPercentileUs(series[i].samples, 0.5);
        printf("%s_roundtrip_median: %.1f us\n", series[i].name, median[i]);
        printf("%s_roundtrip_p99: %.1f us\n", series[i].name,
               sPercentileUs(series[i].samples, 0.99));
    }
    printf("roundtrip_ratio: %.2f x (link / raw_inprocess; goal: at most 2)\n",
           median[0] / median[1]);
    printf("roundtrip_ratio_twoprocess: %.2f x (link / raw_twoprocess)\n", median[0] / median[2]);
    printf("roundtrip_ratio_module: %.2f x (link / module_raw)\n", median[0] / median[3]);
    return 0;
}
