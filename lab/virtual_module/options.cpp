#include "options.h"

#include "config.h"
#include "factory_data.h"
#include "store_slots.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vm {

static const char kHelp[] =
    "Usage: virtual_module [options]\n"
    "\n"
    "Plays one instrument module (and, as a router, the devices on its bus) for the link\n"
    "engine and the object layer. Listens for TCP connections on 127.0.0.1 or the --bind\n"
    "address (raw packets) and serves a pseudo-terminal (packets framed with CRC-8 and COBS).\n"
    "Prints where it listens, one line each:\n"
    "  listening tcp ADDR:PORT\n"
    "  listening udp 232.2.2.2:9888 via ADDR     (with --discovery)\n"
    "  listening pty /dev/pts/N\n"
    "then, unless --quiet, one line per request it was asked: \"SESSION @ADDR: what -> answer\".\n"
    "\n"
    "Link level: sync queries (0xAD, length 0) are answered with the module's address;\n"
    "force route (0xAF, one byte) turns routing to the bus on (1) or off (0) for the\n"
    "connection. It sends heartbeats when asked to and counts the replies (a reply counts\n"
    "when its state is a sent heartbeat's plus 2; any other is counted as wrong), echoes test\n"
    "requests (first data byte 0xF1), counts sink requests (0xF3) without answering, and\n"
    "obeys fault requests (first data byte 0xF0, then an\n"
    "action: 1 odd address, 2 corrupt next reply, 3 close (TCP only), 4 silent for ARG x\n"
    "100 ms, 5 heartbeat with state ARG, 6 report counters: four u32 big-endian after 0xF0 6,\n"
    "packets received on the connection, heartbeat replies, wrong heartbeat replies, echo\n"
    "replies dropped).\n"
    "\n"
    "Module side (big-endian values; every entity has index 0 only):\n"
    "  3  system entity: UEI gets (option|0x40, index|0x20; reply: bare option and index,\n"
    "     value) and sets (option|0x80; acknowledged with option|0xC0) of options 1 module,\n"
    "     2 router, 3 heartbeat interval, 4 LED, 6 boot slot, 7 version, 8 model, 9 serial,\n"
    "     10 save, 11 reset, 12-16, 20 route-to-me, 21-35, 37 factory reset, 38 link\n"
    "     interface, 39 fingerprint (sub-index 0..3), 40-43 (43 build), 45 features;\n"
    "     31 and 32 (name) are byte arrays in chunks of 24 bytes with a sequence byte, up to\n"
    "     4096 bytes. Errors: command, option, index|0x80, code (2 param, 7 mode: not\n"
    "     readable, 12 permission: not settable, 13 range, 14 size, 24 packet: bad specifier\n"
    "     or chunk out of sequence, 26 index range, 27 short command, 28 invalid entity,\n"
    "     29 invalid option).\n"
    "  92 entity store: set of option 0 save, 1 factory defaults, 2 load, value 0x0300.\n"
    "  93 streams: get 1 = streaming state; set 1 enables, set 2 disables a subscription\n"
    "     (u32 key: module, command, option, index; 0xFF = any); samples of the subscribed\n"
    "     options then come every --stream-ms (option 0xFF of the system entity: 4 LED,\n"
    "     12 input voltage, 21 input current, 22 uptime (s), 27 temperature, 39 fingerprint).\n"
    "  73 information: 73 FF build; 73 1 cmd opt index flags -> code; 73 4 class ->\n"
    "     quantity; 73 5 class sub -> quantity; 73 6 class sub -> group.\n"
    "  23 debug: echoed unchanged.\n"
    "  8  I2C: write 8 0 ADDR N SPEED BYTES..., read 8 0 ADDR|1 N SPEED, pull-up 8 0 1 ON;\n"
    "     reply 8 0 ADDR COUNT STATUS [BYTES] (status 0x80|3 when nobody answers). Bus\n"
    "     devices answer at their addresses with a register file (first written byte: the\n"
    "     register pointer).\n"
    "  0xF2 the lab's scratch entity, for every value type both ways: options 1 u8,\n"
    "     2 u16, 3 u32, 4 byte array, 5 u8, 6 u16, 7 u32 by sub-index 0..7, all read and\n"
    "     set; they start as 0x12, 0x1234, 0x12345678 (plus the sub-index), empty; they\n"
    "     stream too (all of them for option 0xFF).\n"
    "  4  store slots: stores 0..1 of slots 0..7, each of --slot-capacity bytes, kept\n"
    "     while the module runs; handles 1..4 per connection. 4 1 ST SL -> 4 1 ST SL\n"
    "     CAPACITY(u16); 4 2 ST SL -> ... SIZE(u16); 4 3 ST SL (open for reading) and 4 4\n"
    "     ST SL (open for writing: the slot is emptied) -> ... HANDLE; 4 6 H -> 4 6 H and up\n"
    "     to 25 bytes from the handle's position (none at the end); 4 7 H BYTES (up to 25,\n"
    "     appended) -> 4 7 H SUM (8-bit sum of the bytes); 4 8 H -> 4 8 H 0 (closed).\n"
    "     Errors: the operation byte | 0x80 and the code after the store and slot (1-4) or\n"
    "     the handle (6-8): 2 unknown handle, 7 read on a write handle or write on a read\n"
    "     handle, 14 a write beyond the capacity (the chunk is not taken; the slot keeps the\n"
    "     earlier chunks) or a request too long, 26 no such store or slot, 27 short request,\n"
    "     29 unknown operation, 30 no free handle. A connection that ends loses its\n"
    "     handles.\n"
    "  94 factory data ('^'): blocks 0..15, each starting with --factory-size bytes, byte\n"
    "     i of block b being (b * 0x11 + i) & 0xFF. Read: ^ B (B|0x40 starts at the\n"
    "     beginning) -> ^ B and up to 26 bytes (none after the end). Write: ^ B|0x10 BYTES\n"
    "     (B|0x50 starts a new buffer) -> ^ B. End: ^ 0x20 COUNT(u16) ends the connection's\n"
    "     transfer -> ^ 0; after a write the block is replaced when COUNT is the number of\n"
    "     bytes received (after a read COUNT must be the number sent). Errors: ^ B|0x80\n"
    "     CODE, for the end ^ 0x80 CODE (7 no such transfer in progress, 14 COUNT wrong or\n"
    "     a block above 4096 bytes, 27 short end request).\n"
    "Any other UEI command gets error 28; other commands are ignored.\n"
    "\n"
    "With --discovery it answers discovery requests (16 bytes, byte 0 = 1, to group\n"
    "232.2.2.2 port 9888) that arrive on the interface of the bind address, with 16 bytes to\n"
    "the sender's port 9889: 0, address, TCP port (u16 LE), serial (u32 LE), 4 zeros, model,\n"
    "3 zeros, printing \"discovery reply to ADDR:9889 (N bytes)\" for each. Several modules\n"
    "on one host can all listen. Addresses are limited to 127.0.0.0/8 and the lab's\n"
    "198.18.0.0/15; use --discovery inside the lab's network namespaces (lab/netns_lab.sh,\n"
    "binding 198.18.N.2), never on a machine's own network.\n"
    "Stop it with SIGTERM or SIGINT.\n"
    "\n"
    "Identity (also the keys of --bus-device and of the --config file):\n"
    "  --address N        module address, even, 2..254 (default 4)\n"
    "  --serial HEX       serial number (default 40F5849A)\n"
    "  --model N          model code, 0..255 (default 4)\n"
    "  --version V        firmware version, MAJOR.MINOR.PATCH or packed (default 2.15.3)\n"
    "  --build N          firmware build number (default 99528558)\n"
    "  --name TEXT        module name (default \"virtual module\")\n"
    "  --router-address N router address it reports (default: its own; a bus device's:\n"
    "                     the router's)\n"
    "  --features N       protocol features word; bit 31 (0x80000000) offers pooled packets\n"
    "                     (default 0)\n"
    "  --fingerprint W0,W1,W2,W3\n"
    "                     chip fingerprint words (hex) as the host assembles them:\n"
    "                     sub-index i of option 39 answers word 3-i (default: from the serial)\n"
    "  --serial-error N   reading the serial number fails with error code N\n"
    "Router:\n"
    "  --bus-device SPEC  a device on the bus, SPEC = KEY=VALUE,... of the identity (and\n"
    "                     upgrade) keys\n"
    "                     (address and serial required; name without commas), for example\n"
    "                     address=6,serial=2181F0EE,model=13,version=2.15.0,name=left\n"
    "  --config FILE      identity and bus devices from a JSON object, for example\n"
    "                     {\"serial\": \"D272031D\", \"name\": \"router\", \"bus\": [\n"
    "                      {\"address\": 6, \"serial\": \"2181F0EE\", \"build\": 1234},\n"
    "                      {\"address\": 174, \"serial\": \"2181F0F0\", \"serial-error\": 6}]}\n"
    "                     (numbers or strings; later options override earlier ones)\n"
    "  Bus devices answer only on a connection that routes (force route 1 or a route-to-me\n"
    "  set of 1), from their own address; the router's I2C entity finds them on the bus.\n"
    "Connection:\n"
    "  --bind ADDR        address of the TCP listener, in 127.0.0.0/8 or 198.18.0.0/15\n"
    "                     (default 127.0.0.1)\n"
    "  --port N           TCP port (default 0: a free port)\n"
    "  --no-tcp           do not listen on TCP\n"
    "  --no-pty           do not serve a pseudo-terminal\n"
    "  --heartbeat-ms N   send a heartbeat every N ms (default 0: never)\n"
    "  --stream-ms N      period of stream samples (default 100)\n"
    "  --discovery        answer discovery requests\n"
    "Faults:\n"
    "  --drop-every N     drop every Nth echo reply\n"
    "  --delay-ms N       delay every reply by N ms\n"
    "  --corrupt-every N  corrupt every Nth reply (TCP: odd address; pty: bad CRC)\n"
    "  --close-after N    close a connection after N packets received from it\n"
    "  --silent-after N   send nothing more after N packets received\n"
    "  --odd-after N      after N packets received send one packet with an odd address\n"
    "  --sync-address N   answer sync queries with address N instead of its own\n"
    "  --fail-option OPT:CODE\n"
    "                     answer every request of system option OPT with error CODE (0 too)\n"
    "  --delay-option OPT:MS\n"
    "                     delay the replies of system option OPT by MS ms\n"
    "  --hold-option OPT  hold the replies of system option OPT until the next request on\n"
    "                     the connection has been answered\n"
    "  --drop-chunk N     leave chunk N out of every byte-array get reply\n"
    "  --reset-closes     close the TCP connection after acknowledging a reset\n"
    "  --discovery-short N\n"
    "                     send only the first N (0..15) bytes of each discovery reply\n"
    "  --discovery-delay-ms N\n"
    "                     delay every discovery reply by N ms\n"
    "  --discovery-silent answer no discovery request (but print that it came)\n"
    "Store slots and factory data:\n"
    "  --slot-capacity N  capacity of every store slot, 0..65535 (default 1024)\n"
    "  --factory-size N   bytes each factory block starts with, 0..4096 (default 100)\n"
    "  --fault-slot-open  every slot open answers error 5 (busy)\n"
    "  --fault-slot-short-read N\n"
    "                     reads stop N bytes into a slot: from there a read reply carries\n"
    "                     no data (4 6 H)\n"
    "  --fault-slot-write N\n"
    "                     the Nth slot write request (counted per device) answers error 8\n"
    "                     (write) and its bytes are not taken\n"
    "  --fault-factory-write N\n"
    "                     the Nth factory write request (counted per device) answers\n"
    "                     error 8 and ends the transfer; the block stays as it was\n"
    "  --factory-end-names-block\n"
    "                     the reply to a factory transfer's end names the transfer's block\n"
    "                     (^ BLOCK) instead of 0\n"
    "  --store-file PATH  after every change, atomically, one line per slot, factory block\n"
    "                     and open slot handle of every device (hex without separators; no\n"
    "                     HEX when SIZE is 0):\n"
    "                       slot ADDRESS STORE SLOT SIZE HEX\n"
    "                       factory ADDRESS BLOCK SIZE HEX\n"
    "                       handle ADDRESS SESSION HANDLE STORE SLOT read|write POSITION\n"
    "  --packet-file PATH appends one line per packet received (rx) and sent (tx), as it\n"
    "                     arrives or goes: SESSION rx|tx, then the wire bytes (address,\n"
    "                     length, data) in hex, for example \"1 rx 04 04 04 01 00 00\";\n"
    "                     sessions are numbered from 1 in order of connection (the\n"
    "                     pseudo-terminal's first)\n"
    "Output:\n"
    "  --quiet            print only the listening lines\n"
    "  --verbose          print every packet received\n"
    "  --help             this text\n"
    "When standard output is a pipe that nobody reads, log lines that do not fit are\n"
    "dropped rather than stalling the module.\n";

