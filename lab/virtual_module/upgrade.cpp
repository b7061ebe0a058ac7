// The device side of the upgrade protocol: one function per exchange, one mode setter, and
// the faults a host must survive. Each device (the module and every bus device) keeps its own
// state (Device::upgrade) and settings (Identity::upgrade).
#include "upgrade.h"

#include "module.h"
#include "protocols.h"
#include "flash_file.h"
#include "uei.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vm {

namespace {

using Mode = UpgradeState::Mode;
using Bytes = std::vector<uint8_t>;

// The serial number the family's live loader answers with.
constexpr uint32_t kLiveLoaderSerial = 0xBCDBFBEE;

// Appends the low `width` bytes of v, most significant first: 0x1234 with width 2 adds 0x12, then
// 0x34. Counting down with `i-- > 0` ends cleanly at 0 although i is unsigned. The width may be at
// most 4, since a shift of 32 bits or more on v is undefined.
void sPut(Bytes& out, uint32_t v, size_t width)
{
    for (size_t i = width; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
}

// Holds no state of its own beyond the module reference; whatever a request changes lives in the
// device's UpgradeState, so one object serves every device. A normal upgrade runs INIT, then
// PREPARE, DATA and SUM for RAM, then LOAD, then PREPARE, DATA, SUM and WRITE for flash, and last
// REBOOT, whose effects are applied in onReturn.
class Upgrade {
public:
    explicit Upgrade(Module& m) : m_m(m)
    {
        // Covers the devices the module has at this moment, so bus devices must be in place before
        // the handlers are installed. The save gives each device with a state file an initial one
        // before any request arrives.
        for (Device& d : m.devices()) {
            // A loader started by a boot ROM runs from the start, with an empty flash image.
            if (profile(d).loaderRunning) d.upgrade.mode = Mode::Loader;
            saveState(d);
        }
    }

    // Entry point for each packet of command 95. The second byte chooses the path: with operation
    // bits it is a UEI option byte (0x8A is a set of option 10), without them a sub-command.
    void onRequest(Session& s, Device& d, const Packet& p)
    {
        UpgradeState& u = d.upgrade;
        const UpgradeFaults& f = m_m.options().upgradeFaults;
        // With stallAfter 3, packets 1 to 3 are handled and the fourth is ignored. Ignored packets
        // do not raise `packets`, so the device stays stalled.
        if (f.stall && u.packets >= f.stallAfter) {
            ++u.counters.ignored;
            m_m.log(s, d, "upgrade packet of %zu bytes: stalled (no answer)", p.data.size());
            saveState(d);
            return;
        }
        ++u.packets;
        // The size test has to come first, because a packet holding nothing but the command has no
        // data[1] to look at.
        if (p.data.size() >= kUpBareSize && (p.data[1] & kOpMask)) {
            setOption(s, d, p);
        } else if (p.data.size() < kUpBareSize) {
            malformed(s, d, p, "no sub-command");
        } else {
            switch (p.data[1]) {
            case kUpInit:
                init(s, d, p);
                break;
            case kUpPrepare:
                prepare(s, d, p);
                break;
            case kUpData:
                data(s, d, p);
                break;
            case kUpLoad:
                load(s, d, p);
                break;
            case kUpSum:
                sum(s, d, p);
                break;
            case kUpWrite:
                write(s, d, p);
                break;
            case kUpReboot:
                reboot(s, d, p);
                break;
            default:
                malformed(s, d, p, "unknown sub-command");
                break;
            }
        }
        // answer() has saved already where a reply went out. This save covers the paths without
        // one, such as REBOOT or a chunk with more to follow, and changes made after the reply,
        // such as the leave of a LOAD.
        saveState(d);
    }

    // Back from a leave: after a REBOOT with the new firmware's identity, in resident mode.
    void onReturn(Device& d)
    {
        // Every return counts as a boot, also after a LOAD that re-enumerates or a dropped link.
        // Those two leave `rebooting` false, so mode, flash image and serial number stay as they
        // were.
        UpgradeState& u = d.upgrade;
        ++u.counters.boots;
        if (u.rebooting) {
            u.rebooting = false;
            // New firmware is taken only if the loader was running when REBOOT arrived. A REBOOT
            // in receiving mode brings the device back with its old build and version.
            if (u.loaderRan) takeNewFirmware(d);
            if (u.loaderRan && u.ownSerial) {
                d.id.serial = u.ownSerial;
                u.ownSerial = 0;
                announceSerial(d);
            }
            u.loaderRan = false;
            setMode(d, Mode::Firmware, "rebooted");
        }
        saveState(d);
    }

    // A connection closed: with the fault, every loader left by its host (the module's own,
    // a bus device's) keeps running as the live loader.
    void onClose()
    {
        if (!m_m.options().upgradeFaults.liveLoaderOnClose) return;
        for (Device& d : m_m.devices()) {
            // A leave can close connections itself, so devices that are away or rebooting are
            // skipped. A nonzero ownSerial marks a device that is a live loader already; a second
            // change would overwrite its saved number with the loader's.
            if (m_m.isAway(d) || d.upgrade.mode != Mode::Loader || d.upgrade.ownSerial ||
                d.upgrade.rebooting)
                continue;
            if (!m_m.options().quiet)
                m_m.say("device %u: host gone while the loader runs (fault)",
                        unsigned(d.id.address));
            becomeLiveLoader(d);
            saveState(d);
        }
    }

private:
    const UpgradeProfile& profile(const Device& d) const { return d.id.upgrade; }

    // It answers with the live loader's serial number until a REBOOT.
    void becomeLiveLoader(Device& d)
    {
        // The real number has to be saved before it is overwritten. Callers make sure ownSerial is
        // 0 first, as nothing else keeps that number.
        d.upgrade.ownSerial = d.id.serial;
        d.id.serial = kLiveLoaderSerial;
        announceSerial(d);
    }

    // The module's own device changed the serial number it answers with: a line on standard
    // output, also when quiet, so that a USB bench bridging it re-enumerates it under that
    // number (on USB the number is the device's serial string, not a reply).
    void announceSerial(const Device& d)
    {
        if (&d == &m_m.self()) m_m.say("serial %08X", unsigned(d.id.serial));
    }

    // Valid in every mode, so a host can start over at any time, even while the loader runs.
    // Nothing is accepted until a PREPARE follows.
    void init(Session& s, Device& d, const Packet& p)
    {
        // Each request checks its length before touching its counter, so a malformed one is
        // answered but not counted as that request.
        if (p.data.size() != kUpBareSize) return malformed(s, d, p, "INIT");
        UpgradeState& u = d.upgrade;
        ++u.counters.init;
        setMode(d, Mode::Receiving, "INIT");
        // Needed although the mode was just set: setMode does nothing when the device is already
        // receiving, and a repeated INIT must still drop the old bytes and sum.
        startTransfer(u, false, 0);
        m_m.log(s, d, "upgrade INIT -> load base 0x%08X", profile(d).loadBase);
        Bytes r = {kCmdUpgrade, kUpInit};
        sPut(r, profile(d).loadBase, 4);
        answer(s, d, r);
    }

    // Opens a block transfer at the given address. Whether the block is meant for RAM or flash
    // follows from the mode; the flags are checked for range and logged.
    void prepare(Session& s, Device& d, const Packet& p)
    {
        if (p.data.size() != kUpPrepareSize || p.data[2] > kUpMaxFlags)
            return malformed(s, d, p, "PREPARE");
        UpgradeState& u = d.upgrade;
        ++u.counters.prepare;
        const uint32_t address = readBigEndian(p.data.data() + 3, 4);
        const uint16_t block = profile(d).blockSize;
        uint8_t code = kUpOk;
        // A refused PREPARE leaves the transfer state alone. The reply still carries the block
        // size after the status, so its length does not depend on the outcome.
        if (u.mode == Mode::Firmware)
            code = kUpWrongState;
        else
            startTransfer(u, true, address);
        m_m.log(s, d, "upgrade PREPARE %s 0x%08X flags %u -> status %u, block %u",
                u.mode == Mode::Loader ? "flash" : "RAM", address, unsigned(p.data[2]),
                unsigned(code), unsigned(block));
        Bytes tail = {code};
        sPut(tail, block, 2);
        status(s, d, tail);
    }

    // Replies with the number of bytes taken rather than a status. Zero means that nothing was
    // prepared, that the length was outside 1..26, or that the transfer is full.
    void data(Session& s, Device& d, const Packet& p)
    {
        const size_t n = p.data.size() - kUpBareSize;
        UpgradeState& u = d.upgrade;
        ++u.counters.data;
        const uint64_t k = ++u.dataRequests;
        const UpgradeFaults& f = m_m.options().upgradeFaults;
        size_t accepted = 0;
        // With dataCountFrom 3 and dataCountRepeat 2, requests 3 and 4 are hit and 5 is normal
        // again; a repeat of 0 has no end. The bytes are dropped before take(), so buffer and sum
        // do not move, while a request of 26 bytes is told 25.
        if (n > 0 && f.dataCountFrom && k >= f.dataCountFrom &&
            (f.dataCountRepeat == 0 || k < f.dataCountFrom + f.dataCountRepeat)) {
            m_m.log(s, d, "upgrade DATA of %zu bytes -> %zu (fault: all discarded)", n, n - 1);
            answer(s, d, {kCmdUpgrade, kUpData, uint8_t(n - 1)});
            return;
        }
        // Accepted is at most 26 here, so it fits the single reply byte.
        if (n >= 1 && n <= kUpMaxData && u.prepared) accepted = take(d, p.data.data() + 2, n);
        u.counters.dataBytes += accepted;
        m_m.log(s, d, "upgrade DATA of %zu bytes -> %zu accepted (%zu buffered)", n, accepted,
                u.transfer.size());
        answer(s, d, {kCmdUpgrade, kUpData, uint8_t(accepted)});
    }

    // Starts the loader only from receiving mode. In firmware mode or with the loader already
    // running it is answered the same way but changes nothing, so a repeated LOAD does not wipe
    // blocks already in flash.
    void load(Session& s, Device& d, const Packet& p)
    {
        if (p.data.size() != kUpBareSize) return malformed(s, d, p, "LOAD");
        UpgradeState& u = d.upgrade;
        ++u.counters.load;
        const bool starts = u.mode == Mode::Receiving;
        if (starts) {
            setMode(d, Mode::Loader, "LOAD");
            // The RAM transfer ends here; the loader needs a PREPARE of its own before it takes
            // data.
            startTransfer(u, false, 0);
            u.flash.clear(); // the loader starts an empty image
        }
        const bool quiet = m_m.options().upgradeFaults.noLoadReply;
        m_m.log(s, d, "upgrade LOAD -> %s%s", starts ? "loader runs" : "nothing to run",
                quiet ? " (fault: no reply)" : "");
        if (!quiet) answer(s, d, {kCmdUpgrade, kUpLoad});
        // The leave comes after the reply, which could not reach the host once the device is away.
        if (starts && profile(d).loadLeaves) m_m.leave(d, profile(d).awayMs);
    }

    // Reports the running sum kept by take() and leaves the transfer as it is, so it can be asked
    // repeatedly. With nothing buffered the sum is 0.
    void sum(Session& s, Device& d, const Packet& p)
    {
        if (p.data.size() != kUpBareSize) return malformed(s, d, p, "SUM");
        UpgradeState& u = d.upgrade;
        ++u.counters.sum;
        uint32_t reported = u.sum;
        const uint64_t badSum = m_m.options().upgradeFaults.badSum;
        // The replies are counted only while the fault is configured. Just the reported copy is
        // raised, so the next SUM is correct again.
        if (badSum && ++u.sumReplies == badSum) ++reported;
        m_m.log(s, d, "upgrade SUM of %zu bytes -> 0x%08X%s", u.transfer.size(), reported,
                reported != u.sum ? " (fault: plus 1)" : "");
        Bytes tail = {kUpOk};
        sPut(tail, reported, 4);
        status(s, d, tail);
    }

    // Commits the buffered block to the flash image and opens the next transfer right behind it. A
    // refused WRITE keeps buffer, sum and address, so the host can still ask for the sum or send a
    // corrected count.
    void write(Session& s, Device& d, const Packet& p)
    {
        if (p.data.size() != kUpWriteSize) return malformed(s, d, p, "WRITE");
        UpgradeState& u = d.upgrade;
        ++u.counters.write;
        const uint32_t count = readBigEndian(p.data.data() + 2, 2);
        uint8_t code = kUpOk;
        if (u.mode != Mode::Loader)
            code = kUpWrongState;
        else if (count == 0 || count > profile(d).blockSize || count != u.transfer.size())
            code = kUpBadCount;
        // Copied because startTransfer moves u.address on, while the flash file and the log still
        // need the start of this block.
        const uint32_t at = u.address;
        const uint64_t drop = m_m.options().upgradeFaults.dropInFirmware;
        // Counts only writes that would have succeeded, and none once the device is a live loader.
        // The host gets no status, and the block is missing from the image.
        if (code == kUpOk && drop && !u.ownSerial && ++u.flashWrites == drop) {
            // The link drops mid-flash; the loader keeps running under the loader's number.
            m_m.log(s, d, "upgrade WRITE %u bytes at 0x%08X -> link dropped (fault)", count, at);
            becomeLiveLoader(d);
            m_m.leave(d, profile(d).awayMs);
            return;
        }
        if (code == kUpOk) {
            // The image has to take the bytes before startTransfer clears the buffer. A block of
            // 256 at 0x1000 leaves the next transfer prepared at 0x1100, so consecutive blocks
            // need no further PREPARE.
            u.flash.write(at, u.transfer.data(), count);
            startTransfer(u, true, at + count);
        }
        saveFlash(d, at, code == kUpOk ? count : 0);
        m_m.log(s, d, "upgrade WRITE %u bytes at 0x%08X -> status %u", count, at, unsigned(code));
        status(s, d, {code});
    }

    // Only notes what is to happen and leaves; onReturn does the rest. loaderRan is recorded now
    // because it decides there whether the flash image becomes the new firmware.
    void reboot(Session& s, Device& d, const Packet& p)
    {
        if (p.data.size() != kUpBareSize) return malformed(s, d, p, "REBOOT");
        UpgradeState& u = d.upgrade;
        ++u.counters.reboot;
        if (m_m.options().upgradeFaults.noReboot) {
            m_m.log(s, d, "upgrade REBOOT -> ignored (fault)");
            return;
        }
        m_m.log(s, d, "upgrade REBOOT -> away for %u ms", profile(d).awayMs);
        u.rebooting = true;
        u.loaderRan = u.mode == Mode::Loader;
        m_m.leave(d, profile(d).awayMs);
    }

    // A byte-array set of option 10: its whole value joins the block transfer at once.
    void setOption(Session& s, Device& d, const Packet& p)
    {
        UeiRequest r;
        // On false the request has been dealt with, including any error reply, so nothing more may
        // be sent.
        if (!acceptUeiRequest(m_m, s, d, p, r)) return;
        UpgradeState& u = d.upgrade;
        uint8_t error = 0;
        Bytes bytes;
        // The order decides which error a host sees: entity, then option, then operation.
        // receiveChunk is reached last, so no chunks are gathered for a request that is refused
        // anyway. A finished transfer may still have set `error`.
        if (!profile(d).uei)
            error = kErrInvalidEntity;
        else if (r.option != kUpgradeOption)
            error = kErrInvalidOption;
        else if (r.op != kOpSet)
            error = kErrMode;
        else if (receiveChunk(s, d, r, &bytes, &error, kUpMaxTransfer) == Chunk::More)
            return;
        if (!error && !u.prepared) error = kErrMode;
        // Unlike DATA, a set is taken whole or not at all. With 6 bytes of room a set of 7 is a
        // size error, while a DATA of 7 has 6 accepted. The subtraction cannot wrap, since take()
        // never fills past the ceiling.
        if (!error && bytes.size() > kUpMaxTransfer - u.transfer.size()) error = kErrSize;
        if (error) {
            m_m.log(s, d, "upgrade %s option %u -> error %u", r.op == kOpSet ? "set" : "get",
                    unsigned(r.option), unsigned(error));
            answer(s, d, ueiError(r, error));
            return;
        }
        take(d, bytes.data(), bytes.size());
        ++u.counters.ueiSets;
        u.counters.ueiBytes += bytes.size();
        m_m.log(s, d, "upgrade set option 10: %zu bytes -> ack (%zu buffered)", bytes.size(),
                u.transfer.size());
        answer(s, d, ueiAck(r));
    }

    void malformed(Session& s, Device& d, const Packet& p, const char* what)
    {
        m_m.log(s, d, "upgrade %s: %zu data bytes -> status %u", what, p.data.size(),
                unsigned(kUpMalformed));
        status(s, d, {kUpMalformed});
    }

    // Every reply goes out after the state file shows the request, so that a host that has
    // the reply finds the request counted.
    void answer(Session& s, Device& d, const Bytes& reply)
    {
        saveState(d);
        m_m.reply(s, d, reply);
    }

    // A status reply 5F 07 TAIL, twice when the duplicate fault says so.
    void status(Session& s, Device& d, const Bytes& tail)
    {
        // The repeat is sent through answer() directly, so it is not counted as a status reply
        // itself.
        Bytes r = {kCmdUpgrade, kUpStatusReply};
        r.insert(r.end(), tail.begin(), tail.end());
        answer(s, d, r);
        const uint64_t duplicate = m_m.options().upgradeFaults.duplicateStatus;
        if (duplicate && ++d.upgrade.statusReplies == duplicate) answer(s, d, r);
    }

    // Bytes of the block transfer, as many as its ceiling leaves room for (a loader block may
    // be longer than the block size, which only bounds a WRITE); how many were taken.
    size_t take(Device& d, const uint8_t* bytes, size_t n)
    {
        // The one place where transfer bytes are added, which keeps `sum` equal to the 32-bit sum
        // of the buffer: FF 02 gives 0x101. Bytes that do not fit are left out of both.
        UpgradeState& u = d.upgrade;
        const size_t taken = std::min(n, kUpMaxTransfer - u.transfer.size());
        for (size_t i = 0; i < taken; ++i) u.sum += bytes[i];
        u.transfer.insert(u.transfer.end(), bytes, bytes + taken);
        if (u.mode == Mode::Receiving) u.counters.ramBytes += taken;
        return taken;
    }

    // Resets buffer, sum and address together; clearing one alone would make SUM or WRITE disagree
    // with the data.
    static void startTransfer(UpgradeState& u, bool prepared, uint32_t address)
    {
        u.prepared = prepared;
        u.address = address;
        u.transfer.clear();
        u.sum = 0;
    }

    // Entering firmware mode also closes the transfer, so DATA is refused until INIT and PREPARE
    // come again. The flash image stays until the next LOAD clears it.
    void setMode(Device& d, Mode mode, const char* why)
    {
        UpgradeState& u = d.upgrade;
        if (u.mode == mode) return;
        if (!m_m.options().quiet)
            m_m.say("device %u upgrade mode %s -> %s (%s)", unsigned(d.id.address),
                    modeName(u.mode), modeName(mode), why);
        u.mode = mode;
        if (mode == Mode::Firmware) startTransfer(u, false, 0);
    }

    // A marker in the flash image supplies both build and version. Without one, each is replaced
    // on its own if its setting was given and otherwise keeps its value.
    void takeNewFirmware(Device& d)
    {
        uint32_t build = 0, version = 0;
        const UpgradeProfile& p = profile(d);
        if (d.upgrade.flash.marker(&build, &version)) {
            d.id.build = build;
            d.id.version = version;
        } else {
            if (p.nextBuildSet) d.id.build = p.nextBuild;
            if (p.nextVersionSet) d.id.version = p.nextVersion;
        }
        if (!m_m.options().quiet)
            m_m.say("device %u runs build %u version %s", unsigned(d.id.address), d.id.build,
                    versionText(d.id.version).c_str());
    }

    // After a WRITE of length bytes at address (0: none written).
    void saveFlash(Device& d, uint32_t address, size_t length)
    {
        const std::string& path = profile(d).flashFile;
        if (path.empty()) return;
        UpgradeState& u = d.upgrade;
        // Created at the first WRITE and kept in the device's state, so later saves go through the
        // same object. A failed save is reported on stderr and does not change the WRITE status.
        if (!u.flashFile) u.flashFile = std::make_shared<FlashFile>(path);
        std::string error;
        if (!u.flashFile->save(u.flash, address, length, &error))
            fprintf(stderr, "virtual_module: flash file %s\n", error.c_str());
    }

    // Does nothing for a device without a state file. A write error goes to stderr and the
    // protocol carries on.
    void saveState(const Device& d)
    {
        const std::string& path = profile(d).stateFile;
        if (path.empty()) return;
        std::string error;
        const std::string text =
            upgradeStateJson(d.upgrade, d.id.build, d.id.version, m_m.isAway(d));
        if (!writeFileAtomically(path, text, &error))
            fprintf(stderr, "virtual_module: state file %s\n", error.c_str());
    }

    Module& m_m;
};

} // namespace

void installUpgrade(Module& m)
{
    // The three handlers share ownership, so the object lives as long as any of them. It refers
    // back to the module, which therefore has to outlive them.
    auto upgrade = std::make_shared<Upgrade>(m);
    m.addHandler(kCmdUpgrade, [upgrade](Session& s, Device& d, const Packet& p) {
        upgrade->onRequest(s, d, p);
    });
    m.addReturnHandler([upgrade](Device& d) { upgrade->onReturn(d); });
    m.addCloseHandler([upgrade](Session&) { upgrade->onClose(); });
}

} // namespace vm
