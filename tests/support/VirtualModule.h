// The lab's virtual module as a child process, for tests and benchmarks: started on a free
// TCP port and a fresh pseudo-terminal (and, with --discovery, answering discovery), stopped
// by its process id. Also the bytes of the module's own test requests, the reading of its
// counter report, the identity it has unless told otherwise, and option lists for another
// identity, for devices on its bus (router mode) and for its configuration file; and the
// files its upgrade side leaves (state and flash image).
#ifndef TESTS_SUPPORT_VIRTUALMODULE_H
#define TESTS_SUPPORT_VIRTUALMODULE_H

#include "Process.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The module's default address and the first data bytes of its test requests.
constexpr uint8_t kModuleAddress = 4;
constexpr uint8_t kCmdHeartbeat = 0x00; // heartbeat and its reply: 0x00, state
constexpr uint8_t kCmdFault = 0xF0;     // fault control: 0xF0, action, argument
constexpr uint8_t kCmdEcho = 0xF1;      // echoed back unchanged
constexpr uint8_t kCmdSink = 0xF3;      // counted, never answered
// Actions of kCmdFault.
enum : uint8_t {
    kFaultOdd = 1,       // one packet with an odd address
    kFaultCorrupt = 2,   // the next reply damaged
    kFaultClose = 3,     // the TCP connection closed
    kFaultHeartbeat = 5, // a heartbeat with the argument as its state
    kFaultReport = 6,    // the counters below, as one reply
};

// The identity the module has when no option changes it.
constexpr uint32_t kModuleSerial = 0x40F5849A;
constexpr uint8_t kModuleModel = 4;
constexpr uint32_t kModuleVersion = 0x2F020F03; // 2.15.3, packed
constexpr uint32_t kModuleBuild = 99528558;
constexpr const char* kModuleName = "virtual module";

// An identity for the module or one of its bus devices. Fields left at their zero value (an
// empty text) are not passed, so the module's defaults hold; a bus device needs an address and
// a serial number.
struct ModuleIdentity {
    uint8_t address = 0;
    uint32_t serial = 0;
    uint8_t model = 0;
    std::string version; // "MAJOR.MINOR.PATCH"
    uint32_t build = 0;
    std::string name;        // no commas for a bus device given as an option
    uint32_t features = 0;   // protocol features word (bit 31: pooled packets)
    uint8_t serialError = 0; // reading the serial number fails with this code
    // Its side of the upgrade protocol.
    int blockSize = -1;           // the loader's block size (0 allowed); negative: default
    bool upgradeUei = false;      // offers the option-10 byte-array set
    bool loadReenumerate = false; // LOAD makes it leave and come back
    bool loaderRunning = false;   // starts as a running loader (no INIT or LOAD needed)
    uint32_t awayMs = 0;          // how long a leave lasts; 0: default
    std::string flashFile = {};   // its flash image after every WRITE
    std::string stateFile = {};   // its upgrade counters after every request
    uint32_t nextBuild = 0;       // build after a reboot without a firmware marker
    std::string nextVersion = {}; // version after a reboot without a firmware marker
};

// --address N --serial HEX ... for the module itself.
std::vector<std::string> identityOptions(const ModuleIdentity& identity);
// --bus-device address=N,serial=HEX,... for a device on the module's bus.
std::vector<std::string> busDeviceOptions(const ModuleIdentity& device);
// The module's configuration file (for --config FILE): its identity and its bus devices.
std::string moduleConfigJson(const ModuleIdentity& identity,
                             const std::vector<ModuleIdentity>& bus);

// The upgrade state file as key and value text ("mode" -> "loader", "load" -> "1"); empty
// when the file cannot be read.
std::map<std::string, std::string> readUpgradeState(const std::string& path);

// One segment of the module's flash image file.
struct FlashSegment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const FlashSegment& o) const
    {
        return address == o.address && bytes == o.bytes;
    }
};
// The flash image file's segments; false when it cannot be read or is cut short.
bool readFlashImage(const std::string& path, std::vector<FlashSegment>* segments);

// The firmware marker a module takes its build and version from after a reboot: "VMFW",
// build (u32 BE), version text padded with NUL to 16 bytes.
std::vector<uint8_t> firmwareMarker(uint32_t build, const std::string& version);

// What the module counted, as its report reply gives it.
struct ModuleReport {
    uint32_t received = 0;              // packets received on the asking connection
    uint32_t heartbeatReplies = 0;      // replies whose state was a sent heartbeat's plus 2
    uint32_t wrongHeartbeatReplies = 0; // heartbeat-shaped packets that answered none
    uint32_t droppedEchoes = 0;         // echo replies left out by --drop-every
};

// Wire size of the report reply: address, length, 0xF0 6 and four 32-bit counters.
constexpr size_t kReportWireSize = 4 + 4 * 4;

// Reads a report reply from its wire form. False when the bytes are not one.
bool parseModuleReport(const uint8_t* wire, size_t size, ModuleReport* report);

struct VirtualModule {
    std::unique_ptr<Process> process;
    std::string host;    // the address of the TCP listener (127.0.0.1 unless --bind)
    uint16_t port = 0;   // its TCP port (unless --no-tcp)
    std::string ptyPath; // the pseudo-terminal (unless --no-pty)
    // A command the module is started through, its path and options following (for example
    // the lab's namespace runner); it must end by executing the module, so that the process
    // id is the module's. Empty: the module is started directly.
    std::vector<std::string> launcher;

    // Starts build/lab/virtual_module with these options and returns once it has said where
    // it listens (with --discovery, also for discovery). False when it cannot be started or
    // does not say so in time.
    bool start(const std::vector<std::string>& options = {});
    // Stops the module by its process id; harmless when it is not running.
    void stop();
    ~VirtualModule() { stop(); }
};

} // namespace testsupport

#endif
