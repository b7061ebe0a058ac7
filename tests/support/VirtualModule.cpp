/*
 * Turns a ModuleIdentity into the forms the virtual module takes, runs that program, and decodes
 * the files and reports it produces. sFields() is the single list of identity fields, and the
 * command-line options, the bus device text and the JSON configuration are all made from it, so a
 * field added there reaches all three. VirtualModule::start() launches the program and waits for
 * its "listening" lines, from which it takes the host, port and terminal path. The readers of
 * binary data share one big-endian decoder.
 */
#include "VirtualModule.h"

#include "TestSupport.h"

#include <algorithm>
#include <cstdio>

namespace testsupport {

namespace {

constexpr int kStartMs = 5000;
const std::string kTcpLine = "listening tcp ";
const std::string kUdpLine = "listening udp ";
const std::string kPtyLine = "listening pty ";

bool sHas(const std::vector<std::string>& options, const char* option)
{
    return std::find(options.begin(), options.end(), option) != options.end();
}

uint32_t sBigEndian32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift, so a high top byte cannot overflow a
    // signed int. Bytes 00 00 01 02 give 258.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string sHex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", v);
    return text;
}

// The identity's fields that differ from zero, as key and text value.
std::vector<std::pair<std::string, std::string>> sFields(const ModuleIdentity& id)
{
    std::vector<std::pair<std::string, std::string>> fields;
    if (id.address) fields.emplace_back("address", std::to_string(id.address));
    // The serial goes out as eight hex digits without a prefix, unlike the decimal fields around
    // it: 4660 becomes "00001234".
    if (id.serial) fields.emplace_back("serial", sHex(id.serial));
    if (id.model) fields.emplace_back("model", std::to_string(id.model));
    if (!id.version.empty()) fields.emplace_back("version", id.version);
    if (id.build) fields.emplace_back("build", std::to_string(id.build));
    if (!id.name.empty()) fields.emplace_back("name", id.name);
    if (id.features) fields.emplace_back("features", std::to_string(id.features));
    if (id.serialError) fields.emplace_back("serial-error", std::to_string(id.serialError));
    // Here 0 is a value that gets passed on; a negative number means the field is left out.
    if (id.blockSize >= 0) fields.emplace_back("block-size", std::to_string(id.blockSize));
    if (id.upgradeUei) fields.emplace_back("upgrade-uei", "1");
    if (id.loadReenumerate) fields.emplace_back("load-reenumerate", "1");
    if (id.loaderRunning) fields.emplace_back("loader-running", "1");
    if (id.awayMs) fields.emplace_back("away-ms", std::to_string(id.awayMs));
    if (!id.flashFile.empty()) fields.emplace_back("flash-file", id.flashFile);
    if (!id.stateFile.empty()) fields.emplace_back("state-file", id.stateFile);
    if (id.nextBuild) fields.emplace_back("next-build", std::to_string(id.nextBuild));
    if (!id.nextVersion.empty()) fields.emplace_back("next-version", id.nextVersion);
    return fields;
}

std::string sJsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04X", unsigned(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string sJsonObject(const ModuleIdentity& id)
{
    std::string out = "{";
    for (const auto& field : sFields(id))
        out += (out.size() > 1 ? ", " : "") + sJsonString(field.first) + ": " +
               sJsonString(field.second);
    return out + "}";
}

} // namespace

std::vector<std::string> identityOptions(const ModuleIdentity& identity)
{
    std::vector<std::string> options;
    for (const auto& field : sFields(identity)) {
        options.push_back("--" + field.first);
        // The upgrade flags stand alone on the command line.
        if (field.first != "upgrade-uei" && field.first != "load-reenumerate" &&
            field.first != "loader-running")
            options.push_back(field.second);
    }
    return options;
}

std::vector<std::string> busDeviceOptions(const ModuleIdentity& device)
{
    std::string spec;
    // Flags keep their value here, unlike on the command line: address 5 with upgradeUei set gives
    // "address=5,upgrade-uei=1".
    for (const auto& field : sFields(device))
        spec += (spec.empty() ? "" : ",") + field.first + "=" + field.second;
    return {"--bus-device", spec};
}

std::string moduleConfigJson(const ModuleIdentity& identity, const std::vector<ModuleIdentity>& bus)
{
    std::string out = sJsonObject(identity);
    out.pop_back(); // reopen the object for the bus
    // An identity without set fields leaves just "{", so no comma may come first and the result
    // starts {"bus": [. Otherwise the comma separates "bus" from the last field.
    out += std::string(out.size() > 1 ? ", " : "") + "\"bus\": [";
    for (size_t i = 0; i < bus.size(); ++i) out += (i ? ", " : "") + sJsonObject(bus[i]);
    return out + "]}\n";
}

