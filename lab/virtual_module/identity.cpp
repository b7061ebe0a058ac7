/*
 * Converts the text form of a device's identity into typed fields and back. setIdentityField picks
 * a parser by key, and parseIdentitySpec cuts a command-line spec into pairs and feeds them to it
 * one by one. Number parsing and version packing are shared helpers, so a value means the same
 * whichever way it came in. finishIdentity has to run after the last field is set, because it
 * derives the fingerprint from the final serial number.
 */
#include "identity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vm {

const char* const kIdentityKeys = "address, serial, model, version, build, name, router-address, "
                                  "features, fingerprint, serial-error";

namespace {

// Also the top byte that 2.15 would have in the legacy layout (2 << 4 | 15), so legacy versions up
// to 2.14 stay below it and versionText can tell the layouts apart.
constexpr uint32_t kCurrentVersionMarker = 0x2F;
constexpr size_t kMaxNameText = 4096;

// Hexadecimal with or without 0x, up to 8 digits (serial numbers and fingerprint words).
bool sHex32(std::string text, uint32_t& out)
{
    // A bare "0x" is too short to be stripped and then fails the digit check on its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    // Checked before the conversion because strtoul itself would accept signs, leading blanks and
    // trailing text.
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    out = uint32_t(strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Packs major.minor.patch the way modules report it: the current layout (marker 0x2F) from
// 2.15 on, the legacy one (4-bit major and minor, 24-bit patch) before.
uint32_t sPack(unsigned major, unsigned minor, unsigned patch)
{
    // 2.15.3 becomes 0x2F020F03, while 2.14.7 takes the legacy path and becomes 0x2E000007.
    if (major > 2 || (major == 2 && minor > 14))
        return kCurrentVersionMarker << 24 | major << 16 | minor << 8 | patch;
    return (major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFF);
}

// "MAJOR.MINOR.PATCH" (each 0..255) or a packed value as a number.
bool sVersion(const std::string& text, uint32_t& out)
{
    // Without a dot the text is the packed word itself: "3" means the value 3, not version 3.0.0.
    if (text.find('.') == std::string::npos) {
        uint64_t v = 0;
        if (!parseNumber(text, UINT32_MAX, v)) return false;
        out = uint32_t(v);
        return true;
    }
    unsigned major = 0, minor = 0, patch = 0;
    char extra = 0;
    // The final %c converts only if something follows the patch number, so "1.2.3x" gives 4 and
    // "1.2" gives 2; both are refused.
    if (sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 || major > 255 ||
        minor > 255 || patch > 255)
        return false;
    out = sPack(major, minor, patch);
    return true;
}

bool sFingerprint(const std::string& text, uint32_t (&words)[4])
{
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = text.find(',', start);
        // The first three words must end at a comma and the fourth must not, so "1,2,3" fails at
        // its third word and a fifth word fails at the fourth.
        if ((i < 3) != (comma != std::string::npos)) return false;
        const std::string word = text.substr(start, i < 3 ? comma - start : std::string::npos);
        if (!sHex32(word, words[i])) return false;
        start = comma + 1;
    }
    return true;
}

} // namespace

// Each branch either stores the value or points need at a description of what was expected; the
// end of the function turns a set need into the error message. error may be null.
bool setIdentityField(Identity& id, const std::string& key, const std::string& value,
                      std::string* error)
{
    uint64_t v = 0;
    const char* need = nullptr;
    if (key == "address") {
        if (!parseNumber(value, 254, v) || v < 2 || (v & 1))
            need = "an even number from 2 to 254";
        else
            id.address = uint8_t(v);
    } else if (key == "serial") {
        if (!sHex32(value, id.serial)) need = "up to 8 hexadecimal digits";
    } else if (key == "model") {
        if (!parseNumber(value, 255, v))
            need = "a number up to 255";
        else
            id.model = uint8_t(v);
    } else if (key == "version") {
        if (!sVersion(value, id.version)) need = "MAJOR.MINOR.PATCH or a packed 32-bit number";
    } else if (key == "build") {
        if (!parseNumber(value, UINT32_MAX, v))
            need = "a 32-bit number";
        else
            id.build = uint32_t(v);
    } else if (key == "name") {
        if (value.size() > kMaxNameText)
            need = "at most 4096 bytes";
        else
            id.name = value;
    } else if (key == "router-address") {
        // Zero is allowed here, unlike for address: the Device constructor then takes the router
        // address passed to it.
        if (!parseNumber(value, 254, v) || (v & 1))
            need = "an even number up to 254";
        else
            id.routerAddress = uint8_t(v);
    } else if (key == "features") {
        if (!parseNumber(value, UINT32_MAX, v))
            need = "a 32-bit number";
        else
            id.features = uint32_t(v);
    } else if (key == "fingerprint") {
        // The flag is set only after all four words parse; it keeps finishIdentity from replacing
        // them.
        if (!sFingerprint(value, id.fingerprint))
            need = "four hexadecimal words, comma-separated";
        else
            id.fingerprintSet = true;
    } else if (key == "serial-error") {
        if (!parseNumber(value, 127, v))
            need = "an error code up to 127";
        else
            id.serialError = uint8_t(v);
    } else if (isUpgradeKey(key)) {
        // Upgrade keys return directly, since setUpgradeField is handed error itself and need
        // stays unused.
        return setUpgradeField(id.upgrade, key, value, error);
    } else {
        if (error)
            *error =
                "unknown key '" + key + "' (keys: " + kIdentityKeys + ", " + kUpgradeKeys + ")";
        return false;
    }
    if (need) {
        if (error) *error = key + " needs " + need + ", not '" + value + "'";
        return false;
    }
    return true;
}

bool parseIdentitySpec(const std::string& spec, Identity& id, std::string* error)
{
    size_t start = 0;
    // The comparison is <= so that an empty spec or a trailing comma yields an empty pair, which
    // is refused for lacking '='. After the last pair start is size + 1, which ends the loop.
    while (start <= spec.size()) {
        size_t end = spec.find(',', start);
        if (end == std::string::npos) end = spec.size();
        const std::string pair = spec.substr(start, end - start);
        // Only the first '=' splits, so "name=a=b" sets the name to "a=b".
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) {
            if (error) *error = "'" + pair + "' is not KEY=VALUE";
            return false;
        }
        std::string value = pair.substr(equals + 1);
        // The fingerprint's words are comma-separated too: they follow as bare words.
        if (pair.compare(0, equals, "fingerprint") == 0) {
            // Takes up to three more words and moves end past them, so
            // "fingerprint=1,2,3,4,model=5" resumes at model. With fewer words left, sFingerprint
            // refuses the value.
            for (int i = 0; i < 3 && end < spec.size(); ++i) {
                const size_t next = spec.find(',', end + 1);
                const size_t stop = next == std::string::npos ? spec.size() : next;
                value += "," + spec.substr(end + 1, stop - end - 1);
                end = stop;
            }
        }
        if (!setIdentityField(id, pair.substr(0, equals), value, error)) return false;
        start = end + 1;
    }
    return true;
}

