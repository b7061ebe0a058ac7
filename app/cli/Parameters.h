// The parsed command line and the front end's parsing and printing helpers.
#ifndef UPDATER_PARAMETERS_H
#define UPDATER_PARAMETERS_H

#include "aError.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

#include <cstdint>
#include <string>
#include <vector>

// Command bits.
enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x1,
    CMD_UPDATE = 0x2,
    CMD_LIST_BUILDS = 0x4,
    CMD_GET = 0x8,
    CMD_INFO = 0x10,
    CMD_CHECK = 0x20,
    CMD_FINGERPRINT = 0x40,
    CMD_HIDDEN = 0x80,
    CMD_LIST_LOCAL = 0x200,
    CMD_HELP = 0x80000000u,
};
// Bits 0 to 10, 16 and 17: any of them means a command was given.
const uint32_t CMD_ANY_MASK = 0x307FF;

// Transport value of "-t RECOVER": not a link kind, the recovery flow.
const uint32_t TRANSPORT_RECOVER = 255;

class CommandsClass {
public:
    void Set(uint32_t bits) { m_bits |= bits; }
    bool IsSet(uint32_t bits) const { return (m_bits & bits) != 0; }
    uint32_t Bits() const { return m_bits; }

private:
    uint32_t m_bits = 0;
};

struct Parameters {
    CommandsClass commands;
    uint32_t deviceSerialNumber = 0; // the module when exactly one is named, else 0
    // -d: every serial number named, in order, duplicates merged; allDevices for "-d all".
    std::vector<uint32_t> deviceSerialNumbers;
    bool allDevices = false;
    uint32_t jobs = 0; // -j: modules worked on at a time; 0 for the default
    uint32_t routerSerialNumber = 0;
    uint32_t transport = USB;
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baudRate = 115200;
    uint8_t moduleAddress = 0;
    std::string birdFilePath;
    std::string deviceLogMessage;
    std::string build;
    bool echoEnabled = false;
    std::string url;
    bool nFlag = false;
    std::string storeDirectory;
    std::string applicationName;
    std::string homeDirectory;
    std::string logFileMode = "a+";
    std::string logFileName = "Updater.log";
    bool logFileGiven = false; // -k: the debug log is written to logFileName as well
    bool override = false;
    bool ueiBytesLoad = true;
    uint32_t logMask = 0;
    bool logMaskGiven = false;
    bool helpRequested = false;
    bool versionRequested = false; // --version: the version line only
    bool dryRun = false;           // --dry-run: check everything, write nothing
    bool json = false;             // --json: JSON on standard output, human lines on stderr
};

// Whether the command line names several modules (a list, or "-d all"): -U, -G and -D then
// work on each of them.
inline bool SeveralModules(const Parameters& params)
{
    return params.allDevices || params.deviceSerialNumbers.size() > 1;
}

// The highest -j value.
const uint32_t kMaxJobs = 64;

// The default update server URLs, formed from the build-time host.
std::string DefaultHttpURL();
std::string DefaultHttpsURL();
// The URL used when none is given on the command line.
std::string DefaultURL();
// The build-time update server host.
const char* DefaultServerHost();

// 0 when the command line is usable, 1 when any option was refused (each refusal is
// reported through the display).
int _get_params(UpdaterDisplayInterface& console, int argc, const char* const* argv,
                Parameters* params);
// The user's home directory: HOME when set and not empty, else the password entry's.
aErr _home_directory(std::string& home);
int _validate_params(Parameters* params);
int _release_params(Parameters* params);

// Unsigned 32-bit value from text made only of hex (or decimal) digits. Any other character
// gives 0 with *end at it; a value beyond 32 bits gives 0 with *end at the digit where it
// overflowed. A NULL end gives 0.
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);

// Printers.
void _display_app_version(UpdaterDisplayInterface& console);
void _display_copyright(UpdaterDisplayInterface& console);
void _display_usage(bool extended, bool help);

// The whole front end: parse, set up the store root, run the commands, return 0 or 1.
int UpdaterMain(int argc, const char* const* argv);

#endif