std::map<std::string, std::string> readUpgradeState(const std::string& path)
{
    // One "key": value per line, as the module writes it.
    std::map<std::string, std::string> state;
    const std::string text = readFile(path);
    size_t at = 0;
    while ((at = text.find('"', at)) != std::string::npos) {
        const size_t keyEnd = text.find('"', at + 1);
        // A failed search gives npos, and searching from npos fails again, so the one check below
        // covers all three. The last entry needs its newline too, or it is not read.
        const size_t colon = text.find(':', keyEnd);
        const size_t lineEnd = text.find('\n', colon);
        if (keyEnd == std::string::npos || colon == std::string::npos ||
            lineEnd == std::string::npos)
            break;
        // Takes the rest of the line and strips it step by step: for "build": 12, it goes from "
        // 12," to "12," to "12". A quoted value then loses its quotes, so numbers and strings both
        // end up as plain text.
        std::string value = text.substr(colon + 1, lineEnd - colon - 1);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == ',') value.pop_back();
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        state[text.substr(at + 1, keyEnd - at - 1)] = value;
        // Moves past the value, so its quotes are not taken for the start of a key.
        at = lineEnd;
    }
    return state;
}

bool readFlashImage(const std::string& path, std::vector<FlashSegment>* segments)
{
    segments->clear();
    const std::string text = readFile(path);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t at = 0;
    while (at < text.size()) {
        // Each segment is a big-endian address and length of four bytes each, then the data.
        // Comparing against the bytes left, rather than adding length to at, cannot overflow. On a
        // cut-off file the segments read before it stay in the vector.
        if (text.size() - at < 8) return false;
        FlashSegment s;
        s.address = sBigEndian32(p + at);
        const uint32_t length = sBigEndian32(p + at + 4);
        at += 8;
        if (text.size() - at < length) return false;
        s.bytes.assign(p + at, p + at + length);
        at += length;
        segments->push_back(std::move(s));
    }
    // An empty file and one that cannot be read both arrive as "" and count as failure.
    return !text.empty();
}

std::vector<uint8_t> firmwareMarker(uint32_t build, const std::string& version)
{
    std::vector<uint8_t> out = {'V', 'M', 'F', 'W'};
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(build >> shift));
    // The version fills exactly 16 bytes, padded with zeros or cut, so the marker is 24 bytes long
    // whatever the text. Build 258 is written before it as 00 00 01 02.
    for (size_t i = 0; i < 16; ++i) out.push_back(i < version.size() ? uint8_t(version[i]) : 0);
    return out;
}

bool parseModuleReport(const uint8_t* wire, size_t size, ModuleReport* report)
{
    // The size is tested before any byte is indexed. The length byte leaves out the address and
    // itself, hence the 2 subtracted. The report is untouched when this returns false.
    if (!wire || size != kReportWireSize || wire[1] != kReportWireSize - 2 ||
        wire[2] != kCmdFault || wire[3] != kFaultReport)
        return false;
    report->received = sBigEndian32(wire + 4);
    report->heartbeatReplies = sBigEndian32(wire + 8);
    report->wrongHeartbeatReplies = sBigEndian32(wire + 12);
    report->droppedEchoes = sBigEndian32(wire + 16);
    return true;
}

bool VirtualModule::start(const std::vector<std::string>& options)
{
    stop();
    // The launcher's words come first, so when it is not empty it is the program started and the
    // module's path is its argument.
    std::vector<std::string> argv = launcher;
    argv.push_back(buildDir() + "/lab/virtual_module");
    argv.insert(argv.end(), options.begin(), options.end());
    process = Process::start(argv);
    if (!process) return false;
    // The module prints the TCP line first (ADDR:PORT), then discovery's, then the
    // pseudo-terminal's.
    std::string line;
    if (!sHas(options, "--no-tcp")) {
        if (!process->waitForLine(kTcpLine, line, kStartMs)) return false;
        const std::string where = line.substr(line.find(kTcpLine) + kTcpLine.size());
        const size_t colon = where.rfind(':');
        if (colon == std::string::npos) return false;
        host = where.substr(0, colon);
        port = uint16_t(std::stoi(where.substr(colon + 1)));
    }
    // The wait must match the options: a line the module was not asked to print would only run
    // into the timeout.
    if (sHas(options, "--discovery") && !process->waitForLine(kUdpLine, line, kStartMs))
        return false;
    if (!sHas(options, "--no-pty")) {
        if (!process->waitForLine(kPtyLine, line, kStartMs)) return false;
        ptyPath = line.substr(line.find(kPtyLine) + kPtyLine.size());
    }
    return true;
}

void VirtualModule::stop()
{
    // The process object stays after the stop; the pointer is null only when nothing was started
    // or the launch failed.
    if (process) process->stop();
}

} // namespace testsupport
