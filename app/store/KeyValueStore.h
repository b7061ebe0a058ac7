// An ordered table of text settings kept in memory and in a plain "key=value" file, one
// entry a line in key order. Knows whether it holds unsaved changes and stamps the file's
// creation and every saved change with the local time.
#ifndef UPDATER_KEYVALUESTORE_H
#define UPDATER_KEYVALUESTORE_H

#include <cstdint>
#include <map>
#include <string>

class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
    // Largest settings file read; lines may be of any length within it.
    static constexpr size_t MAX_FILE_BYTES = 1024u * 1024u;

    // An empty store; when path is not NULL, Load(path).
    explicit KeyValueStore(const char* path = nullptr);

    // Reads path (NULL: nothing happens) into the table; lines read replace equal keys.
    // A file that does not exist is created with a "CREATED_TIME" entry. A file that is a
    // symbolic link, not a regular file, larger than MAX_FILE_BYTES or unreadable is not
    // read and sets problem.
    void Load(const char* path);
    // Writes the table to path (may be NULL: the last path, else ".settings"), replacing
    // the old file as a whole. A changed store gets "UPDATED_TIME" first. Failures are only
    // logged and leave the store changed. Writes nothing while problem is set: a file that
    // was not read whole is never replaced by what was read of it.
    void Save(const char* path = nullptr);

    // The value's text, or NULL when the key is absent. Valid until the store changes.
    const char* operator[](const std::string& key) const;

    // The value when present (even empty); else def when not NULL; else "".
    std::string GetString(const std::string& key, const char* def = nullptr) const;

    // Typed reads; def when the value is empty or absent. An absent key is added with an
    // empty value (the store does not count that as a change).
    int GetInt(const std::string& key, int def = 0);
    uint32_t GetHex(const std::string& key, uint32_t def = 0);
    bool GetBOOL(const std::string& key, bool def = false);
    double GetDouble(const std::string& key, double def = 0.0);

    // Setters: "%d", "%f", the text unchanged (NULL counts as ""), "0x%08X". The store is
    // changed only when the text differs from the current one. Each returns true.
    bool Add(const std::string& key, int value);
    bool Add(const std::string& key, double value);
    bool Add(const std::string& key, const char* value);
    bool Add(const std::string& key, const std::string& value);
    bool AddHex(const std::string& key, uint32_t value);
    // Copies every entry of other, overwriting equal keys; marks the store changed.
    bool Add(const KeyValueStore& other);
    bool Clear();

    std::string path;
    std::map<std::string, std::string> entries;
    bool dirty = false;
    // Why the last Load could not read its file ("Settings file PATH is a symbolic link");
    // empty when it read the file whole or created it.
    std::string problem;

private:
    void _save(const char* path, const std::string& now);
    void _set(const std::string& key, const std::string& text);
};

#endif
