// The firmware update data path over TCP to the virtual module, sent with the engine's own
// UpdaterEntity after its loader was started, for each payload size named on the command
// line (bytes, or with K or M: `update_bench 64K 256K 1M 4M`; 256K without one), in blocks
// of 64 KiB:
//   raw_256:  DATA packets of 26 bytes, module block size 256;
//   uei_256, uei_4096: the byte-array set of option 10 with pooled packets, block sizes 256
//             and 4096; set against raw_256.
// Each path is set against its protocol bound, its request/reply exchanges times the median
// link round trip, and its time per byte at each size against that at the first size.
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
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using Veltrane::Kestrelon::Module;
using Veltrane::Kestrelon::NodaraConfig;

namespace {

constexpr uint8_t kAddress = testsupport::kModuleAddress;
constexpr uint32_t kBlockPayload = 64 * 1024;
constexpr uint32_t kFirstAddress = 0x08000000;
constexpr uint32_t kDataChunk = UpdaterEntity::DATA_CHUNK;

constexpr int kRepetitions = 5;    // timed transfers of each kind and size (after one warm-up)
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

// The firmware of payload bytes: each block its 4-byte big-endian address, then up to 64 KiB.
std::vector<Block> sFirmware(uint32_t payload)
{
    std::vector<Block> blocks;
    uint32_t x = 0x12345678;
    for (uint32_t done = 0; done < payload;) {
        const uint32_t address = kFirstAddress + done;
        const uint32_t size = std::min(kBlockPayload, payload - done);
        done += size;
        Block b = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                   uint8_t(address)};
        for (uint32_t i = 0; i < size; ++i) {
            x = x * 1664525u + 1013904223u;
            b.push_back(uint8_t(x >> 24));
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// Request/reply exchanges: per block one PREPARE; per piece of up to blockSize bytes one
// SUM, one WRITE and, on the raw path, its DATA packets, on the byte-array path one reply
// to the whole set (whose pooled chunks go without one).
uint64_t sExchanges(const std::vector<Block>& firmware, uint32_t blockSize, bool uei)
{
    uint64_t n = 0;
    for (const Block& b : firmware) {
        n += 1;
        for (uint32_t left = uint32_t(b.size() - 4); left > 0;) {
            const uint32_t piece = std::min(left, blockSize);
            n += (uei ? 1 : (piece + kDataChunk - 1) / kDataChunk) + 2;
            left -= piece;
        }
    }
    return n;
}

// A payload size: bytes, or KiB / MiB with a K or M after the number. 0 when not one.
uint32_t sParseSize(const char* text)
{
    char* end = nullptr;
    const unsigned long n = strtoul(text, &end, 10);
    unsigned long scale = 1;
    if (*end == 'K' || *end == 'k')
        scale = 1024, ++end;
    else if (*end == 'M' || *end == 'm')
        scale = 1024 * 1024, ++end;
    if (end == text || *end != '\0' || n == 0 || n > (64ul << 20) / scale) return 0;
    return uint32_t(n * scale);
}

// One virtual module with its Module connection and a started loader.
struct Target {
    const char* name;
    uint32_t serial;
    std::vector<std::string> options;
    bool uei;
    uint32_t blockSize;
    testsupport::VirtualModule vm = {};
    std::unique_ptr<Module> module = {};
    UpdaterEntity entity = {};
    std::vector<std::vector<double>> seconds = {}; // per payload size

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
    bool transfer(const std::vector<Block>& firmware, std::vector<double>* keep)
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
        if (keep) keep->push_back(sSince(t0));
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

int main(int argc, char** argv)
{
    std::vector<uint32_t> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(sParseSize(argv[i]));
        if (sizes.back() == 0) {
            fprintf(stderr, "usage: update_bench [SIZE[K|M]]... (default 256K)\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes.push_back(256 * 1024);
    std::vector<std::vector<Block>> firmware;
    for (uint32_t size : sizes) firmware.push_back(sFirmware(size));
    const std::vector<std::string> uei = {"--upgrade-uei", "--features", "0x80000000"};

    Target raw{"raw_256", 0x40F58001, {"--block-size", "256"}, false, 256};
    Target uei256{"uei_256", 0x40F58002, {"--block-size", "256"}, true, 256};
    Target uei4096{"uei_4096", 0x40F58003, {"--block-size", "4096"}, true, 4096};
    uei256.options.insert(uei256.options.end(), uei.begin(), uei.end());
    uei4096.options.insert(uei4096.options.end(), uei.begin(), uei.end());
    Target* targets[] = {&raw, &uei256, &uei4096};
    for (Target* t : targets) {
        if (!t->start()) return 1;
        t->seconds.resize(sizes.size());
    }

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
    for (Target* t : targets) ok = ok && t->transfer(firmware[0], nullptr);
    for (int rep = 0; rep < kRepetitions && ok; ++rep) {
        for (size_t k = 0; k < sizes.size() && ok; ++k) {
            for (Target* t : targets) ok = ok && t->transfer(firmware[k], &t->seconds[k]);
        }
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
    printf("link_roundtrip_median: %.1f us\n", linkRtt);
    printf("socket_roundtrip_median: %.1f us (blocking read)\n", socketRtt);
    printf("socket_spin_roundtrip_median: %.1f us (reads without waiting)\n", spinRtt);
    printf("link_roundtrip_ratio: %.2f x (link / blocking socket; goal: at most 1.3)\n",
           linkRtt / socketRtt);
    printf("link_spin_ratio: %.2f x (link / socket read without waiting)\n", linkRtt / spinRtt);
    // Time per byte is set against that at 256 KiB (or the first size without it).
    size_t reference = 0;
    for (size_t k = 0; k < sizes.size(); ++k)
        if (sizes[k] == 256 * 1024) reference = k;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const unsigned kib = sizes[k] / 1024;
        const double rawS = sMedian(raw.seconds[k]);
        printf("payload_%uKiB: %zu blocks\n", kib, firmware[k].size());
        for (Target* t : targets) {
            const double s = sMedian(t->seconds[k]);
            const uint64_t exchanges = sExchanges(firmware[k], t->blockSize, t->uei);
            const double bound = double(exchanges) * linkRtt / 1e6;
            printf("%s_%uKiB_time: %.1f ms\n", t->name, kib, s * 1e3);
            printf("%s_%uKiB_throughput: %.1f KiB/s\n", t->name, kib, sizes[k] / 1024.0 / s);
            printf("%s_%uKiB_exchanges: %llu\n", t->name, kib,
                   static_cast<unsigned long long>(exchanges));
            printf("%s_%uKiB_protocol_bound: %.1f ms (exchanges x link round trip)\n", t->name, kib,
                   bound * 1e3);
            printf("%s_%uKiB_bound_ratio: %.2f (bound / time%s)\n", t->name, kib, bound / s,
                   t->uei ? "" : "; goal: at least 0.8");
            if (k > reference) {
                const double perByte = s / sizes[k];
                const double firstPerByte = sMedian(t->seconds[reference]) / sizes[reference];
                printf("%s_%uKiB_linearity: %.2f (time per byte / that at %u KiB; goal: within "
                       "0.90-1.10)\n",
                       t->name, kib, perByte / firstPerByte, sizes[reference] / 1024);
            }
            if (t->uei)
                printf("%s_%uKiB_speedup: %.2f x (raw_256 / %s%s)\n", t->name, kib, rawS / s,
                       t->name, t->blockSize == 256 ? "; goal: at least 3" : "");
        }
    }
    return 0;
}
