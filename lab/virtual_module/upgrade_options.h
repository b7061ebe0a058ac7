// Settings and faults of the upgrade protocol (command 95). The settings are per device: they
// travel with its identity, so the command line, --bus-device specs and the configuration
// file all accept them (setIdentityField hands these keys on to setUpgradeField). The faults
// are the module's: every device applies them, each counting its own requests.
#ifndef VM_UPGRADE_OPTIONS_H
#define VM_UPGRADE_OPTIONS_H

#include <cstdint>
#include <string>

namespace vm {

struct UpgradeProfile {
    uint32_t loadBase = 0x20000000; // RAM address INIT reports
    uint16_t blockSize = 256;       // the loader's block size (0 allowed: a host must refuse it)
    bool uei = false;               // offers the option-10 byte-array set
    bool loadLeaves = false;        // LOAD makes the device leave and return (re-enumeration)
    bool loaderRunning = false;     // starts as a running loader: firmware pieces go to flash
    uint32_t awayMs = 1000;         // how long a leave (LOAD or REBOOT) lasts
    std::string flashFile;          // written after every WRITE; empty: none
    std::string stateFile;          // written after every upgrade request; empty: none
    bool nextBuildSet = false;      // build after REBOOT when the flash has no marker
    uint32_t nextBuild = 0;
    bool nextVersionSet = false; // version (packed) after REBOOT when the flash has no marker
    uint32_t nextVersion = 0;
};

struct UpgradeFaults {
    uint64_t dataCountFrom = 0;   // 1-based DATA request from which counts come short; 0: off
    uint64_t dataCountRepeat = 1; // how many DATA requests in a row; 0: all from then on
    uint64_t badSum = 0;          // the Nth SUM reply reports sum + 1; 0: off
    bool noLoadReply = false;     // LOAD starts the loader without a reply
    bool stall = false;           // after stallAfter upgrade packets, none is answered
    uint64_t stallAfter = 0;
    bool noReboot = false;        // REBOOT is ignored
    uint64_t duplicateStatus = 0; // the Nth status reply goes out twice; 0: off
    // The Nth WRITE of the loader is not done: the link drops and the device comes back as
    // a live loader (serial number BCDBFBEE) until a REBOOT; 0: off.
    uint64_t dropInFirmware = 0;
    // A host that goes away while the loader runs leaves a live loader (BCDBFBEE) behind.
    bool liveLoaderOnClose = false;
};

// Keys of setUpgradeField, for help texts and error messages.
extern const char* const kUpgradeKeys;
bool isUpgradeKey(const std::string& key);

// Sets one setting from its text form (flags take 1/0, true/false, yes/no). False with a
// message in *error when the value is refused.
bool setUpgradeField(UpgradeProfile& profile, const std::string& key, const std::string& value,
                     std::string* error);

// The upgrade options of the command line, at argv[i]: the settings of the module itself
// (--KEY VALUE, or --upgrade-uei and --load-reenumerate alone) and the faults. Returns how
// many arguments it took (0: not an upgrade option), -1 with a message in *error.
int parseUpgradeOption(int argc, char** argv, int i, UpgradeProfile& self, UpgradeFaults& faults,
                       std::string* error);

// The --help section of these options.
extern const char* const kUpgradeHelp;

} // namespace vm

#endif
