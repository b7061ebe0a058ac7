/*
 * Turns text into the upgrade settings of a device and the fault switches of the module.
 * Command-line arguments enter through parseUpgradeOption, which handles the faults itself and
 * passes the settings on to setUpgradeField; key and value pairs can go to setUpgradeField
 * directly, so both routes share the same limits and messages. Nothing is kept between calls:
 * results go into the structures passed in, and problems come back as a return value with a
 * message.
 */
#include "upgrade_options.h"

#include "identity.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vm {

// Shown in the message for an unknown key. A new key has to be added here, in isUpgradeKey and in
// setUpgradeField, since none of the three is derived from another.
const char* const kUpgradeKeys = "load-base, block-size, upgrade-uei, load-reenumerate, "
                                 "loader-running, away-ms, flash-file, state-file, next-build, "
                                 "next-version";

// The text repeats limits that are enforced elsewhere, such as 26 bytes per DATA, the 1 MiB
// transfer and the 65535 of the block size, so a change to one of them needs a change here.
const char* const kUpgradeHelp =
    "Upgrade (command 95; every device on its own, bus devices too):\n"
    "  Requests 5F SUB ARGS: 00 INIT -> 5F 00 BASE(4); 03 PREPARE FLAGS ADDR(4) -> 5F 07 S\n"
    "  BLOCK(2); 02 LOAD -> 5F 02; 01 DATA D1..Dn (n 1..26) -> 5F 01 ACCEPTED; 04 SUM ->\n"
    "  5F 07 S SUM(4); 05 WRITE COUNT(2) -> 5F 07 S; 06 REBOOT (no reply). Status S: 0 ok,\n"
    "  1 not in that state (PREPARE before INIT, WRITE before LOAD), 2 bad count (WRITE of 0,\n"
    "  more than a block, or not what was received), 3 malformed or unknown request.\n"
    "  A block transfer (DATA bytes, or one byte-array set of option 10; up to 1 MiB) starts\n"
    "  at each PREPARE and WRITE; SUM is its 32-bit byte sum. Before LOAD blocks go to RAM,\n"
    "  after it the loader commits them to flash (LOAD starts an empty flash image). REBOOT:\n"
    "  away, then back with the flash's marker (\"VMFW\", build u32 BE, 16 bytes of version\n"
    "  text, at the start of its lowest segment) as build and version, else --next-build and\n"
    "  --next-version, else as before. Leaving closes every TCP session and the listener\n"
    "  and stops discovery, then listens again on the same port; a bus device stays silent.\n"
    "  These settings are also keys of --bus-device and --config (flags there: KEY=1):\n"
    "  --load-base ADDR   RAM load base INIT reports (default 0x20000000)\n"
    "  --block-size N     the loader's block size, 0..65535 (default 256)\n"
    "  --upgrade-uei      offer entity 95 with the byte-array set of option 10 (without it\n"
    "                     has-UEI answers 28, no such entity)\n"
    "  --load-reenumerate LOAD makes the device leave and come back\n"
    "  --loader-running   start as a running loader (one a boot ROM has just started):\n"
    "                     PREPARE, DATA, SUM and WRITE go to flash at once, without INIT\n"
    "                     and LOAD; REBOOT as usual (marker, --next-build, --next-version)\n"
    "  --away-ms N        how long a leave lasts (default 1000)\n"
    "  --flash-file PATH  after every WRITE the flash, atomically: segments by address,\n"
    "                     each address u32 BE, length u32 BE, bytes\n"
    "  --state-file PATH  after every upgrade request a JSON object of counters (init,\n"
    "                     prepare, data, dataBytes, ueiSets, ueiBytes, sum, write, load,\n"
    "                     reboot, boots, ignored, ramBytes, flashBytes), mode (\"firmware\",\n"
    "                     \"loader\"), initialised, away, build, version\n"
    "  --next-build N     build after a REBOOT without marker\n"
    "  --next-version V   version after a REBOOT without marker (MAJOR.MINOR.PATCH)\n"
    "Upgrade faults (each device counts its own requests):\n"
    "  --fault-data-count N[,R]\n"
    "                     from the Nth DATA request on, R of them (default 1, 0: all)\n"
    "                     accept nothing and answer one byte less than they carried\n"
    "  --fault-bad-sum N  the Nth SUM reply reports the sum plus 1\n"
    "  --fault-no-load-reply\n"
    "                     LOAD starts the loader but sends no reply\n"
    "  --fault-stall-after N\n"
    "                     after N upgrade packets, answer none\n"
    "  --fault-no-reboot  ignore REBOOT\n"
    "  --fault-duplicate-status N\n"
    "                     send the Nth status reply (5F 07) twice\n"
    "  --fault-drop-in-firmware N\n"
    "                     the Nth flash WRITE is not done: the link drops and the device\n"
    "                     comes back running its loader, answering as BCDBFBEE, until a\n"
    "                     REBOOT brings it back with its own serial number; the module\n"
    "                     itself prints \"serial XXXXXXXX\" on each change, also with --quiet\n"
    "  --fault-live-loader-on-close\n"
    "                     a connection that closes while the loader runs (the host was\n"
    "                     killed, the cable pulled) leaves the device a live loader,\n"
    "                     answering as BCDBFBEE until a REBOOT (printed as above)\n";

