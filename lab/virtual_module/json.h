// A small JSON reader for the module's configuration file: objects, arrays, strings (with
// the usual escapes, \u as UTF-8), numbers kept as their text, true, false and null. Nesting is
// limited to 16 levels; duplicate keys are refused.
#ifndef VM_JSON_H
#define VM_JSON_H

#include <string>
#include <utility>
#include <vector>

namespace vm {

struct JsonValue {
    enum Type { Null, Bool, Number, String, Array, Object };
    Type type = Null;
    bool boolean = false;
    std::string text; // a string's contents, or a number as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members; // in file order
};

// Parses a whole document. False with "line N: what" in *error.
bool parseJson(const std::string& document, JsonValue& out, std::string* error);

} // namespace vm

#endif
