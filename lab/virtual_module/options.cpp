#include "options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vm {

static const char kHelp[] =
    "Usage: virtual_module [options]\n"
    "\n"
    "Plays one instrument module for the link engine. Listens for TCP connections on\n"
    "127.0.0.1 or the --bind address (raw packets) and serves a pseudo-terminal (packets\n"
    "framed with CRC-8 and COBS). Prints where it listens, one line each:\n"
    "  listening tcp ADDR:PORT\n"
    "  listening udp 232.2.2.2:9888 via ADDR     (with --discovery)\n"
    "  listening pty /dev/pts/N\n"
    "It answers sync queries (0xAD, length 0) with its address, sends heartbeats when asked\n"
    "to and counts the replies (a reply counts when its state is a sent heartbeat's plus 2;\n"
    "any other is counted as wrong), echoes test requests (first data byte 0xF1) and obeys\n"
    "fault requests (first data byte 0xF0, then an action: 1 odd address, 2 corrupt next\n"
    "reply, 3 close (TCP only), 4 silent for ARG x 100 ms, 5 heartbeat with state ARG,\n"
    "6 report counters: four u32 big-endian after 0xF0 6, packets received on the\n"
    "connection, heartbeat replies, wrong heartbeat replies, echo replies dropped).\n"
    "With --discovery it answers discovery requests (16 bytes, byte 0 = 1, to group\n"
    "232.2.2.2 port 9888) that arrive on the interface of the bind address, with 16 bytes to\n"
    "the sender's port 9889: 0, address, TCP port (u16 LE), serial (u32 LE), 4 zeros, model,\n"
    "3 zeros, printing \"discovery reply to ADDR:9889 (N bytes)\" for each. Several modules\n"
    "on one host can all listen. Addresses are limited to 127.0.0.0/8 and the lab's\n"
    "198.18.0.0/15; use --discovery inside the lab's network namespaces (lab/netns_lab.sh,\n"
    "binding 198.18.N.2), never on a machine's own network.\n"
    "Stop it with SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --address N        module address, even, 2..254 (default 4)\n"
    "  --serial HEX       serial number (default 40F5849A)\n"
    "  --model N          model code, 0..255 (default 4)\n"
    "  --bind ADDR        address of the TCP listener, in 127.0.0.0/8 or 198.18.0.0/15\n"
    "                     (default 127.0.0.1)\n"
    "  --port N           TCP port (default 0: a free port)\n"
    "  --no-tcp           do not listen on TCP\n"
    "  --no-pty           do not serve a pseudo-terminal\n"
    "  --heartbeat-ms N   send a heartbeat every N ms (default 0: never)\n"
    "  --discovery        answer discovery requests\n"
    "Faults:\n"
    "  --drop-every N     drop every Nth echo reply\n"
    "  --delay-ms N       delay every reply by N ms\n"
    "  --corrupt-every N  corrupt every Nth reply (TCP: odd address; pty: bad CRC)\n"
    "  --close-after N    close a connection after N packets received from it\n"
    "  --silent-after N   send nothing more after N packets received\n"
    "  --odd-after N      after N packets received send one packet with an odd address\n"
    "  --discovery-short N\n"
    "                     send only the first N (0..15) bytes of each discovery reply\n"
    "  --discovery-delay-ms N\n"
    "                     delay every discovery reply by N ms\n"
    "  --discovery-silent answer no discovery request (but print that it came)\n"
    "Output:\n"
    "  --quiet            print only the listening lines\n"
    "  --verbose          print every packet received\n"
    "  --help             this text\n";

static bool sNumber(const char* text, uint64_t max, uint64_t& out)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

// A serial number in hexadecimal, with or without 0x, up to 8 digits.
static bool sSerial(const char* text, uint32_t& out)
{
    if (!text) return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    const size_t length = strlen(text);
    if (length == 0 || length > 8 || strspn(text, "0123456789abcdefABCDEF") != length) return false;
    out = uint32_t(strtoul(text, nullptr, 16));
    return true;
}

bool isLabAddress(uint32_t address)
{
    return (address >> 24) == 127 || (address & 0xFFFE0000u) == 0xC6120000u; // 198.18.0.0/15
}

