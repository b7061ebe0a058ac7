// The local store: a directory tree with one directory per device, named by its serial
// number ("%08X"), holding the BIRD files downloaded for it and its ".settings" file.
// UpdaterStore is the root; UpdaterStoreItem is one entry (a device directory or a file in
// one) with that entry's settings.
#ifndef UPDATER_UPDATERSTORE_H
#define UPDATER_UPDATERSTORE_H

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "aError.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One line of a device's history: an update, recovery or download and how it ended.
struct HistoryEntry {
    std::string command; // "update", "recovery" or "download"
    std::string from;    // the build the device ran before ("-" when not known)
    std::string to;      // the build or file installed or fetched
    int code = 0;        // the aErr result
    double seconds = 0;  // how long it took
    std::string note;    // the user's text for this run (may be empty)
};

// The history line of entry at time: fields separated by tabs, in the order time, command,
// from, to, "CODE NAME", seconds, note. Tabs and line ends inside a field become spaces.
std::string FormatHistoryLine(const HistoryEntry& entry, const std::string& time);

enum store_item_t {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2,
};

class UpdaterStoreItem {
public:
    // Largest history file read before a line is appended.
    static constexpr size_t MAX_HISTORY_BYTES = 16u * 1024u * 1024u;

public:
    // Names nothing; its settings are not tied to a file.
    UpdaterStoreItem() = default;
    // Loads settings from basePath/name/.settings, creating that file when missing; with
    // loadSettings false the item only names the entry and nothing is read or made.
    UpdaterStoreItem(const std::string& basePath, const std::string& name, store_item_t kind,
                     bool loadSettings = true);

    bool IsValid() const { return !basePath.empty() && !name.empty(); }

    // Empty unless the item is a device directory that exists and is a symbolic link or no
    // folder; then "Module folder PATH is a symbolic link" (or "is not a folder"). Nothing
    // is read from or written into such a folder.
    std::string FolderProblem() const;
    // Why basePath/name/fileName may not be written: the folder's problem, or the file
    // itself is a symbolic link or not a regular file ("PATH is a symbolic link"). Empty
    // when it may.
    std::string FileProblem(const std::string& fileName) const;

    // Replaces basePath/name/fileName with count bytes, atomically.
    // aErrNone on success; aErrNotFound when data is NULL, the file cannot be created or
    // FileProblem names a reason;
    // aErrIO when writing, flushing or renaming fails (the old file is then unchanged).
    aErr WriteFile(const std::string& fileName, const uint8_t* data, size_t count) const;

    // Loads basePath/name/fileName. Throws std::runtime_error "Invalid bird <path>" when
    // the header test fails (followed by ": " and the reason when the file is a symbolic
    // link, not a regular file or in a folder FolderProblem refuses), "Failed to load bird
    // data" when loading fails.
    BirdFile ReadBirdFile(const std::string& fileName) const;

    // Appends the entry, stamped with the local time, to basePath/name/.history; the file
    // is replaced as a whole so that a reader never sees half a line. aErrNotFound when the
    // item names nothing; else as WriteFile.
    aErr AppendHistory(const HistoryEntry& entry) const;
    // The lines of the history file, oldest first; empty when there is none.
    std::vector<std::string> ReadHistory() const;

    std::string basePath;
    std::string name;
    store_item_t kind = STORE_ITEM_NONE;
    KeyValueStore settings;
};

class UpdaterStore {
public:
    static constexpr uint16_t DIRECTORY_MODE = 0755;
    static constexpr const char* HISTORY_FILENAME = ".history";

    // Ensures the root exists; throws std::runtime_error when it cannot be created or is
    // not a directory. With ensureRoot false (a reader, a dry run) a missing root is taken as
    // an empty store and nothing is made.
    explicit UpdaterStore(const std::string& root, bool ensureRoot = true);

    const char* BasePath() const { return basePath.c_str(); }

    // Ensures root/SERIAL (or root/name) and returns its item; may throw as the constructor,
    // and throws "UpdaterStore: module folder PATH is a symbolic link" for a link.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string& name);

    // The root entry whose own name is SERIAL (or name). item (may be NULL) is filled only
    // when found.
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item = nullptr) const;
    bool FindDevice(const std::string& name, UpdaterStoreItem* item = nullptr) const;

    // Appends one item per entry of the device's directory whose name does not begin with
    // "." (directory order). Always true; items is untouched when there is no directory.
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const;

    // Why the device's folder cannot be used (UpdaterStoreItem::FolderProblem); empty when
    // it is a folder or does not exist.
    std::string DeviceProblem(uint32_t serial) const;

    // The serial numbers of the device directories under the root (names of eight hex
    // digits), in increasing order.
    std::vector<uint32_t> ListDevices() const;

    std::string basePath;
};

#endif
