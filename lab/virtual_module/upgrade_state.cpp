/*
 * Holds a device's flash contents as address segments and turns them, together with the upgrade
 * counters, into output for readers outside the module. Writes merge into one ordered map whose
 * segments neither overlap nor touch, and the byte count, the serialized image and the marker
 * lookup rely on that. The JSON text takes its counters and flash size from the state, while
 * build, version and away come from the caller. The file writer knows nothing of these formats and
 * replaces whole files only.
 */
#include "upgrade_state.h"

#include "identity.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace vm {

namespace {

constexpr char kMarkerTag[] = "VMFW";
// The array holds a fifth byte, the terminating NUL, so its sizeof would not do here.
constexpr size_t kMarkerTagSize = 4;
constexpr size_t kMarkerVersionSize = 16;
// 24 bytes: tag at 0 to 3, build at 4 to 7, version text at 8 to 23.
constexpr size_t kMarkerSize = kMarkerTagSize + 4 + kMarkerVersionSize;

void sPut32(std::vector<uint8_t>& out, uint64_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

} // namespace

void FlashImage::write(uint32_t address, const uint8_t* bytes, size_t length)
{
    // Without this return an empty segment could enter the map, and marker() might then look at it
    // as the lowest one.
    if (length == 0) return;
    // The top of the address space clips what does not fit.
    const size_t kept = size_t(std::min<uint64_t>(length, (uint64_t(1) << 32) - address));
    uint64_t start = address;
    // 64 bits are needed: 32 bytes at 0xFFFFFFF0 are clipped to 16 and end at 0x100000000, which
    // would wrap to 0 in 32 bits.
    uint64_t end = start + kept;
    // A write inside a segment or at its end that reaches no other segment (a loader's next
    // block, the usual case) goes into that segment as it stands, so that a transfer costs its
    // bytes and not the image's size per block.
    auto at = m_segments.upper_bound(address);
    if (at != m_segments.begin()) {
        auto before = std::prev(at);
        std::vector<uint8_t>& b = before->second;
        const uint64_t segmentEnd = before->first + uint64_t(b.size());
        // A following segment that starts exactly at end also counts as reached, so it goes to the
        // merge below and no two segments are left touching.
        if (segmentEnd >= start && (at == m_segments.end() || at->first > end)) {
            if (end > segmentEnd) b.resize(size_t(end - before->first));
            std::copy(bytes, bytes + kept, b.begin() + long(start - before->first));
            return;
        }
    }
    // Every segment that touches [start, end) joins the new one.
    auto first = m_segments.upper_bound(address);
    if (first != m_segments.begin()) {
        auto before = std::prev(first);
        if (before->first + before->second.size() >= start) first = before;
    }
    auto last = first;
    // With segments 0..4 and 8..12, a write to 4..8 takes in both: start becomes 0 and end becomes
    // 12.
    while (last != m_segments.end() && last->first <= end) {
        start = std::min<uint64_t>(start, last->first);
        end = std::max<uint64_t>(end, last->first + last->second.size());
        ++last;
    }
    std::vector<uint8_t> merged(size_t(end - start));
    for (auto it = first; it != last; ++it)
        std::copy(it->second.begin(), it->second.end(), merged.begin() + long(it->first - start));
    // Copied after the old segments so that the new bytes win where they overlap.
    std::copy(bytes, bytes + kept, merged.begin() + long(address - start));
    // The erase must come first: a joined segment may have the same start address, and emplace
    // leaves an existing key's value alone.
    m_segments.erase(first, last);
    m_segments.emplace(uint32_t(start), std::move(merged));
}

size_t FlashImage::bytes() const
{
    size_t n = 0;
    for (const auto& s : m_segments) n += s.second.size();
    return n;
}

std::vector<uint8_t> FlashImage::serialize() const
{
    std::vector<uint8_t> out;
    for (const auto& s : m_segments) {
        sPut32(out, s.first);
        sPut32(out, s.second.size());
        out.insert(out.end(), s.second.begin(), s.second.end());
    }
    return out;
}

bool FlashImage::marker(uint32_t* build, uint32_t* version) const
{
    if (m_segments.empty()) return false;
    const std::vector<uint8_t>& b = m_segments.begin()->second;
    // A marker written in several adjoining pieces is still found, because write() has merged
    // them.
    if (b.size() < kMarkerSize || memcmp(b.data(), kMarkerTag, kMarkerTagSize) != 0) return false;
    std::string text(b.begin() + kMarkerTagSize + 4, b.begin() + kMarkerSize);
    text = text.substr(0, text.find('\0'));
    // For text of blanks only, find_last_not_of returns npos, and npos + 1 is 0, so everything is
    // erased and the dot check then fails.
    text.erase(text.find_last_not_of(' ') + 1);
    uint32_t packed = 0;
    if (text.find('.') == std::string::npos || !parseVersion(text, packed)) return false;
    *build = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    *version = packed;
    return true;
}

const char* modeName(UpgradeState::Mode mode)
{
    switch (mode) {
    case UpgradeState::Mode::Firmware:
        return "firmware";
    case UpgradeState::Mode::Receiving:
        return "receiving";
    case UpgradeState::Mode::Loader:
        return "loader";
    }
    return "?";
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error)
{
    // The temporary lies beside the target because rename cannot cross file systems.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t done = 0;
    // A short write continues at done, and an interrupted one is retried.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // close can report a late write error, so it is checked before the rename.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        *error = path + ": " + strerror(errno);
        unlink(temporary.c_str());
    }
    return ok;
}

std::string upgradeStateJson(const UpgradeState& state, uint32_t build, uint32_t version, bool away)
{
    const UpgradeCounters& c = state.counters;
    const std::pair<const char*, uint64_t> counters[] = {
        {"init", c.init},         {"prepare", c.prepare},
        {"data", c.data},         {"dataBytes", c.dataBytes},
        {"ueiSets", c.ueiSets},   {"ueiBytes", c.ueiBytes},
        {"sum", c.sum},           {"write", c.write},
        {"load", c.load},         {"reboot", c.reboot},
        {"boots", c.boots},       {"ignored", c.ignored},
        {"ramBytes", c.ramBytes}, {"flashBytes", state.flash.bytes()},
        {"build", build},
    };
    std::string out = "{\n";
    for (const auto& counter : counters)
        out +=
            "  \"" + std::string(counter.first) + "\": " + std::to_string(counter.second) + ",\n";
    // "firmware" until LOAD (also while receiving loader blocks), then "loader".
    const bool loader = state.mode == UpgradeState::Mode::Loader;
    out += std::string("  \"mode\": \"") + (loader ? "loader" : "firmware") + "\",\n";
    // Receiving therefore shows mode "firmware" with initialised true.
    out += std::string("  \"initialised\": ") +
           (state.mode != UpgradeState::Mode::Firmware ? "true" : "false") + ",\n";
    out += std::string("  \"away\": ") + (away ? "true" : "false") + ",\n";
    out += "  \"version\": \"" + versionText(version) + "\"\n}\n";
    return out;
}

} // namespace vm