int parseOptions(int argc, char** argv, Options& o)
{
    bool discoveryFault = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* next = (i + 1 < argc) ? argv[i + 1] : nullptr;
        uint64_t v = 0;
        auto num = [&](uint64_t max) {
            if (!sNumber(next, max, v)) {
                fprintf(stderr, "virtual_module: %s needs a number up to %llu\n", a,
                        (unsigned long long)max);
                return false;
            }
            ++i;
            return true;
        };
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            fputs(kHelp, stdout);
            return 2;
        } else if (!strcmp(a, "--address")) {
            if (!num(254)) return 1;
            if (v == 0 || (v & 1)) {
                fprintf(stderr, "virtual_module: --address must be even and non-zero\n");
                return 1;
            }
            o.address = uint8_t(v);
        } else if (!strcmp(a, "--serial")) {
            if (!sSerial(next, o.serial)) {
                fprintf(stderr, "virtual_module: --serial needs up to 8 hexadecimal digits\n");
                return 1;
            }
            ++i;
        } else if (!strcmp(a, "--model")) {
            if (!num(255)) return 1;
            o.model = uint8_t(v);
        } else if (!strcmp(a, "--bind")) {
            in_addr address{};
            if (!next || inet_pton(AF_INET, next, &address) != 1 ||
                !isLabAddress(ntohl(address.s_addr))) {
                fprintf(stderr, "virtual_module: --bind needs an IPv4 address in 127.0.0.0/8 or "
                                "198.18.0.0/15\n");
                return 1;
            }
            o.bind = ntohl(address.s_addr);
            ++i;
        } else if (!strcmp(a, "--port")) {
            if (!num(65535)) return 1;
            o.port = uint16_t(v);
        } else if (!strcmp(a, "--no-tcp")) {
            o.tcp = false;
        } else if (!strcmp(a, "--no-pty")) {
            o.pty = false;
        } else if (!strcmp(a, "--heartbeat-ms")) {
            if (!num(3600000)) return 1;
            o.heartbeatMs = uint32_t(v);
        } else if (!strcmp(a, "--drop-every")) {
            if (!num(1000000)) return 1;
            o.dropEvery = uint32_t(v);
        } else if (!strcmp(a, "--delay-ms")) {
            if (!num(60000)) return 1;
            o.delayMs = uint32_t(v);
        } else if (!strcmp(a, "--corrupt-every")) {
            if (!num(1000000)) return 1;
            o.corruptEvery = uint32_t(v);
        } else if (!strcmp(a, "--close-after")) {
            if (!num(UINT64_MAX)) return 1;
            o.closeAfter = v;
        } else if (!strcmp(a, "--silent-after")) {
            if (!num(UINT64_MAX)) return 1;
            o.silentAfter = v;
        } else if (!strcmp(a, "--odd-after")) {
            if (!num(UINT64_MAX)) return 1;
            o.oddAfter = v;
        } else if (!strcmp(a, "--discovery")) {
            o.discovery = true;
        } else if (!strcmp(a, "--discovery-short")) {
            if (!num(15)) return 1;
            o.discoveryLength = uint32_t(v);
            discoveryFault = true;
        } else if (!strcmp(a, "--discovery-delay-ms")) {
            if (!num(60000)) return 1;
            o.discoveryDelayMs = uint32_t(v);
            discoveryFault = true;
        } else if (!strcmp(a, "--discovery-silent")) {
            o.discoverySilent = true;
            discoveryFault = true;
        } else if (!strcmp(a, "--quiet")) {
            o.quiet = true;
        } else if (!strcmp(a, "--verbose")) {
            o.verbose = true;
        } else {
            fprintf(stderr, "virtual_module: unknown option '%s' (try --help)\n", a);
            return 1;
        }
    }
    if (discoveryFault && !o.discovery) {
        fprintf(stderr, "virtual_module: the --discovery-* faults need --discovery\n");
        return 1;
    }
    if (!o.tcp && !o.pty) {
        fprintf(stderr, "virtual_module: nothing to serve (--no-tcp and --no-pty)\n");
        return 1;
    }
    return 0;
}

} // namespace vm
