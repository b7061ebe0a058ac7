// The keys of a device's settings file in the store.
#ifndef UPDATER_SETTINGS_KEYS_H
#define UPDATER_SETTINGS_KEYS_H

const char* const KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
const char* const KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
const char* const KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
const char* const KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
const char* const KEY_LAST_TRANSFER_VERSION = "LAST_TRANSFER_VERSION";

#endif