namespace {

// Accepts exactly these lower-case words. On anything else it returns false and leaves `out` as it
// was, so a rejected value does not alter the setting.
bool sFlag(const std::string& text, bool& out)
{
    if (text == "1" || text == "true" || text == "yes") {
        out = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "no") {
        out = false;
        return true;
    }
    return false;
}

// N or N,R for --fault-data-count.
bool sDataCount(const std::string& text, UpgradeFaults& f)
{
    // Without a comma, find returns npos and substr takes the whole text. "3" means the third
    // request only, "3,2" the third and fourth, and "3,0" every one from the third on.
    const size_t comma = text.find(',');
    uint64_t from = 0, repeat = 1;
    // N may not be 0, because a dataCountFrom of 0 is how the upgrade handler knows that the fault
    // is off.
    if (!parseNumber(text.substr(0, comma), UINT32_MAX, from) || from == 0) return false;
    if (comma != std::string::npos && !parseNumber(text.substr(comma + 1), UINT32_MAX, repeat))
        return false;
    // Stored only after both parts have been read, so a bad R does not leave half a fault
    // configured.
    f.dataCountFrom = from;
    f.dataCountRepeat = repeat;
    return true;
}

} // namespace

// Tells whether a key belongs to the upgrade settings, so that a caller can pick the right parser
// before it has a value. The comparison is exact and the key comes without leading dashes.
bool isUpgradeKey(const std::string& key)
{
    static const char* const kKeys[] = {
        "load-base", "block-size", "upgrade-uei", "load-reenumerate", "loader-running",
        "away-ms",   "flash-file", "state-file",  "next-build",       "next-version"};
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

// Sets one field from its text form and returns false with a message if the key is unknown or the
// value does not fit. `error` may be null when the caller does not want the message.
bool setUpgradeField(UpgradeProfile& p, const std::string& key, const std::string& value,
                     std::string* error)
{
    uint64_t v = 0;
    // Stays null while the value is acceptable. Otherwise it names what was expected, and the
    // shared code at the end builds the message, as in "block-size needs a number up to 65535, not
    // 'x'".
    const char* need = nullptr;
    if (key == "load-base") {
        if (!parseNumber(value, UINT32_MAX, v))
            need = "a 32-bit address";
        else
            p.loadBase = uint32_t(v);
    } else if (key == "block-size") {
        // The limit given to parseNumber matches the width of the field, so the cast below cannot
        // cut off bits.
        if (!parseNumber(value, 65535, v))
            need = "a number up to 65535";
        else
            p.blockSize = uint16_t(v);
    } else if (key == "upgrade-uei") {
        if (!sFlag(value, p.uei)) need = "1 or 0";
    } else if (key == "load-reenumerate") {
        if (!sFlag(value, p.loadLeaves)) need = "1 or 0";
    } else if (key == "loader-running") {
        if (!sFlag(value, p.loaderRunning)) need = "1 or 0";
    } else if (key == "away-ms") {
        // Ten minutes is the longest leave accepted.
        if (!parseNumber(value, 600000, v))
            need = "a number up to 600000";
        else
            p.awayMs = uint32_t(v);
    } else if (key == "flash-file" || key == "state-file") {
        if (value.empty())
            need = "a path";
        else
            (key == "flash-file" ? p.flashFile : p.stateFile) = value;
    } else if (key == "next-build") {
        if (!parseNumber(value, UINT32_MAX, v)) {
            need = "a 32-bit number";
        } else {
            p.nextBuild = uint32_t(v);
            // A separate flag is needed because 0 is a valid build number and could not stand for
            // "not given".
            p.nextBuildSet = true;
        }
    } else if (key == "next-version") {
        if (!parseVersion(value, p.nextVersion))
            need = "MAJOR.MINOR.PATCH or a packed 32-bit number";
        else
            p.nextVersionSet = true;
    } else {
        if (error) *error = "unknown key '" + key + "' (keys: " + kUpgradeKeys + ")";
        return false;
    }
    if (need) {
        if (error) *error = key + " needs " + need + ", not '" + value + "'";
        return false;
    }
    return true;
}

// Looks at argv[i] and returns how many arguments it used: 1 for a bare flag, 2 for an option with
// its value, 0 if the option is not one of these, -1 on an error. The caller advances by that
// number. `error` has to point to a string here, as several branches write to it without a test.
int parseUpgradeOption(int argc, char** argv, int i, UpgradeProfile& self, UpgradeFaults& f,
                       std::string* error)
{
    const std::string a = argv[i];
    // Null at the end of the command line; the branches that need a value check it before use.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a.compare(0, 2, "--") != 0) return 0;
    const std::string key = a.substr(2);
    // These have to be caught before the isUpgradeKey test. They are keys as well, and there they
    // would swallow the next argument as their value; on the command line their presence alone
    // means 1.
    if (key == "upgrade-uei" || key == "load-reenumerate" || key == "loader-running")
        return setUpgradeField(self, key, "1", error) ? 1 : -1;
    if (isUpgradeKey(key)) {
        if (!next) {
            *error = a + ": a value is missing";
            return -1;
        }
        return setUpgradeField(self, key, next, error) ? 2 : -1;
    }
    if (key == "fault-no-load-reply" || key == "fault-no-reboot") {
        (key == "fault-no-reboot" ? f.noReboot : f.noLoadReply) = true;
        return 1;
    }
    if (key == "fault-live-loader-on-close") {
        f.liveLoaderOnClose = true;
        return 1;
    }
    uint64_t v = 0;
    // For these three, 0 means off in the upgrade handler, so counting starts at 1.
    // fault-stall-after does take 0, which leaves every packet unanswered from the first on.
    const bool counted = key == "fault-bad-sum" || key == "fault-duplicate-status" ||
                         key == "fault-drop-in-firmware";
    if (counted || key == "fault-stall-after") {
        if (!next || !parseNumber(next, UINT32_MAX, v) || (counted && v == 0)) {
            *error = a + (counted ? " needs a number from 1" : " needs a number");
            return -1;
        }
        if (key == "fault-bad-sum") {
            f.badSum = v;
        } else if (key == "fault-duplicate-status") {
            f.duplicateStatus = v;
        } else if (key == "fault-drop-in-firmware") {
            f.dropInFirmware = v;
        } else {
            // The switch is separate from the count because a count of 0 is meaningful.
            f.stall = true;
            f.stallAfter = v;
        }
        return 2;
    }
    if (key == "fault-data-count") {
        if (!next || !sDataCount(next, f)) {
            *error = a + " needs N or N,R (N from 1)";
            return -1;
        }
        return 2;
    }
    // An unknown option is not an error here, so the caller can still offer it to other parsers.
    return 0;
}

} // namespace vm
