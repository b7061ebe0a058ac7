// Command-line options of the virtual module.
#ifndef VM_OPTIONS_H
#define VM_OPTIONS_H

#include <cstdint>
#include <string>

namespace vm {

struct Options {
    uint8_t address = 4;      // module address (even)
    bool tcp = true;          // listen on 127.0.0.1
    uint16_t port = 0;        // 0: a free port
    bool pty = true;          // serve a pseudo-terminal with framed packets
    uint32_t heartbeatMs = 0; // heartbeat period, 0: none
    uint32_t dropEvery = 0;   // drop every Nth echo reply
    uint32_t delayMs = 0;     // delay every reply
    uint32_t corruptEvery = 0; // corrupt every Nth reply
    uint64_t closeAfter = 0;  // close a connection after N packets received
    uint64_t silentAfter = 0; // send nothing after N packets received
    uint64_t oddAfter = 0;    // after N packets received send one odd-address packet
    bool quiet = false;       // print only the listening lines
    bool verbose = false;     // print every packet
};

// Parses argv. Returns 0 to run, 1 on a refused option (message on stderr), 2 after --help.
int parseOptions(int argc, char** argv, Options& options);

} // namespace vm

#endif
