/*
 * Keeps text settings in a sorted map and copies them to and from a "key=value" file. Load parses
 * the file into the map, or writes a new stamped file when there is none. The typed setters pass
 * through _set, which compares old and new text to decide whether the store is dirty, and a dirty
 * store gets a fresh time stamp in _save. A failed read leaves its reason in problem, and _save
 * writes nothing while that is set, so a Load that succeeds has to come before saving works again.
 */
#include "KeyValueStore.h"
#include "TextFormat.h"

#include "AtomicFile.h"
#include "Log.h"
#include "RegularFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void _trim_right(std::string& s)
{
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
    size_t n = s.size();
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
    s.resize(n);
}

// One settings line (already known to be long enough and not a comment, line feed cut)
// into key and value.
void _parse_line(const std::string& line, std::string& key, std::string& value)
{
    size_t begin = 0;
    while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
    // The first '=' splits the line, so a value may contain more of them: "  a = b=c " gives begin
    // 2, eq 4, key "a" and value "b=c" once both are trimmed.
    const size_t eq = line.find('=', begin);
    if (eq == std::string::npos) {
        // Without '=' the whole line is the key; it is saved later as "key=".
        key.assign(line, begin, std::string::npos);
        value.clear();
    } else {
        key.assign(line, begin, eq - begin);
        size_t v = eq + 1;
        while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v]))) ++v;
        value.assign(line, v, std::string::npos);
    }
    _trim_right(key);
    _trim_right(value);
}

} // namespace

KeyValueStore::KeyValueStore(const char* p)
{
    if (p) Load(p);
}

void KeyValueStore::Load(const char* p)
{
    if (!p) return;
    std::string text, why;
    // Never through a link, never blocking on a FIFO, never more than the cap.
    if (!ReadRegularFile(p, FileLinks::Refuse, MAX_FILE_BYTES, text, why)) {
        // Taken before the string and log calls below, which may change errno.
        const int error = errno;
        if (error != ENOENT) {
            // Kept from every later save: a file not read whole must not be replaced.
            path = p;
            problem = std::string("Settings file ") + p + " " + why;
            Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: %s\n",
                     problem.c_str());
            return;
        }
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", p,
                 error);
        // Must come before _save, which refuses to write while problem is set.
        problem.clear();
        // One time text for both stamps: the new file's two entries always agree.
        const std::string now = CurrentTimeText();
        Add(KEY_CREATED_TIME, now);
        _save(p, now);
        return;
    }
    path = p;
    dirty = false;
    problem.clear();

    // The table is not cleared first, so entries from before stay unless the file names them, and
    // a key repeated in the file ends with its last value.
    std::string key, value, line;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // The line's length counts its line feed, as the shortest-line rule is written.
        const size_t length = (end == std::string::npos ? text.size() : end + 1) - at;
        line.assign(text, at, end == std::string::npos ? std::string::npos : end - at);
        at += length;
        // "a=" with its line feed counts 3 and is kept; a blank line counts 1 and is skipped.
        // Passing the length test also means line has at least two characters, so line[0] exists.
        // A '#' after leading spaces does not make a comment.
        if (length < 3 || line[0] == '#') continue;
        _parse_line(line, key, value);
        entries[key] = value;
    }
}

void KeyValueStore::Save(const char* p)
{
    _save(p, std::string());
}

void KeyValueStore::_save(const char* p, const std::string& now)
{
    if (!problem.empty()) {
        Log::log(DEBUG_Attributes, "Attibutes: not saving: %s\n", problem.c_str());
        return;
    }
    if (p) {
        path = p;
    } else if (path.empty()) {
        path = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n", path.c_str());
    }
    // An unchanged store is still written, but keeps its old stamp.
    if (dirty) Add(KEY_UPDATED_TIME, now.empty() ? CurrentTimeText() : now);

    std::string text;
    for (const auto& entry : entries) {
        text += entry.first;
        text += '=';
        text += entry.second;
        text += '\n';
    }
    aErr e = AtomicWriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (e == aErrNotFound) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path.c_str(), errno);
        // Returns with dirty still set, so the next save stamps and tries again.
        return;
    }
    if (e != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 path.c_str(), errno);
        return;
    }
    dirty = false;
}

const char* KeyValueStore::operator[](const std::string& key) const
{
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const std::string& key, const char* def) const
{
    auto it = entries.find(key);
    if (it != entries.end()) return it->second;
    return def ? std::string(def) : std::string();
}

int KeyValueStore::GetInt(const std::string& key, int def)
{
    // The map's own operator[] inserts a missing key, which is why this read is not const. Text
    // that is not a number gives 0, not def.
    const std::string& v = entries[key];
    return v.empty() ? def : std::atoi(v.c_str());
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t def)
{
    const std::string& v = entries[key];
    // Base 16 accepts the "0x" prefix AddHex writes: "0x000000FF" reads back as 255.
    return v.empty() ? def : static_cast<uint32_t>(std::strtol(v.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool def)
{
    const std::string& v = entries[key];
    // Read as a number: "2" is true, while the word "true" converts to 0 and is false.
    return v.empty() ? def : std::atoi(v.c_str()) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double def)
{
    const std::string& v = entries[key];
    return v.empty() ? def : std::atof(v.c_str());
}

void KeyValueStore::_set(const std::string& key, const std::string& text)
{
    auto it = entries.find(key);
    // An absent key set to "" is no change, in line with the empty entries the typed reads insert.
    const bool differs = it == entries.end() ? !text.empty() : it->second != text;
    if (differs) dirty = true;
    entries[key] = text;
}

// std::to_string writes exactly "%d" and "%f".
bool KeyValueStore::Add(const std::string& key, int value)
{
    _set(key, std::to_string(value));
    return true;
}

bool KeyValueStore::Add(const std::string& key, double value)
{
    // Six decimals are kept: 0.1234567 is stored as "0.123457".
    _set(key, std::to_string(value));
    return true;
}

bool KeyValueStore::Add(const std::string& key, const char* value)
{
    _set(key, value ? std::string(value) : std::string());
    return true;
}

bool KeyValueStore::Add(const std::string& key, const std::string& value)
{
    _set(key, value);
    return true;
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    _set(key, text);
    return true;
}

bool KeyValueStore::Add(const KeyValueStore& other)
{
    // Goes round _set, so nothing is compared and the store becomes dirty even when other is
    // empty.
    for (const auto& entry : other.entries) entries[entry.first] = entry.second;
    dirty = true;
    return true;
}

bool KeyValueStore::Clear()
{
    // path and problem stay as they are; a save after this writes just the new UPDATED_TIME entry,
    // unless problem blocks it.
    entries.clear();
    dirty = true;
    return true;
}
