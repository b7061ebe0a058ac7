// The firmware update data path over TCP to the virtual module, 256 KiB of payload in four
// blocks, sent with the engine's own UpdaterEntity after its loader was started:
//   raw_256:  DATA packets of 26 bytes, module block size 256; set against the protocol's
//             bound, its request/reply exchanges times the median link round trip;
//   uei_256, uei_4096: the byte-array set of option 10 with pooled packets, block sizes 256
//             and 4096; set against raw_256.
// Also the link's own round trip (an echo request through an engine link) against the same
// echo done over a plain socket to the same module, in alternating runs of 100 rounds.
// Transfers and round trips run in interleaved repetitions, so a change in the machine's
// load weighs on all of them alike. Figures are medians.
#include "VirtualModule.h"
#include "LocalLink.h"

#include "LoopbackPort.h"
#include "Module.h"
#include "EventReporter.h"
#include "UpdaterEntity.h"
#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Veltrane::Kestrelon::Module;
using Veltrane::Kestrelon::NodaraConfig;

namespace {

constexpr uint8_t kAddress = testsupport::kModuleAddress;
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kBlockPayload = 64 * 1024;
constexpr uint32_t kFirstAddress = 0x08000000;
constexpr uint32_t kDataChunk = UpdaterEntity::DATA_CHUNK;

constexpr int kRepetitions = 5;    // timed transfers of each kind (after one warm-up)
constexpr int kRoundWarmup = 200;  // untimed echo rounds of each kind
constexpr int kRoundsPerRep = 600; // timed echo rounds of each kind per repetition
constexpr int kRoundsPerRun = 100; // consecutive rounds of one kind

constexpr uint8_t kEcho[6] = {kAddress, 0x04, testsupport::kCmdEcho, 0x01, 0x02, 0x03};

using Clock = std::chrono::steady_clock;
using Block = std::vector<uint8_t>;

double sMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double sSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The firmware: each block its 4-byte big-endian address, then payload.
std::vector<Block> sFirmware()
{
    std::vector<Block> blocks;
    uint32_t x = 0x12345678;
    for (uint32_t k = 0; k < kBlocks; ++k) {
        const uint32_t address = kFirstAddress + k * kBlockPayload;
        Block b = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                   uint8_t(address)};
        for (uint32_t i = 0; i < kBlockPayload; ++i) {
            x = x * 1664525u + 1013904223u;
            b.push_back(uint8_t(x >> 24));
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// Request/reply exchanges of the raw path: per block one PREPARE; per piece of up to
// blockSize bytes its DATA packets, one SUM and one WRITE.
uint64_t sRawExchanges(const std::vector<Block>& firmware, uint32_t blockSize)
{
    uint64_t n = 0;
    for (const Block& b : firmware) {
        n += 1;
        for (uint32_t left = uint32_t(b.size() - 4); left > 0;) {
            const uint32_t piece = std::min(left, blockSize);
            n += (piece + kDataChunk - 1) / kDataChunk + 2;
            left -= piece;
        }
    }
    return n;
}

// One virtual module with its Module connection and a started loader.
struct Target {
    const char* name;
    uint32_t serial;
    std::vector<std::string> options;
    bool uei;
    testsupport::VirtualModule vm = {};
    std::unique_ptr<Module> module = {};
    UpdaterEntity entity = {};
    std::vector<double> seconds = {};

    bool start()
    {
        std::vector<std::string> all = {"--quiet", "--no-pty", "--serial", sHex(serial)};
        all.insert(all.end(), options.begin(), options.end());
        if (!vm.start(all)) return sFail("cannot start the virtual module");
        const linkSpec spec = testsupport::loopbackSpec(serial, kAddress, vm.port);
        module = std::make_unique<Module>(kAddress, false, 0);
        if (module->setConfig(testsupport::localConfig()) != aErrNone ||
            module->connectFromSpec(spec) != aErrNone)
            return sFail("cannot connect");
        entity.init(module.get(), 0, true, false);
        if (entity.LoaderInit() != aErrNone) return sFail("LoaderInit failed");
        if (entity.LoaderStart() != aErrNone) return sFail("LoaderStart failed");
        if (uei) {
            if (entity.CheckUEIDataSupport() != aErrNone || !entity.usesUEIData())
                return sFail("no UEI data support");
            if (entity.CheckPooledPacketsSupport() != aErrNone)
                return sFail("pooled packets not enabled");
        }
        return true;
    }

    // Sends the whole firmware; false on any failed exchange.
    bool transfer(const std::vector<Block>& firmware, bool keep)
    {
        // Events go nowhere: only the transfer is timed.
        NullEventSink sink;
        EventReporter events(sink, EventDevice{serial, {}});
        const auto t0 = Clock::now();
        for (const Block& b : firmware) {
            uint16_t blockSize = 0;
            if (entity.TransferPrepare(b.data(), uint32_t(b.size()), 0, blockSize) != aErrNone ||
                blockSize == 0)
                return sFail("TransferPrepare failed");
            if (entity.FirmwareTransfer(b.data(), uint32_t(b.size()), blockSize, events) !=
                aErrNone)
                return sFail("FirmwareTransfer failed");
        }
        if (keep) seconds.push_back(sSince(t0));
        return true;
    }

    bool sFail(const char* what) const
    {
        fprintf(stderr, "%s: %s\n", name, what);
        return false;
    }

    static std::string sHex(uint32_t v)
    {
        char text[16];
        snprintf(text, sizeof text, "%08X", v);
        return text;
    }
};

bool sEchoFilter(const aPacket* p, void*)
{
    return p->address == kAddress && p->dataSize == 4 && p->data[0] == testsupport::kCmdEcho;
}

// One echo through the engine link, the way an exchange of the entity awaits its reply.
bool sLinkRound(aLinkRef link, const aPacket* request)
{
    if (aLink_PutPacket(link, request) != aErrNone) return false;
    aPacket* reply = aLink_AwaitFirst(link, sEchoFilter, nullptr, 1000);
    const bool ok = reply != nullptr;
    aPacket_Destroy(&reply);
    return ok;
}

// The same echo as wire bytes over a plain socket, blocking in read itself.
bool sSocketRound(int fd)
{
    uint8_t reply[sizeof kEcho];
    return write(fd, kEcho, sizeof kEcho) == ssize_t(sizeof kEcho) &&
           testsupport::readExactly(fd, reply, sizeof reply, -1) &&
           reply[2] == testsupport::kCmdEcho;
}

// The same, watching the socket without sleeping (recv without waiting, in a loop): the
// transport's own cost, with no thread ever woken.
bool sSocketSpinRound(int fd)
{
    uint8_t reply[sizeof kEcho];
    if (write(fd, kEcho, sizeof kEcho) != ssize_t(sizeof kEcho)) return false;
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                   Clock::now() > deadline) {
            return false;
        }
    }
    return reply[2] == testsupport::kCmdEcho;
}

// Runs of link rounds alternating with runs of socket rounds (each run long enough for the
// threads to settle where the scheduler puts them for that kind); samples in microseconds
// when keep.
bool sRounds(aLinkRef link, const aPacket* request, int fd, int rounds, bool keep,
             std::vector<double>* linkUs, std::vector<double>* socketUs,
             std::vector<double>* spinUs)
{
    for (int done = 0; done < rounds; done += kRoundsPerRun) {
        for (int i = 0; i < kRoundsPerRun; ++i) {
            const auto t0 = Clock::now();
            if (!sLinkRound(link, request)) return false;
            if (keep) linkUs->push_back(sSince(t0) * 1e6);
        }
        for (int i = 0; i < kRoundsPerRun; ++i) {
            const auto t0 = Clock::now();
            if (!sSocketRound(fd)) return false;
            if (keep) socketUs->push_back(sSince(t0) * 1e6);
        }
        for (int i = 0; i < kRoundsPerRun; ++i) {
            const auto t0 = Clock::now();
            if (!sSocketSpinRound(fd)) return false;
            if (keep) spinUs->push_back(sSince(t0) * 1e6);
        }
    }
    return true;
}

} // namespace

