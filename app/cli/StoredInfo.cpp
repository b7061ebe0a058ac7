/*
 * Shows what the updater's store holds, as display messages or as a JSON document. Both entry
 * points build a list of serial numbers, either the one asked for or every stored one, and look
 * each up in turn. A serial number without a record is reported and the loop goes on, so one gap
 * does not hide the other devices.
 */
#include "StoredInfo.h"

#include "JsonListings.h"
#include "TextFormat.h"

#include <map>
#include <string>
#include <vector>

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

void sDisplayDevice(UpdaterDisplayInterface& display, const StoredDevice& device)
{
    display.message(kInfo, "Stored device %08X:", device.serialNumber);
    display.message(kInfo, "    Settings:");
    // An empty section still prints a line, so the reader can tell "nothing stored" from output
    // that stopped early.
    if (device.settings.empty()) display.message(kInfo, "        (none)");
    for (const auto& entry : device.settings)
        display.message(kInfo, "        %s=%s", entry.first.c_str(), entry.second.c_str());
    display.message(kInfo, "    Stored builds:");
    if (device.builds.empty()) display.message(kInfo, "        (none)");
    for (const auto& entry : device.builds) {
        // The second string of a build is optional; without it the parentheses are left out too.
        if (entry.second.empty())
            display.message(kInfo, "        %s", entry.first.c_str());
        else
            display.message(kInfo, "        %s (%s)", entry.first.c_str(), entry.second.c_str());
    }
    display.message(kInfo, "    History:");
    if (device.history.empty()) display.message(kInfo, "        (none)");
    for (const std::string& line : device.history)
        display.message(kInfo, "        %s", line.c_str());
}

} // namespace

int _display_stored_info(UpdaterDisplayInterface& display, Updater& updater, uint32_t serialNumber,
                         bool allDevices)
{
    std::vector<uint32_t> serials;
    if (allDevices) {
        serials = updater.Get_StoredDevices();
        // An empty store is not an error when every device was asked for: the status is 0, and the
        // JSON form likewise gives two empty arrays with "ok" true.
        if (serials.empty()) {
            display.message(kInfo, "No stored devices");
            return 0;
        }
    } else {
        serials.push_back(serialNumber);
    }
    int status = 0;
    for (uint32_t serial : serials) {
        StoredDevice device;
        if (updater.Get_StoredDevice(serial, device)) {
            sDisplayDevice(display, device);
        } else {
            display.message(kError, "No stored information for device %08X", serial);
            // One missing device sets the status for the whole run, and later hits do not reset
            // it.
            status = 1;
        }
    }
    return status;
}

nlohmann::json _stored_info_document(Updater& updater, uint32_t serialNumber, bool allDevices)
{
    nlohmann::json document = JsonDocument("info");
    // Both arrays are created up front, so they appear as [] and not as null or absent when
    // nothing is added.
    document["devices"] = nlohmann::json::array();
    document["missing"] = nlohmann::json::array();
    const std::vector<uint32_t> serials =
        allDevices ? updater.Get_StoredDevices() : std::vector<uint32_t>{serialNumber};
    for (uint32_t serial : serials) {
        StoredDevice device;
        if (updater.Get_StoredDevice(serial, device))
            document["devices"].push_back(JsonStoredDevice(device));
        else
            document["missing"].push_back(SerialNumberText(serial));
    }
    document["ok"] = document["missing"].empty();
    return document;
}
