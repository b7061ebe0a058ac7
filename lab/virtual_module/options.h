// Command-line options of the virtual module.
#ifndef VM_OPTIONS_H
#define VM_OPTIONS_H

#include <cstdint>
#include <string>

namespace vm {

struct Options {
    uint8_t address = 4;           // module address (even)
    uint32_t serial = 0x40F5849A;  // serial number, as discovery reports it
    uint8_t model = 4;             // model code, as discovery reports it
    uint32_t bind = 0x7F000001;    // address of the TCP listener (host order): loopback or lab
    bool tcp = true;               // listen on the bind address
    uint16_t port = 0;             // 0: a free port
    bool pty = true;               // serve a pseudo-terminal with framed packets
    uint32_t heartbeatMs = 0;      // heartbeat period, 0: none
    uint32_t dropEvery = 0;        // drop every Nth echo reply
    uint32_t delayMs = 0;          // delay every reply
    uint32_t corruptEvery = 0;     // corrupt every Nth reply
    uint64_t closeAfter = 0;       // close a connection after N packets received
    uint64_t silentAfter = 0;      // send nothing after N packets received
    uint64_t oddAfter = 0;         // after N packets received send one odd-address packet
    bool discovery = false;        // answer discovery requests (UDP, group 232.2.2.2)
    uint32_t discoveryLength = 16; // bytes of each discovery reply sent
    uint32_t discoveryDelayMs = 0; // delay every discovery reply
    bool discoverySilent = false;  // answer no discovery request
    bool quiet = false;            // print only the listening lines
    bool verbose = false;          // print every packet
};

// True for the addresses the module may use (host order): 127.0.0.0/8 and the lab's
// 198.18.0.0/15, which no real network uses.
bool isLabAddress(uint32_t address);

// Parses argv. Returns 0 to run, 1 on a refused option (message on stderr), 2 after --help.
int parseOptions(int argc, char** argv, Options& options);

} // namespace vm

#endif
