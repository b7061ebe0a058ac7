// Command-line options of the virtual module.
#ifndef VM_OPTIONS_H
#define VM_OPTIONS_H

#include "identity.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vm {

struct Options {
    Identity self;                 // the module's own identity (address, serial, model, ...)
    std::vector<Identity> bus;     // devices on its bus, for which it routes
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
    uint32_t streamMs = 100;       // period of stream samples
    std::map<uint8_t, uint8_t> failOption;   // system option -> error code of every request
    std::map<uint8_t, uint32_t> delayOption; // system option -> extra delay of its replies (ms)
    std::set<uint8_t> holdOption;      // system options whose replies wait for the next request
    int dropChunk = -1;                // chunk number left out of byte-array get replies
    uint8_t syncAddress = 0;           // address the sync query is answered with; 0: own
    bool resetCloses = false;          // a reset call closes the TCP connection after its ack
    UpgradeFaults upgradeFaults;       // faults of the upgrade protocol, every device
    uint32_t slotCapacity = 1024;      // capacity of every store slot (at most 65535)
    bool faultSlotOpen = false;        // every slot open answers error 5 (busy)
    int32_t slotShortRead = -1;        // reads stop this many bytes into a slot; <0: off
    uint64_t faultSlotWrite = 0;       // the Nth slot write chunk fails (error 8); 0: off
    uint32_t factorySize = 100;        // bytes each factory block starts with
    uint64_t faultFactoryWrite = 0;    // the Nth factory write chunk fails (error 8)
    bool factoryEndNamesBlock = false; // the end reply names the transfer's block, not 0
    std::string storeFile;             // slots and factory blocks after every change
    std::string packetFile;            // one line per packet received and sent
    bool quiet = false;                // print only the listening lines
    bool verbose = false;              // print every packet
};

// True for the addresses the module may use (host order): 127.0.0.0/8 and the lab's
// 198.18.0.0/15, which no real network uses.
bool isLabAddress(uint32_t address);

// Parses argv. Returns 0 to run, 1 on a refused option (message on stderr), 2 after --help.
int parseOptions(int argc, char** argv, Options& options);

} // namespace vm

#endif
