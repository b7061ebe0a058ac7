#include "UpdateServerRequest.h"
#include "TextFormat.h"

#include "HTTPRequest.h"
#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

const int kHTTPOK = 200;
const char* const kStatusOK = "ok";
const char* const kListDelimiters = ";\r\n";
// Two non-empty tokens and a delimiter between them need at least three characters, as in "1;2".
const size_t kShortestListEntry = 3;

// Query keys and operation codes of the requests.
const char* const kKeyOperation = "op";
const char* const kKeySerial = "sn";
const char* const kKeyBuild = "bld";
const char* const kKeyFirmware = "fw";
const char* const kKeyNoCalibration = "no_cal";
const char* const kKeyFingerprint = "fp";
const char* const kKeyBrief = "brief";
const char* const kKeyRevision = "rv";
const char* const kOpPing = "hi";
const char* const kOpQueryBuild = "qu";
const char* const kOpGetBuild = "bird";
const char* const kOpBuildList = "builds";
const char* const kOpRecovery = "fix";
const char* const kPingRevision = "2";
const char* const kTrue = "true";
const char* const kFalse = "false";

// Line indexes of the answers (0 is the status line).
const size_t kLineFirstValue = 1;
const size_t kLineSecondValue = 2;

// Only a null url selects the default; an empty string is used as it stands.
std::string _base_url(const char* url)
{
    return url ? url : UpdateServerRequest::DefaultURL();
}

// The frame shared by every request: GET, status 200, an "ok" status line. On success the
// answer's lines are in `lines`.
thread_local std::string tLastFailure;

// A line of the server's answer as it may be shown: printable characters only, cut short.
std::string _printable(const std::string& line)
{
    std::string shown;
    for (const unsigned char c : line)
        if (c >= 0x20 && c < 0x7F && shown.size() < 200) shown += static_cast<char>(c);
    return shown;
}

bool _request(const char* operation, const char* url,
              const std::map<std::string, std::string>& parameters, std::vector<std::string>& lines)
{
    lines.clear();
    tLastFailure.clear();
    try {
        HTTPResponse response = HTTPRequest::GET(_base_url(url), parameters);
        if (response.get_status() != kHTTPOK) {
            tLastFailure = "HTTP status " + std::to_string(response.get_status()) + " from " +
                           HTTPRequest::HostAndPort(_base_url(url));
            if (std::string(operation) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                         static_cast<int>(response.get_status()), response.body().c_str());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", operation,
                         static_cast<int>(response.get_status()), response.body().c_str());
            return false;
        }
        lines = UpdateServerRequest::SplitAnswerLines(response.body());
        if (!UpdateServerRequest::IsStatusOK(lines)) {
            tLastFailure = "The server refused the request: " +
                           (lines.empty() ? std::string("(no answer)") : _printable(lines[0]));
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", operation,
                     response.get_request());
            lines.clear();
            return false;
        }
        return true;
    } catch (const HTTPError& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        tLastFailure = e.reason();
        return false;
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        tLastFailure = e.what();
        return false;
    }
}

// Decimal conversion of one version component as stoi does it (leading blanks and a sign
// allowed, trailing characters ignored); false for no digits or a value outside int.
bool _version_part(const std::string& text, int& value)
{
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // An end pointer still at the start means no digits were found. The int bounds matter where
    // long has 64 bits: 3000000000 converts without ERANGE there but does not fit an int.
    if (end == text.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

const char* const kSortName = "_sortVersion";

void _log_unsortable(const std::string& version)
{
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", kSortName,
             version.c_str());
}

// A version as three 8-bit components (higher components wrap), or invalid.
struct SortKey {
    bool valid = false;
    // Kept apart from valid to tell a version that split but did not convert, and is logged
    // already, from one that did not split at all. A valid key has this set too.
    bool threeParts = false;
    uint8_t part[3] = {0, 0, 0};
};

// A version whose three parts do not convert is logged here; one without three parts only
// when it has to be ordered against a valid one (see SortBuildsByVersion).
SortKey _sort_key(const std::string& version)
{
    SortKey key;
    const std::vector<std::string> parts = UpdateServerRequest::SplitKestrelonVersion(version);
    if (parts.empty()) return key;
    key.threeParts = true;
    for (size_t i = 0; i < 3; ++i) {
        int value = 0;
        if (!_version_part(parts[i], value)) {
            _log_unsortable(version);
            // Parts converted before the failure stay in the key, but _newer does not look at them
            // while valid is false.
            return key;
        }
        // The cast keeps the low eight bits, so a component of 300 is ordered as 44.
        key.part[i] = static_cast<uint8_t>(value);
    }
    key.valid = true;
    return key;
}

// Newest first: a comes before b when b is not at least a, comparing major, minor and
// patch in turn. Invalid versions all sort after the valid ones, so the order stays a
// strict weak ordering.
bool _newer(const SortKey& a, const SortKey& b)
{
    if (a.valid != b.valid) return a.valid;
    // Two invalid versions count as equal, which leaves them in their incoming order under the
    // stable sort.
    if (!a.valid) return false;
    // The swapped arguments give descending order. The parts compare as numbers, so 2.10.0 comes
    // before 2.9.5, which a text comparison would reverse.
    return std::lexicographical_compare(b.part, b.part + 3, a.part, a.part + 3);
}

} // namespace

