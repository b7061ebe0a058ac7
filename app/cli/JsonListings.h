// The listings as JSON documents for scripts (--json): one document per command, written
// whole to a stream when the command ends. Every document carries "schema" and "command";
// its fields are described in docs/json-output.md. Texts from devices and files are escaped,
// invalid UTF-8 replaced. Nothing here throws.
#ifndef UPDATER_JSON_LISTINGS_H
#define UPDATER_JSON_LISTINGS_H

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "Updater.h"
#include "aError.h"
#include "discover.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The schema version of every document and event line; fields are only added within it.
constexpr int kJsonSchema = 1;

// The start of every document: {"schema": 1, "command": command}.
nlohmann::json JsonDocument(const char* command);
// {"serial": "%08X", "serialNumber": n}.
nlohmann::json JsonSerial(uint32_t serialNumber);
// {"code": n, "name": "aErr...", "text": description} and "what" when not empty.
nlohmann::json JsonError(aErr code, const std::string& what = std::string());
// A link kind by name: "USB", "TCPIP", "SERIAL", "LINKSERVER" or "unknown".
const char* JsonLinkName(uint32_t type);

// One discovered device.
nlohmann::json JsonDevice(const DeviceInfo& device);
// The builds of a list (build -> version) in the listing's order (by version); with a
// directory, each build's stored file path in it.
nlohmann::json JsonBuilds(const std::map<std::string, std::string>& builds,
                          const std::string& directory = std::string());
// The four words as "%08X" texts and the chip kind ("LPC", "i.MX" or "unknown").
nlohmann::json JsonFingerprint(const Fingerprint& fingerprint, uint8_t chip);
// What the store holds for one device.
nlohmann::json JsonStoredDevice(const StoredDevice& device);

// Writes the document as one line and flushes. False when it could not be written.
bool WriteJson(FILE* to, const nlohmann::json& document);

#endif