int main()
{
    const std::vector<Block> firmware = sFirmware();
    const double payloadBytes = double(kBlocks) * kBlockPayload;
    const std::vector<std::string> uei = {"--upgrade-uei", "--features", "0x80000000"};

    Target raw{"raw_256", 0x40F58001, {"--block-size", "256"}, false};
    Target uei256{"uei_256", 0x40F58002, {"--block-size", "256"}, true};
    Target uei4096{"uei_4096", 0x40F58003, {"--block-size", "4096"}, true};
    uei256.options.insert(uei256.options.end(), uei.begin(), uei.end());
    uei4096.options.insert(uei4096.options.end(), uei.begin(), uei.end());
    Target* targets[] = {&raw, &uei256, &uei4096};
    for (Target* t : targets)
        if (!t->start()) return 1;

    // The echo link is the raw target's engine link (same serial number: it gains a use),
    // the socket a second session on the same module.
    aLinkRef link = aLink_CreateTCPIP(raw.serial, htonl(INADDR_LOOPBACK), raw.vm.port);
    aPacket* request = aPacket_CreateWithData(kEcho[0], kEcho[1], kEcho + 2);
    const int fd = testsupport::connectLoopback(raw.vm.port);
    if (!link || !request || fd < 0) {
        fprintf(stderr, "cannot open the echo link or socket\n");
        return 1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::vector<double> linkUs, socketUs, spinUs;
    bool ok = sRounds(link, request, fd, kRoundWarmup, false, &linkUs, &socketUs, &spinUs);
    for (Target* t : targets) ok = ok && t->transfer(firmware, false);
    for (int rep = 0; rep < kRepetitions && ok; ++rep) {
        for (Target* t : targets) ok = ok && t->transfer(firmware, true);
        ok = ok && sRounds(link, request, fd, kRoundsPerRep, true, &linkUs, &socketUs, &spinUs);
    }

    aPacket_Destroy(&request);
    aLink_Destroy(&link);
    close(fd);
    for (Target* t : targets) t->module->disconnect();
    if (!ok) {
        fprintf(stderr, "an exchange failed\n");
        return 1;
    }

    const double linkRtt = sMedian(linkUs), socketRtt = sMedian(socketUs),
                 spinRtt = sMedian(spinUs);
    const uint64_t exchanges = sRawExchanges(firmware, 256);
    const double rawS = sMedian(raw.seconds);
    const double bound = double(exchanges) * linkRtt / 1e6;
    printf("firmware_payload: %.0f KiB in %u blocks\n", payloadBytes / 1024, kBlocks);
    for (Target* t : targets) {
        const double s = sMedian(t->seconds);
        printf("%s_time: %.1f ms\n", t->name, s * 1e3);
        printf("%s_throughput: %.1f KiB/s\n", t->name, payloadBytes / 1024 / s);
    }
    printf("raw_256_exchanges: %llu\n", static_cast<unsigned long long>(exchanges));
    printf("raw_256_time_per_exchange: %.1f us\n", rawS * 1e6 / double(exchanges));
    printf("link_roundtrip_median: %.1f us\n", linkRtt);
    printf("socket_roundtrip_median: %.1f us (blocking read)\n", socketRtt);
    printf("socket_spin_roundtrip_median: %.1f us (reads without waiting)\n", spinRtt);
    printf("raw_256_protocol_bound: %.1f ms (exchanges x link round trip)\n", bound * 1e3);
    printf("raw_256_bound_ratio: %.2f (bound / time; goal: at least 0.8)\n", bound / rawS);
    printf("uei_256_speedup: %.2f x (raw_256 / uei_256; goal: at least 3)\n",
           rawS / sMedian(uei256.seconds));
    printf("uei_4096_speedup: %.2f x (raw_256 / uei_4096)\n", rawS / sMedian(uei4096.seconds));
    printf("link_roundtrip_ratio: %.2f x (link / blocking socket; goal: at most 1.3)\n",
           linkRtt / socketRtt);
    printf("link_spin_ratio: %.2f x (link / socket read without waiting)\n", linkRtt / spinRtt);
    return 0;
}
