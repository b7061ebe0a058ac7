// The texts of the ISP protocol: return-code names, the uuencoding of data lines, sums and
// the readers of status and number lines. None of them touches the port.
#include "NXPSerial.h"

#include "Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr size_t kLineEndSize = 2;
constexpr size_t kNumberMax = 32; // longest number line read (GetLine's capacity)
constexpr uint8_t kUUFirst = 0x20;
constexpr uint8_t kUULast = 0x60; // the backquote, written for the value 0
constexpr uint8_t kSixBits = 0x3F;

// The length is tested first, so the subtraction in the pointer cannot run before the start of a
// line shorter than two characters.
bool sEndsLine(const char* line, size_t n)
{
    return n >= kLineEndSize && std::memcmp(line + n - kLineEndSize, kLineEnd, kLineEndSize) == 0;
}

// Both the space (0x20) and the backquote (0x60) decode to 0: 0x60 - 0x20 is 0x40, and the six-bit
// mask clears it. The cast to unsigned makes characters above 0x7F fail the upper bound instead of
// appearing negative.
bool sUUValue(char c, uint8_t& value)
{
    const uint8_t u = static_cast<uint8_t>(c);
    if (u < kUUFirst || u > kUULast) return false;
    value = (u - kUUFirst) & kSixBits;
    return true;
}

} // namespace

// Indexed directly by return code, so the order of the names is part of the protocol. The last
// slot is the fallback GetErrorText() uses for codes outside the table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Takes the raw answer text: strtol stops at the line end, so "7\r\n" gives INVALID_SECTOR. The
// pointer returned belongs to the static table and must not be freed.
const char* NXPSerialClass::GetErrorText(const char* text)
{
    if (!text) return ERROR_TEXT[MAX_ERROR];
    const long code = std::strtol(text, nullptr, 0);
    return (code >= 0 && code <= MAX_ERROR) ? ERROR_TEXT[code] : ERROR_TEXT[MAX_ERROR];
}

// Adds the raw bytes, not their encoded characters, modulo 2^32. Both directions of transfer rely
// on this same sum.
uint32_t NXPSerialClass::sum(const uint8_t* data, size_t n)
{
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i) total += data[i];
    return total;
}

// The mask lets callers pass bytes whose upper bits still hold parts of a neighbouring value.
char NXPSerialClass::uuchar(uint8_t value)
{
    value &= kSixBits;
    return static_cast<char>(value == 0 ? kUULast : value + kUUFirst);
}

// Writes a count character, four characters per started group of three bytes, and a NUL. Returns
// the bytes encoded, which may be fewer than asked because n is capped to one line; 0 with line
// untouched means there was too little room. Four bytes make 2 groups and need room for 1 + 8 + 1
// = 10 characters.
size_t NXPSerialClass::uuencode(const uint8_t* data, size_t n, char* line, size_t room)
{
    if (n > MAX_BYTES_PER_LINE) n = MAX_BYTES_PER_LINE;
    const size_t groups = (n + 2) / 3;
    if (!line || room < 1 + 4 * groups + 1) return 0;
    size_t at = 0;
    line[at++] = uuchar(static_cast<uint8_t>(n));
    for (size_t g = 0; g < groups; ++g) {
        // Zeros fill a last group that has fewer than three bytes; the count character tells the
        // decoder to drop them.
        uint8_t b[3] = {0, 0, 0};
        for (size_t k = 0; k < 3 && 3 * g + k < n; ++k) b[k] = data[3 * g + k];
        // The bytes 43 61 74 split into 0x10, 0x36, 0x05 and 0x34, written as "0V%T".
        line[at++] = uuchar(b[0] >> 2);
        line[at++] = uuchar(static_cast<uint8_t>((b[0] << 4) | (b[1] >> 4)));
        line[at++] = uuchar(static_cast<uint8_t>((b[1] << 2) | (b[2] >> 6)));
        line[at++] = uuchar(b[2]);
    }
    line[at] = '\0';
    return n;
}

// Expects the line without its line end. A return of 0 means the line was refused or announced no
// bytes. A bad character in a later group is found after earlier groups were stored, so out may be
// partly overwritten even then.
size_t NXPSerialClass::uudecode(const char* line, size_t length, uint8_t* out, size_t room)
{
    uint8_t count = 0;
    if (!line || length == 0 || !sUUValue(line[0], count)) return 0;
    // Checked before anything is stored, so a corrupted count character cannot push the output
    // past room.
    if (count > room || count > MAX_BYTES_PER_LINE) return 0;
    // A count of 4 needs 1 + 4 * 2 = 9 characters; both shorter and longer lines are refused.
    const size_t needed = 1 + 4 * ((count + 2u) / 3u);
    if (length < needed) {
        Log::log(DEBUG_NXPSerial_E, "Error buffer overrun\n");
        return 0;
    }
    if (length > needed) return 0;
    size_t stored = 0;
    for (size_t at = 1; at < needed; at += 4) {
        uint8_t v[4];
        for (size_t k = 0; k < 4; ++k)
            if (!sUUValue(line[at + k], v[k])) return 0;
        const uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                                  static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2)),
                                  static_cast<uint8_t>((v[2] << 6) | v[3])};
        // Stops at the announced count, which leaves out the padding of the last group.
        for (size_t k = 0; k < 3 && stored < count; ++k) out[stored++] = bytes[k];
    }
    return stored;
}

// Accepts exactly one or two decimal digits and the line end, so "19\r\n" gives 19 while an echoed
// command or a number line is refused. The code is left untouched on false.
bool NXPSerialClass::ParseStatusLine(const char* line, size_t n, int& code)
{
    if (!line || !sEndsLine(line, n)) return false;
    const size_t digits = n - kLineEndSize;
    if (digits < 1 || digits > 2) return false;
    int value = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        value = value * 10 + (line[i] - '0');
    }
    code = value;
    return true;
}

bool NXPSerialClass::ParseNumberLine(const char* line, size_t n, uint32_t& value)
{
    // The limit on n also bounds the copy below: at most 30 digits and a NUL go into text.
    if (!line || !sEndsLine(line, n) || n > kNumberMax) return false;
    const size_t digits = n - kLineEndSize;
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
    // first character has to be a digit.
    if (digits == 0 || line[0] < '0' || line[0] > '9') return false;
    char text[kNumberMax + 1];
    std::memcpy(text, line, digits);
    text[digits] = '\0';
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 follows the prefix: "16" and "0x10" both give 16, while "010" is octal and gives 8.
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    // The end pointer refuses trailing text such as "12a", and the last test refuses values that
    // need more than 32 bits, such as 4294967296.
    if (errno != 0 || end != text + digits || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}