// setIdentityField refuses address 0, so an address still 0 after parsing means none was given.
Identity busDeviceDefaults()
{
    Identity id;
    id.address = 0;
    id.serial = 0;
    id.name = "bus device";
    return id;
}

void finishIdentity(Identity& id)
{
    if (id.fingerprintSet) return;
    // Serial 0x40F5849A gives 0x51E4958B as word 0; the masks go on to 0x44444444 for word 3.
    for (uint32_t i = 0; i < 4; ++i) id.fingerprint[i] = id.serial ^ (0x11111111u * (i + 1));
}

bool parseVersion(const std::string& text, uint32_t& packed)
{
    return sVersion(text, packed);
}

std::string versionText(uint32_t packed)
{
    char text[32];
    // 0x2F020F03 prints as 2.15.3 from its three low bytes; 0x2E000007 prints as 2.14.7 from two
    // 4-bit fields and a 24-bit patch.
    if ((packed >> 24) >= kCurrentVersionMarker) {
        snprintf(text, sizeof text, "%u.%u.%u", (packed >> 16) & 0xFF, (packed >> 8) & 0xFF,
                 packed & 0xFF);
    } else {
        snprintf(text, sizeof text, "%u.%u.%u", packed >> 28, (packed >> 24) & 0xF,
                 packed & 0xFFFFFF);
    }
    return text;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t& out)
{
    // strtoull would accept a leading minus and wrap the result to a large number.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // must not linger. Base 0 makes "010" equal 8. On failure out stays unchanged.
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

} // namespace vm