// Succeeds only when the whole text is one number from 0 to max; on failure out keeps its value.
// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. "12ms" is refused
// because parsing stops at the m. A null text is refused too, so callers may pass a missing
// argument straight in.
static bool sNumber(const char* text, uint64_t max, uint64_t& out)
{
    // strtoull would read empty text as 0 without an error, and it accepts a minus sign by
    // wrapping: "-1" would become the largest 64-bit value, which passes when max is UINT64_MAX.
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    // On overflow strtoull returns its largest value, which is not above max when max is
    // UINT64_MAX; errno is what catches that case.
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

// OPT:N with OPT a system option code (0..63) and N up to max.
static bool sOptionPair(const char* text, uint64_t max, uint8_t& option, uint64_t& value)
{
    // The caller passes the next argument unchecked, so a null here means the option came last on
    // the command line.
    if (!text) return false;
    const char* colon = strchr(text, ':');
    if (!colon) return false;
    // Splits at the first colon: "4:13" gives option 4 and value 13. An empty half fails in
    // sNumber, and so does a second colon, since "1:3" is not entirely a number.
    const std::string code(text, colon);
    uint64_t o = 0;
    if (!sNumber(code.c_str(), 63, o) || !sNumber(colon + 1, max, value)) return false;
    option = uint8_t(o);
    return true;
}

// Bus devices need an address and a serial number of their own; addresses must differ from
// each other and from the router's.
static bool sCheckBus(const Options& o)
{
    // Runs on the finished Options, because --address may follow --bus-device and a later --config
    // may bring further devices. Zero stands for an address or serial number that was not given.
    for (size_t i = 0; i < o.bus.size(); ++i) {
        const Identity& b = o.bus[i];
        const char* why = nullptr;
        // The first reason found wins: two devices without an address are reported as lacking one,
        // not as sharing address 0.
        if (b.address == 0)
            why = "needs an address";
        else if (b.serial == 0)
            why = "needs a serial number";
        else if (b.address == o.self.address)
            why = "has the router's address";
        // Comparing with the earlier devices only is enough, as each pair then meets once, and the
        // later device of the pair is the one reported.
        for (size_t j = 0; j < i && !why; ++j)
            if (o.bus[j].address == b.address) why = "has the address of another bus device";
        if (why) {
            // Devices are numbered from 1 in the order they stand in o.bus.
            fprintf(stderr, "virtual_module: bus device %zu %s\n", i + 1, why);
            return false;
        }
    }
    return true;
}

bool isLabAddress(uint32_t address)
{
    return (address >> 24) == 127 || (address & 0xFFFE0000u) == 0xC6120000u; // 198.18.0.0/15
}

// The identity keys that are options of their own (--KEY VALUE).
static bool sIdentityOption(const char* a)
{
    // The text after the two dashes is passed on as the key for setIdentityField, so an entry here
    // has to be spelled like the key. An option absent from this list never reaches that call.
    static const char* const kOptions[] = {
        "--address", "--serial",   "--model",       "--version",      "--build",
        "--name",    "--features", "--fingerprint", "--serial-error", "--router-address",
    };
    for (const char* option : kOptions)
        if (!strcmp(a, option)) return true;
    return false;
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
            fputs("\n", stdout);
            fputs(kUpgradeHelp, stdout);
            return 2;
        } else if (sIdentityOption(a)) {
            std::string error;
            if (!next || !setIdentityField(o.self, a + 2, next, &error)) {
                fprintf(stderr, "virtual_module: %s\n",
                        next ? error.c_str() : "a value is missing");
                return 1;
            }
            ++i;
        } else if (!strcmp(a, "--bus-device")) {
            Identity device = busDeviceDefaults();
            std::string error;
            if (!next || !parseIdentitySpec(next, device, &error)) {
                fprintf(stderr, "virtual_module: --bus-device: %s\n",
                        next ? error.c_str() : "a spec is missing");
                return 1;
            }
            o.bus.push_back(device);
            ++i;
        } else if (!strcmp(a, "--config")) {
            std::string error;
            if (!next || !loadConfigFile(next, o, &error)) {
                fprintf(stderr, "virtual_module: --config: %s\n",
                        next ? error.c_str() : "a file name is missing");
                return 1;
            }
            ++i;
        } else if (!strcmp(a, "--stream-ms")) {
            if (!num(3600000)) return 1;
            if (v == 0) {
                fprintf(stderr, "virtual_module: --stream-ms must be at least 1\n");
                return 1;
            }
            o.streamMs = uint32_t(v);
        } else if (!strcmp(a, "--fail-option") || !strcmp(a, "--delay-option")) {
            const bool fail = a[2] == 'f';
            uint8_t option = 0;
            if (!sOptionPair(next, fail ? 127 : 60000, option, v)) {
                fprintf(stderr, "virtual_module: %s needs OPTION:%s (option 0..63)\n", a,
                        fail ? "CODE (0..127)" : "MS (up to 60000)");
                return 1;
            }
            if (fail)
                o.failOption[option] = uint8_t(v);
            else
                o.delayOption[option] = uint32_t(v);
            ++i;
        } else if (!strcmp(a, "--hold-option")) {
            if (!num(63)) return 1;
            o.holdOption.insert(uint8_t(v));
        } else if (!strcmp(a, "--drop-chunk")) {
            if (!num(1000)) return 1;
            o.dropChunk = int(v);
        } else if (!strcmp(a, "--sync-address")) {
            if (!num(254)) return 1;
            if (v == 0) {
                fprintf(stderr, "virtual_module: --sync-address must not be 0\n");
                return 1;
            }
            o.syncAddress = uint8_t(v);
        } else if (!strcmp(a, "--reset-closes")) {
            o.resetCloses = true;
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
        } else if (!strcmp(a, "--slot-capacity")) {
            if (!num(kMaxSlotCapacity)) return 1;
            o.slotCapacity = uint32_t(v);
        } else if (!strcmp(a, "--factory-size")) {
            if (!num(kMaxFactorySize)) return 1;
            o.factorySize = uint32_t(v);
        } else if (!strcmp(a, "--factory-end-names-block")) {
            o.factoryEndNamesBlock = true;
        } else if (!strcmp(a, "--fault-slot-open")) {
            o.faultSlotOpen = true;
        } else if (!strcmp(a, "--fault-slot-short-read")) {
            if (!num(kMaxSlotCapacity)) return 1;
            o.slotShortRead = int32_t(v);
        } else if (!strcmp(a, "--fault-slot-write") || !strcmp(a, "--fault-factory-write")) {
            if (!num(UINT32_MAX)) return 1;
            if (v == 0) {
                fprintf(stderr, "virtual_module: %s needs a number from 1\n", a);
                return 1;
            }
            (!strcmp(a, "--fault-slot-write") ? o.faultSlotWrite : o.faultFactoryWrite) = v;
        } else if (!strcmp(a, "--store-file") || !strcmp(a, "--packet-file")) {
            if (!next || !*next) {
                fprintf(stderr, "virtual_module: %s needs a path\n", a);
                return 1;
            }
            (!strcmp(a, "--store-file") ? o.storeFile : o.packetFile) = next;
            ++i;
        } else if (!strcmp(a, "--quiet")) {
            o.quiet = true;
        } else if (!strcmp(a, "--verbose")) {
            o.verbose = true;
        } else {
            std::string error;
            const int taken =
                parseUpgradeOption(argc, argv, i, o.self.upgrade, o.upgradeFaults, &error);
            if (taken < 0) {
                fprintf(stderr, "virtual_module: %s\n", error.c_str());
                return 1;
            }
            if (taken == 0) {
                fprintf(stderr, "virtual_module: unknown option '%s' (try --help)\n", a);
                return 1;
            }
            i += taken - 1;
        }
    }
    if (discoveryFault && !o.discovery) {
        fprintf(stderr, "virtual_module: the --discovery-* faults need --discovery\n");
        return 1;
    }
    if (!sCheckBus(o)) return 1;
    if (!o.tcp && !o.pty) {
        fprintf(stderr, "virtual_module: nothing to serve (--no-tcp and --no-pty)\n");
        return 1;
    }
    return 0;
}

} // namespace vm
