// A process that uses a module through the object API with networking on, for tests and
// measurements that need several real processes sharing one module:
//
//   link_peer serve  --serial SN (--tcp PORT [--at ADDRESS] | --usb) [--network ADDRESS]
//                    [--hold-ms MS]
//       Connects directly (over TCP/IP to 127.0.0.1 or --at, or over USB) (which starts a link
//       server), prints "serving port=P address=A", then holds the module until SIGTERM or SIGINT
//       (or --hold-ms) and prints "stopped".
//       --network serves on that interface with local-only off.
//   link_peer client --serial SN (--port P [--address A] | --find TYPE [--interface A] |
//                    --direct PORT) [--no-fallback] OPERATION...
//       Connects as a client of a link server: to a given server port, or by discovery
//       (TYPE usb, tcpip or nodara, with the link's fallback unless --no-fallback); or, with
//       --direct, straight to a module on 127.0.0.1:PORT with networking off. Prints
//       "connected type=T port=P", then runs the operations in order:
//         echo N TAG        N echo exchanges whose payloads carry TAG and a counter
//         bytes N SEED      sets a byte array of N bytes made from SEED and reads it back
//         stream MS         subscribes to the module's streamed values for MS milliseconds
//         bench N           N UEI gets of the serial number, timed
//         until-lost MS     echoes until one fails, at most MS milliseconds
//       Each prints one result line; the exit status is 0 when every operation succeeded.
#include "Entity.h"
#include "Link.h"
#include "Module.h"
#include "NodaraConfig.h"
#include "SystemClass.h"
#include "aTime.h"
#include "discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Veltrane::Kestrelon;

namespace {

constexpr uint8_t kScratchCommand = 0xF2; // the virtual module's scratch entity
constexpr uint8_t kScratchBytes = 4;      // its byte-array option
constexpr uint8_t kScratchByte = 1;       // a streamed 8-bit option
constexpr size_t kEchoMax = 27;

std::atomic<bool> gStop{false};

void sOnSignal(int)
{
    gStop.store(true);
}

void sCatchStop()
{
    struct sigaction action {};
    action.sa_handler = sOnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

struct Arguments {
    std::vector<std::string> items;
    size_t next = 0;
    bool more() const { return next < items.size(); }
    const std::string& take() { return items[next++]; }
};

uint32_t sNumber(const std::string& text)
{
    return uint32_t(std::strtoul(text.c_str(), nullptr, 0));
}

uint32_t sAddress(const std::string& text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        std::fprintf(stderr, "link_peer: bad address %s\n", text.c_str());
        std::exit(2);
    }
    return a.s_addr;
}

std::string sAddressText(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

linkType sKind(const std::string& text)
{
    if (text == "usb") return USB;
    if (text == "tcpip") return TCPIP;
    if (text == "nodara") return NODARA;
    std::fprintf(stderr, "link_peer: unknown link kind %s\n", text.c_str());
    std::exit(2);
}

double sSecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool sEchoOnce(Module& module, const std::string& tag, uint32_t counter)
{
    char payload[kEchoMax + 1] = {};
    const int n = std::snprintf(payload, sizeof payload, "%s:%u", tag.c_str(), counter);
    const size_t length = std::min<size_t>(size_t(n), kEchoMax);
    return module.debug(reinterpret_cast<const uint8_t*>(payload), length) == aErrNone;
}

bool sEcho(Module& module, uint32_t count, const std::string& tag)
{
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!sEchoOnce(module, tag, i)) ++failed;
    std::printf("echo %s %u/%u\n", failed ? "bad" : "ok", count - failed, count);
    return failed == 0;
}

bool sBytes(Module& module, uint32_t count, uint32_t seed)
{
    std::vector<uint8_t> sent(count), back(count + 1);
    for (uint32_t i = 0; i < count; ++i) sent[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    EntityClass scratch;
    scratch.init(&module, kScratchCommand, 0);
    aErr e = scratch.setUEIBytes(kScratchBytes, sent.data(), sent.size());
    size_t received = 0;
    if (e == aErrNone) e = scratch.getUEIBytes(kScratchBytes, back.data(), back.size(), &received);
    const bool same =
        e == aErrNone && received == count && std::equal(sent.begin(), sent.end(), back.begin());
    std::printf("bytes %s err=%d received=%zu\n", same ? "ok" : "bad", int(e), received);
    return same;
}

struct SampleCount {
    std::atomic<uint32_t> samples{0};
};

uint8_t sOnSample(const aPacket*, void* reference)
{
    static_cast<SampleCount*>(reference)->samples.fetch_add(1);
    return 0;
}

bool sStream(Module& module, uint32_t ms)
{
    SampleCount count;
    EntityClass scratch;
    scratch.init(&module, kScratchCommand, 0);
    aErr e = scratch.registerOptionCallback(kScratchByte, true, sOnSample, &count);
    if (e == aErrNone) e = scratch.setStreamEnabled(true);
    if (e == aErrNone) aTime_MSSleep(ms);
    scratch.setStreamEnabled(false);
    scratch.registerOptionCallback(kScratchByte, false, nullptr, nullptr);
    std::printf("samples %u err=%d\n", count.samples.load(), int(e));
    return e == aErrNone;
}

// UEI round trips: gets of the module's serial number, each checked against the one asked for.
bool sBench(Module& module, uint32_t count, uint32_t serial)
{
    SystemClass system;
    system.init(&module, 0);
    const auto start = std::chrono::steady_clock::now();
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t got = 0;
        if (system.getSerialNumber(&got) != aErrNone || got != serial) ++failed;
    }
    const double seconds = sSecondsSince(start);
    std::printf("bench %u round trips in %.6f s failed=%u\n", count, seconds, failed);
    return failed == 0;
}

bool sUntilLost(Module& module, uint32_t ms)
{
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; sSecondsSince(start) * 1000.0 < ms; ++i) {
        if (!sEchoOnce(module, "l", i)) {
            std::printf("lost after %.0f ms\n", sSecondsSince(start) * 1000.0);
            return true;
        }
    }
    std::printf("never lost\n");
    return false;
}

