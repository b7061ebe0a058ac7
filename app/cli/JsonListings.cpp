#include "JsonListings.h"

#include "Recovery.h"
#include "TextFormat.h"
#include "UpdateServerRequest.h"
#include "aDefs.h"
#include "path.h"

#include <cstdlib>

using nlohmann::json;

namespace {

const char* const kBirdSuffix = ".bird";

std::string sDottedQuad(uint32_t networkOrder)
{
    // The address lies in network byte order: its bytes in memory order are the dotted quad.
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&networkOrder);
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

// A decimal build text as a number; the text itself when it is none.
json sBuildValue(const std::string& text)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || !end || *end != '\0' || value > 0xFFFFFFFFull) return nullptr;
    return value;
}

} // namespace

json JsonDocument(const char* command)
{
    json document = json::object();
    document["schema"] = kJsonSchema;
    document["command"] = command;
    return document;
}

json JsonSerial(uint32_t serialNumber)
{
    return json{{"serial", SerialNumberText(serialNumber)}, {"serialNumber", serialNumber}};
}

json JsonError(aErr code, const std::string& what)
{
    json error{{"code", int(code)},
               {"name", aError_GetErrorText(code)},
               {"text", aError_GetErrorDescription(code)}};
    if (!what.empty()) error["what"] = what;
    return error;
}

const char* JsonLinkName(uint32_t type)
{
    switch (type) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    case SERIAL:
        return "SERIAL";
    case NODARA:
    case NODARA_USB:
    case NODARA_TCPIP:
    case NODARA_SERIAL:
        return "LINKSERVER";
    default:
        return "unknown";
    }
}

json JsonDevice(const DeviceInfo& device)
{
    const linkSpec& spec = device.spec;
    json out = JsonSerial(spec.serial_num);
    out["link"] = JsonLinkName(spec.type);
    if (spec.type == TCPIP) {
        out["ipAddress"] = sDottedQuad(spec.ip_address);
        out["port"] = spec.ip_port;
    } else if (spec.type == USB) {
        out["usbId"] = spec.usb_id;
    }
    out["module"] = spec.module;
    out["router"] = spec.router;
    if (spec.router_serial_num != 0 && spec.router_serial_num != spec.serial_num)
        out["routerSerial"] = SerialNumberText(spec.router_serial_num);
    out["busAddress"] = device.busAddress;
    if (device.error != 0) {
        out["error"] = JsonError(aErr(device.error));
        return out;
    }
    const uint8_t model = static_cast<uint8_t>(spec.model);
    out["model"] = model;
    out["modelName"] = aDefs_GetModelName(model);
    out["version"] = {{"text", std::to_string(device.versionMajor) + "." +
                                   std::to_string(device.versionMinor) + "." +
                                   std::to_string(device.versionPatch)},
                      {"major", device.versionMajor},
                      {"minor", device.versionMinor},
                      {"patch", device.versionPatch}};
    out["build"] = device.build;
    out["name"] = device.name;
    return out;
}

json JsonBuilds(const std::map<std::string, std::string>& builds, const std::string& directory)
{
    json list = json::array();
    for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
        json build{{"build", entry.first}, {"version", entry.second}};
        build["buildNumber"] = sBuildValue(entry.first);
        // The store names a build's file by the listed text and the firmware extension.
        if (!directory.empty()) build["path"] = BuildPath(directory, entry.first + kBirdSuffix);
        list.push_back(build);
    }
    return list;
}

json JsonFingerprint(const Fingerprint& fingerprint, uint8_t chip)
{
    json words = json::array();
    for (uint32_t word : fingerprint.word) words.push_back(SerialNumberText(word));
    return json{{"words", words},
                {"chip", chip == kRecoveryChipLPC   ? "LPC"
                         : chip == kRecoveryChipIMX ? "i.MX"
                                                    : "unknown"}};
}

json JsonStoredDevice(const StoredDevice& device)
{
    json out = JsonSerial(device.serialNumber);
    out["settings"] = json::object();
    for (const auto& entry : device.settings) out["settings"][entry.first] = entry.second;
    out["builds"] = json::array();
    for (const auto& entry : device.builds) {
        json build{{"build", entry.first}, {"buildNumber", sBuildValue(entry.first)}};
        build["version"] = entry.second.empty() ? json(nullptr) : json(entry.second);
        out["builds"].push_back(build);
    }
    out["history"] = device.history;
    return out;
}

bool WriteJson(FILE* to, const json& document)
{
    std::string text;
    try {
        // Texts from devices and files may hold any bytes: invalid UTF-8 becomes U+FFFD.
        text = document.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return false;
    }
    text += '\n';
    const bool written = std::fwrite(text.data(), 1, text.size(), to) == text.size();
    return std::fflush(to) == 0 && written;
}
