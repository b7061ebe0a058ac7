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

enum store_item_t {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2,
};

class UpdaterStoreItem {
public:
    // Names nothing; its settings are not tied to a file.
    UpdaterStoreItem() = default;
    // Loads settings from basePath/name/.settings, creating that file when missing.
    UpdaterStoreItem(const std::string& basePath, const std::string& name, store_item_t kind);

    bool IsValid() const { return !basePath.empty() && !name.empty(); }

    // Replaces basePath/name/fileName with count bytes, atomically.
    // aErrNone on success; aErrNotFound when data is NULL or the file cannot be created;
    // aErrIO when writing, flushing or renaming fails (the old file is then unchanged).
    aErr WriteFile(const std::string& fileName, const uint8_t* data, size_t count) const;

    // Loads basePath/name/fileName. Throws std::runtime_error "Invalid bird <path>" when
    // the header test fails, "Failed to load bird data" when loading fails.
    BirdFile ReadBirdFile(const std::string& fileName) const;

    std::string basePath;
    std::string name;
    store_item_t kind = STORE_ITEM_NONE;
    KeyValueStore settings;
};

class UpdaterStore {
public:
    static constexpr uint16_t DIRECTORY_MODE = 0755;

    // Ensures the root exists; throws std::runtime_error when it cannot be created or is
    // not a directory.
    explicit UpdaterStore(const std::string& root);

    const char* BasePath() const { return basePath.c_str(); }

    // Ensures root/SERIAL (or root/name) and returns its item; may throw as the constructor.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string& name);

    // The root entry whose own name is SERIAL (or name). item (may be NULL) is filled only
    // when found.
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item = nullptr) const;
    bool FindDevice(const std::string& name, UpdaterStoreItem* item = nullptr) const;

    // Appends one item per entry of the device's directory whose name does not begin with
    // "." (directory order). Always true; items is untouched when there is no directory.
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const;

    std::string basePath;
};

#endif
