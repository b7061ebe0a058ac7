/*
 * Turns the configuration file into Options in three steps: read it whole, parse it into a
 * JsonValue tree, then walk the root object's members. Values are flattened to text so that
 * setIdentityField does the checking, and each element of the root's bus array goes through the
 * same walk with an Identity of its own. Fields are written as they are met.
 */
#include "config.h"

#include "json.h"

#include <fstream>
#include <sstream>

namespace vm {

namespace {

constexpr size_t kMaxConfigSize = 1 << 20;

// A scalar (or, for the fingerprint, an array of scalars) as setIdentityField's text.
bool sText(const JsonValue& v, std::string& out)
{
    switch (v.type) {
    case JsonValue::Number:
    case JsonValue::String:
        // A number keeps its spelling from the file, so 10 arrives as "10": hexadecimal for
        // serial, decimal for model.
        out = v.text;
        return true;
    case JsonValue::Bool: // the upgrade flags
        out = v.boolean ? "1" : "0";
        return true;
    case JsonValue::Array:
        out.clear();
        for (const JsonValue& item : v.items) {
            if (item.type != JsonValue::Number && item.type != JsonValue::String) return false;
            out += (out.empty() ? "" : ",") + item.text;
        }
        return true;
    default:
        return false;
    }
}

bool sIdentity(const JsonValue& object, Identity& id, bool top, Options& options,
               std::string* error)
{
    if (object.type != JsonValue::Object) {
        *error = "expected an object";
        return false;
    }
    for (const auto& member : object.members) {
        const std::string& key = member.first;
        // Within a bus device top is false, so a nested bus is treated as an ordinary key.
        if (top && key == "bus") {
            if (member.second.type != JsonValue::Array) {
                *error = "bus must be an array of objects";
                return false;
            }
            for (const JsonValue& device : member.second.items) {
                Identity busDevice = busDeviceDefaults();
                // The number in the message counts devices already in options.bus: with two
                // stored, a bad third is "bus device 3".
                if (!sIdentity(device, busDevice, false, options, error)) {
                    *error = "bus device " + std::to_string(options.bus.size() + 1) + ": " + *error;
                    return false;
                }
                options.bus.push_back(busDevice);
            }
            continue;
        }
        std::string text;
        if (!sText(member.second, text)) {
            *error = key + " needs a number or a string";
            return false;
        }
        if (!setIdentityField(id, key, text, error)) return false;
    }
    return true;
}

} // namespace

bool loadConfigFile(const std::string& path, Options& options, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read " + path;
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    if (text.size() > kMaxConfigSize) {
        *error = path + " is larger than 1 MiB";
        return false;
    }
    JsonValue root;
    std::string why;
    // A syntax error ends the load before options is touched; a refused value ends it with the
    // earlier members already applied.
    if (!parseJson(text, root, &why) || !sIdentity(root, options.self, true, options, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

} // namespace vm
