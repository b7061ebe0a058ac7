// Who a simulated device is: the values the module itself and each device on its bus report.
// Set from the command line, from --bus-device specs and from the JSON configuration file, all
// through setIdentityField so that the three accept the same keys and values.
#ifndef VM_IDENTITY_H
#define VM_IDENTITY_H

#include "upgrade_options.h"

#include <cstdint>
#include <string>

namespace vm {

struct Identity {
    uint8_t address = 4;           // module (and bus) address, even
    uint32_t serial = 0x40F5849A;  // serial number
    uint8_t model = 4;             // model code
    uint32_t version = 0x2F020F03; // packed firmware version (2.15.3)
    uint32_t build = 99528558;     // firmware build number
    std::string name = "virtual module";
    uint8_t routerAddress = 0;    // 0: its own address (a bus device: the router's)
    uint32_t features = 0;        // protocol features word (bit 31: pooled packets)
    uint32_t fingerprint[4] = {}; // words as the host assembles them; sub-index i answers
                                  // word 3 - i
    bool fingerprintSet = false;  // false: derived from the serial number
    uint8_t serialError = 0;      // nonzero: reading the serial number fails with this code
    UpgradeProfile upgrade;       // its side of the upgrade protocol
};

// Keys of setIdentityField, for help texts and error messages.
extern const char* const kIdentityKeys;

// Sets one field from its text form. Keys: address, serial, model, version, build, name,
// router-address, features, fingerprint, serial-error, and the upgrade keys. False with a message
// in *error when the key is unknown or the value refused.
bool setIdentityField(Identity& identity, const std::string& key, const std::string& value,
                      std::string* error);

// A --bus-device spec: comma-separated key=value pairs of setIdentityField's keys.
bool parseIdentitySpec(const std::string& spec, Identity& identity, std::string* error);

// Where a bus device's fields start: no address or serial number (both must be given), the
// name "bus device".
Identity busDeviceDefaults();

// Fills what was left to defaults that depend on other fields (the fingerprint).
void finishIdentity(Identity& identity);

// A whole unsigned number (decimal, 0x hexadecimal or 0 octal) of at most max.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& out);

// "MAJOR.MINOR.PATCH" (each 0..255) or a packed number, packed as the device reports it.
bool parseVersion(const std::string& text, uint32_t& packed);

// The version as major.minor.patch.
std::string versionText(uint32_t packed);

} // namespace vm

#endif