const char* UpdateServerRequest::DefaultHost()
{
    return KX_SERVER_HOST;
}

std::string UpdateServerRequest::DefaultURL(bool https)
{
    return std::string(https ? "https://" : "http://") + KX_SERVER_HOST + UPDATE_SERVER_PATH;
}

// Blank lines are dropped, so "ok\n\n1205\n" gives "ok" and "1205", and an empty value moves the
// later ones up by one index. A carriage return stays at the end of its line, so a line holding
// nothing else still counts.
std::vector<std::string> UpdateServerRequest::SplitAnswerLines(const std::string& body)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        // The last line may come without a line feed.
        if (end == std::string::npos) end = body.size();
        if (end > start) lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool UpdateServerRequest::IsStatusOK(const std::vector<std::string>& lines)
{
    // Only the first two characters are compared, so a trailing carriage return or further text
    // after "ok" does not matter; upper case does.
    return !lines.empty() && lines[0].compare(0, 2, kStatusOK) == 0;
}

// A missing line leaves its output as it was, so the caller's starting values show what the server
// did not send.
void UpdateServerRequest::ParseQueryBuild(const std::vector<std::string>& lines, std::string& build,
                                          std::string& firmwareId)
{
    if (lines.size() > kLineFirstValue) build = lines[kLineFirstValue];
    if (lines.size() > kLineSecondValue) {
        const std::string& line = lines[kLineSecondValue];
        // Without a carriage return find_first_of gives npos, and substr then takes the whole
        // line.
        firmwareId = line.substr(0, line.find_first_of("\r\n"));
    }
}

void UpdateServerRequest::ParseBuildList(const std::vector<std::string>& lines, BuildMap& builds)
{
    for (size_t i = kLineFirstValue; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() < kShortestListEntry) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        // The first two runs of characters between delimiters are build and version.
        std::string tokens[2];
        // Carries the end of the first token into the search for the second. "1205;1.0.1\r" gives
        // "1205" and "1.0.1", while "1205" alone gives an empty version and is still listed.
        size_t pos = 0;
        for (std::string& token : tokens) {
            const size_t begin = line.find_first_not_of(kListDelimiters, pos);
            if (begin == std::string::npos) break;
            // npos is the largest size_t, so min turns a missing delimiter into the end of the
            // line.
            const size_t end = std::min(line.find_first_of(kListDelimiters, begin), line.size());
            token = line.substr(begin, end - begin);
            pos = end;
        }
        // Reached by a line made up of delimiters only.
        if (tokens[0].empty()) continue;
        builds.insert(std::make_pair(tokens[0], tokens[1]));
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", tokens[0].c_str(),
                 tokens[1].c_str());
    }
}

// Either pointer may be null when the caller does not want that value. A missing line leaves the
// target unchanged, while a line that is there but does not start with a number stores 0.
void UpdateServerRequest::ParseRecoveryInfo(const std::vector<std::string>& lines,
                                            uint32_t* serialNumber, uint32_t* build)
{
    const char* serialText = lines.size() > kLineFirstValue ? lines[kLineFirstValue].c_str() : "";
    const char* buildText = lines.size() > kLineSecondValue ? lines[kLineSecondValue].c_str() : "";
    // The serial number is read as hexadecimal with or without a 0x prefix, so "10" is 16.
    if (serialNumber && lines.size() > kLineFirstValue)
        *serialNumber = static_cast<uint32_t>(std::strtoul(serialText, nullptr, 16));
    // Base 0 lets the prefix decide: "12" is 12, "0x12" is 18 and "012" is 10.
    if (build && lines.size() > kLineSecondValue)
        *build = static_cast<uint32_t>(std::strtoul(buildText, nullptr, 0));
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo",
             lines.empty() ? "" : lines[0].c_str(), serialText, buildText);
}

