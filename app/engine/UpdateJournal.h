// The journal of an update: a small key=value file (".journal") in the module's store folder,
// replaced atomically at each phase boundary. It says what was being installed (file, its
// SHA-256, build, model), how far the update came and where the module was, so that the next
// run can find the module's live loader there and finish the firmware phase. An update that
// ends well removes it; one that fails keeps it with the reason.
#ifndef UPDATER_UPDATE_JOURNAL_H
#define UPDATER_UPDATE_JOURNAL_H

#include "discover.h"

#include <cstdint>
#include <string>
#include <vector>

struct UpdateJournal {
    static constexpr const char* FILENAME = ".journal";

    uint32_t serialNumber = 0;
    std::string model;  // the firmware file's model
    std::string file;   // the file's path (a stored build's full path)
    std::string sha256; // of the file, lowercase hex
    uint32_t build = 0; // the file's build (0: none named)
    std::string phase;  // the phase last started
    std::string reason; // why the update stopped (empty while it runs)
    // Where the module was: "USB" or "TCPIP"; the address and port on TCP/IP; the router
    // and the module's address on its bus when reached through a router (router 0: direct).
    std::string link;
    std::string usbPort;
    std::string ipAddress;
    uint32_t ipPort = 0;
    uint32_t router = 0;
    uint32_t moduleAddress = 0;

    // The phases after which the module runs its loader instead of its firmware.
    bool loaderStarted() const;
};

// The journal of serialNumber in the store at storeDirectory; false when there is none or it
// cannot be read whole.
bool readJournal(const std::string& storeDirectory, uint32_t serialNumber, UpdateJournal& journal);
// Replaces the journal atomically; false when it cannot be written (the folder must exist).
bool writeJournal(const std::string& storeDirectory, const UpdateJournal& journal);
void removeJournal(const std::string& storeDirectory, uint32_t serialNumber);
// Every journal of the store, by serial number.
std::vector<UpdateJournal> readJournals(const std::string& storeDirectory);

// Whether a loader found at spec is where the journal left the module: the same TCP/IP
// address and port, the same router and bus address, or the same USB port path (any loader
// on USB when the journal has none).
bool journalMatches(const UpdateJournal& journal, const linkSpec& spec);
// The USB port path ("BUS-P1.P2...") USB discovery wrote into a USB record's port_name;
// empty for other kinds or when the ports were not known.
std::string usbPortPath(const linkSpec& spec);
// Where the journal left the module, as text ("TCPIP 127.0.0.1:4000", "router D272031D
// address 6", "USB").
std::string journalPlace(const UpdateJournal& journal);

// The SHA-256 of the file at path as lowercase hex; empty when it cannot be read.
std::string fileSha256(const std::string& path);

#endif
