// The object layer's cost over TCP to the virtual module, each figure against the same
// exchange done raw on the same engine link in the same run:
//   uei_get:   a 32-bit UEI get (the serial number) through Module and SystemClass, against
//              putting the same request packet and awaiting its reply with the link engine;
//   bytes_set: a 4 KiB byte-array set (the lab's scratch entity) through EntityClass with
//              pooling on, against putting the same 171 chunks and awaiting the
//              acknowledgement.
// The object and raw series run in interleaved blocks, so a change in the machine's load
// weighs on both alike. Figures are medians.
#include "VirtualModule.h"
#include "LocalLink.h"

#include "Entity.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

using namespace Veltrane::Kestrelon;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = testsupport::kModuleAddress;
constexpr uint8_t kSerialOption = 9;
constexpr uint8_t kScratchCommand = 0xF2; // the lab's scratch entity
constexpr uint8_t kScratchBytes = 4;      // its byte-array option (up to 4096 bytes)
constexpr size_t kSetSize = 4096;

constexpr int kGetWarmup = 200;
constexpr int kGetBlocks = 10;
constexpr int kGetsPerBlock = 500;
constexpr int kSetWarmup = 5;
constexpr int kSetBlocks = 10;
constexpr int kSetsPerBlock = 20;

using Clock = std::chrono::steady_clock;

struct Series {
    const char* name;
    std::function<bool()> round;
    std::vector<double> samples = {}; // microseconds
};

double sMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool sRun(Series& s, int rounds, bool keep)
{
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!s.round()) {
            fprintf(stderr, "%s: exchange failed\n", s.name);
            return false;
        }
        if (keep)
            s.samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return true;
}

// Interleaved blocks of the object and the raw series after a warm-up of each.
bool sCompare(Series& object, Series& raw, int warmup, int blocks, int perBlock)
{
    if (!sRun(object, warmup, false) || !sRun(raw, warmup, false)) return false;
    for (int b = 0; b < blocks; ++b)
        if (!sRun(object, perBlock, true) || !sRun(raw, perBlock, true)) return false;
    return true;
}

struct Match {
    uint8_t command;
    uint8_t option;
};

// The reply (or acknowledgement) of a request: same command and option byte.
bool sReplyFilter(const aPacket* p, void* reference)
{
    const Match* m = static_cast<const Match*>(reference);
    return p->address == kAddress && p->dataSize >= 3 && p->data[0] == m->command &&
           p->data[1] == m->option;
}

bool sRawExchange(aLinkRef link, const std::vector<aPacket*>& request, Match match)
{
    for (aPacket* p : request)
        if (aLink_PutPacket(link, p) != aErrNone) return false;
    aPacket* reply = aLink_AwaitFirst(link, sReplyFilter, &match, 4000);
    const bool ok = reply != nullptr;
    aPacket_Destroy(&reply);
    return ok;
}

} // namespace

int main()
{
    testsupport::VirtualModule vm;
    if (!vm.start({"--quiet", "--no-pty"})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    const linkSpec spec = testsupport::loopbackSpec(kSerial, 0, vm.port);
    Module module(kAddress, false, 0);
    if (module.setConfig(testsupport::localConfig()) != aErrNone ||
        module.connectFromSpec(spec) != aErrNone) {
        fprintf(stderr, "cannot connect to the virtual module\n");
        return 1;
    }
    // The same serial number names the Module's engine link: the raw series share it.
    aLinkRef link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), vm.port);
    if (!link) return 1;

    SystemClass system;
    system.init(&module, 0);
    EntityClass scratch;
    scratch.init(&module, kScratchCommand, 0);

    // The get: 3, 0x49, 0x20 answered by 3, 9, 0, serial (4 bytes).
    uei get{};
    get.module = kAddress;
    get.command = cmdSYSTEM;
    get.option = ueiOPTION_GET | kSerialOption;
    get.specifier = ueiSPECIFIER_REQUEST;
    get.type = ueiTypeNone;
    std::vector<aPacket*> getRequest = {ueiCreateRequest(get, false, 0)};
    Series objectGet = {"uei_get_object", [&] {
                            uint32_t serial = 0;
                            return system.getSerialNumber(&serial) == aErrNone && serial == kSerial;
                        }};
    Series rawGet = {"uei_get_raw", [&] {
                         return sRawExchange(link, getRequest, {cmdSYSTEM, kSerialOption});
                     }};

    // The set: 171 chunks of the same 4 KiB, acknowledged once.
    std::vector<uint8_t> data(kSetSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    uei set{};
    set.module = kAddress;
    set.command = kScratchCommand;
    set.option = ueiOPTION_SET | kScratchBytes;
    set.specifier = ueiSPECIFIER_REQUEST;
    set.type = ueiTypeBytes;
    set.bytesVal.buffer = data.data();
    set.bytesVal.length = data.size();
    std::vector<aPacket*> chunks;
    for (size_t n = 0; n < ueiChunkCount(data.size()); ++n)
        chunks.push_back(ueiCreateChunk(set, n));
    const uint8_t ack = ueiOPTION_ACK | kScratchBytes;
    Series objectSet = {"bytes_set_object", [&] {
                            return scratch.setUEIBytes(kScratchBytes, data.data(), data.size()) ==
                                   aErrNone;
                        }};
    Series rawSet = {"bytes_set_raw", [&] {
                         return sRawExchange(link, chunks, {kScratchCommand, ack});
                     }};

    bool ok = sCompare(objectGet, rawGet, kGetWarmup, kGetBlocks, kGetsPerBlock);
    ok = ok && module.getLink()->enablePooledPackets(true) == aErrNone;
    ok = ok && sCompare(objectSet, rawSet, kSetWarmup, kSetBlocks, kSetsPerBlock);

    for (aPacket* p : getRequest) aPacket_Destroy(&p);
    for (aPacket* p : chunks) aPacket_Destroy(&p);
    aLink_Destroy(&link);
    module.disconnect();
    if (!ok) return 1;

    const double objectUs = sMedian(objectGet.samples), rawUs = sMedian(rawGet.samples);
    printf("uei_get_object: %.0f round trips/s (median %.1f us)\n", 1e6 / objectUs, objectUs);
    printf("uei_get_raw: %.0f round trips/s (median %.1f us)\n", 1e6 / rawUs, rawUs);
    printf("uei_get_overhead: %.1f %% (object / raw - 1; goal: under 10 %%)\n",
           (objectUs / rawUs - 1) * 100);
    const double setUs = sMedian(objectSet.samples), rawSetUs = sMedian(rawSet.samples);
    printf("bytes_set_object: %.2f ms per 4 KiB set (%.2f MB/s)\n", setUs / 1000, kSetSize / setUs);
    printf("bytes_set_raw: %.2f ms per 4 KiB set (%.2f MB/s)\n", rawSetUs / 1000,
           kSetSize / rawSetUs);
    printf("bytes_set_ratio: %.2f x (object / raw)\n", setUs / rawSetUs);
    return 0;
}
