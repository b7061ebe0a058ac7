// What every flow of one run shares: where the update server and the store are, and the
// options that hold for every device. Read only while the flows run.
#ifndef UPDATER_ENGINE_CONFIG_H
#define UPDATER_ENGINE_CONFIG_H

#include <string>

struct EngineConfig {
    std::string url; // empty: the built-in server
    std::string storeDirectory;
    bool ueiBytesLoad = false;
    // Run every check and look-up, then say what would be written instead of writing it.
    bool dryRun = false;
    bool lpcEcho = false; // -e: the LPC boot loader echoes during a recovery
    // The user's text, recorded with each history line of the run.
    std::string historyNote;

    // The server address as the request layer takes it (NULL for the built-in server).
    const char* serverUrl() const { return url.empty() ? nullptr : url.c_str(); }
};

#endif