std::string UpdateServerRequest::LastFailure()
{
    return tLastFailure;
}

// True means a status of 200 and an "ok" line; any further lines of the answer are dropped.
bool UpdateServerRequest::ping(const char* url)
{
    std::vector<std::string> lines;
    return _request("ping", url, {{kKeyOperation, kOpPing}, {kKeyRevision, kPingRevision}}, lines);
}

// The outputs are written only after an accepted answer. True does not promise that both were set,
// since an answer of just "ok" leaves them unchanged.
bool UpdateServerRequest::QueryBuild(uint32_t serialNumber, std::string& build,
                                     std::string& firmwareId, const char* url)
{
    std::vector<std::string> lines;
    if (!_request("QueryBuild", url,
                  {{kKeyOperation, kOpQueryBuild}, {kKeySerial, SerialNumberText(serialNumber)}},
                  lines))
        return false;
    ParseQueryBuild(lines, build, firmwareId);
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const char* firmwareId, const char* build,
                                   std::string& payload, const char* url, bool noCalibration)
{
    std::vector<std::string> lines;
    const std::map<std::string, std::string> parameters = {
        // Both may come from the server's earlier answer: escaped, so that they stay values.
        {kKeyBuild, HTTPRequest::Escape(build ? build : "")},
        {kKeyFirmware, HTTPRequest::Escape(firmwareId ? firmwareId : "")},
        {kKeyNoCalibration, noCalibration ? kTrue : kFalse},
        {kKeyOperation, kOpGetBuild},
        {kKeySerial, SerialNumberText(serialNumber)}};
    if (!_request("GetBuild", url, parameters, lines)) return false;
    payload.clear();
    if (lines.size() > kLineFirstValue) payload = lines[kLineFirstValue];
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serialNumber, BuildMap& builds, const char* url)
{
    // Cleared before the request, unlike the outputs of GetBuild and QueryBuild, so a failure
    // leaves an empty list.
    builds.clear();
    std::vector<std::string> lines;
    if (!_request("GetBuildList", url,
                  {{kKeyOperation, kOpBuildList}, {kKeySerial, SerialNumberText(serialNumber)}},
                  lines))
        return false;
    ParseBuildList(lines, builds);
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serialNumber,
                                          uint32_t* build, const char* url)
{
    // A non-null fingerprint must point to at least four words.
    if (!fingerprint) return false;
    char fp[64];
    // %%20 prints a literal %20, the space in its URL form, because BuildURL does no escaping.
    // Four words of 8 digits and three separators of 3 characters make 41, which fits the buffer
    // with its terminator.
    std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
                  fingerprint[2], fingerprint[3]);
    std::vector<std::string> lines;
    if (!_request("GetRecoveryInfo", url,
                  {{kKeyBrief, kTrue}, {kKeyFingerprint, fp}, {kKeyOperation, kOpRecovery}}, lines))
        return false;
    ParseRecoveryInfo(lines, serialNumber, build);
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitKestrelonVersion(const std::string& version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        parts.push_back(
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

// Each key is computed once before sorting, so a version that does not convert is logged once and
// not on every comparison. Versions 1.2.0, 1.10.0 and "beta" come out as 1.10.0, 1.2.0, "beta",
// and "beta" is logged because the others have three parts.
UpdateServerRequest::BuildVector UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds)
{
    std::vector<std::pair<SortKey, std::pair<std::string, std::string>>> keyed;
    keyed.reserve(builds.size());
    bool anyThreeParts = false;
    for (const auto& entry : builds) {
        keyed.emplace_back(_sort_key(entry.second), entry);
        anyThreeParts = anyThreeParts || keyed.back().first.threeParts;
    }
    // A version without three parts cannot be compared with one that has them.
    if (anyThreeParts)
        for (const auto& k : keyed)
            if (!k.first.threeParts) _log_unsortable(k.second.second);
    // Stability keeps builds with equal versions in the order in which the map lists them.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return _newer(a.first, b.first); });
    BuildVector sorted;
    sorted.reserve(keyed.size());
    for (auto& k : keyed) sorted.push_back(std::move(k.second));
    return sorted;
}