linkSpec sSpec(linkType type, uint32_t serial, uint32_t address, uint16_t port)
{
    linkSpec spec{};
    spec.type = type;
    spec.serial_num = serial;
    spec.ip_address = address;
    spec.ip_port = port;
    return spec;
}

// Connects the module with config: by discovery of kind when find, else from spec.
aErr sConnect(Module& module, const NodaraConfig& config, bool find, linkType kind,
              const linkSpec& spec)
{
    module.setConfig(config);
    return find ? module.connect(kind, spec.serial_num) : module.connectFromSpec(spec);
}

int sServe(Arguments& args)
{
    uint32_t serial = 0, holdMs = 0, at = htonl(INADDR_LOOPBACK);
    uint16_t tcpPort = 0;
    bool usb = false;
    NodaraConfig config; // networking on: the direct link is served
    config.fallback = false;
    while (args.more()) {
        const std::string option = args.take();
        if (option == "--serial" && args.more())
            serial = sNumber(args.take());
        else if (option == "--tcp" && args.more())
            tcpPort = uint16_t(sNumber(args.take()));
        else if (option == "--at" && args.more())
            at = sAddress(args.take());
        else if (option == "--usb")
            usb = true;
        else if (option == "--hold-ms" && args.more())
            holdMs = sNumber(args.take());
        else if (option == "--network" && args.more()) {
            config.localOnly = false;
            config.networkInterface = sAddress(args.take());
        } else {
            std::fprintf(stderr, "link_peer: bad serve option %s\n", option.c_str());
            return 2;
        }
    }
    Module module(2, 0);
    const aErr e = sConnect(module, config, usb, USB, sSpec(TCPIP, serial, at, tcpPort));
    if (e != aErrNone) {
        std::printf("serve failed err=%d\n", int(e));
        return 1;
    }
    sCatchStop();
    module.getConfig(&config);
    std::printf("serving port=%u address=%s\n", unsigned(config.assignedPort),
                sAddressText(config.networkInterface).c_str());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    while (!gStop.load() && (holdMs == 0 || sSecondsSince(start) * 1000.0 < holdMs))
        aTime_MSSleep(20);
    module.disconnect();
    std::printf("stopped\n");
    return 0;
}

bool sOperation(Module& module, uint32_t serial, Arguments& args)
{
    const std::string op = args.take();
    auto number = [&]() { return args.more() ? sNumber(args.take()) : 0u; };
    if (op == "echo") {
        const uint32_t count = number();
        const std::string tag = args.more() ? args.take() : "e";
        return sEcho(module, count, tag);
    }
    if (op == "bytes") {
        const uint32_t count = number();
        return sBytes(module, count, number());
    }
    if (op == "stream") return sStream(module, number());
    if (op == "bench") return sBench(module, number(), serial);
    if (op == "until-lost") return sUntilLost(module, number());
    std::fprintf(stderr, "link_peer: unknown operation %s\n", op.c_str());
    std::exit(2);
}

int sClient(Arguments& args)
{
    uint32_t serial = 0, address = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    bool find = false;
    uint16_t direct = 0;
    linkType kind = NODARA;
    NodaraConfig config;
    while (args.more() && args.items[args.next].rfind("--", 0) == 0) {
        const std::string option = args.take();
        if (option == "--serial" && args.more())
            serial = sNumber(args.take());
        else if (option == "--port" && args.more())
            port = uint16_t(sNumber(args.take()));
        else if (option == "--address" && args.more())
            address = sAddress(args.take());
        else if (option == "--find" && args.more()) {
            find = true;
            kind = sKind(args.take());
        } else if (option == "--interface" && args.more()) {
            config.networkInterface = sAddress(args.take());
        } else if (option == "--direct" && args.more()) {
            direct = uint16_t(sNumber(args.take()));
            config.enabled = false;
            config.fallback = false;
        } else if (option == "--no-fallback") {
            config.fallback = false;
        } else {
            std::fprintf(stderr, "link_peer: bad client option %s\n", option.c_str());
            return 2;
        }
    }
    Module module(2, 0);
    const aErr e =
        sConnect(module, config, find, kind,
                 sSpec(direct ? TCPIP : NODARA, serial, address, direct ? direct : port));
    if (e != aErrNone) {
        std::printf("connect failed err=%d\n", int(e));
        return 1;
    }
    linkSpec used{};
    module.getLinkSpecifier(&used);
    std::printf("connected type=%u port=%u\n", unsigned(used.type), unsigned(used.ip_port));
    std::fflush(stdout);
    bool ok = true;
    while (args.more()) {
        ok = sOperation(module, serial, args) && ok;
        std::fflush(stdout);
    }
    module.disconnect();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    for (int i = 2; i < argc; ++i) args.items.emplace_back(argv[i]);
    const std::string mode = argc > 1 ? argv[1] : "";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (mode == "serve") return sServe(args);
    if (mode == "client") return sClient(args);
    std::fprintf(stderr, "usage: link_peer serve|client ... (see the source)\n");
    return 2;
}
