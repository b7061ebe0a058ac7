#include "Listings.h"

#include "LoaderSerialNumber.h"
#include "TextFormat.h"
#include "UpdateServerRequest.h"
#include "aDefs.h"

#include <cstdio>

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const size_t kAddressTextSize = 20;

const char* _transport_name(linkType transport)
{
    switch (transport) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

} // namespace

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint)
{
    display.message(kInfo, "[ %08X %08X %08X %08X ]", fingerprint.word[0], fingerprint.word[1],
                    fingerprint.word[2], fingerprint.word[3]);
}

void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber)
{
    if (builds.empty()) {
        display.message(kInfo, "No builds found for device [%08X]", serialNumber);
        return;
    }
    display.message(kInfo, "Build List for device [%08X]:\n", serialNumber);
    // The format pads and also cuts each column to 15 characters, so a long value cannot shift the
    // next column.
    display.message(kInfo, "%-15.15s\t%-15.15s", "Build", "Version");
    // The map runs in text order of its keys, where "1000" comes before "999", so the rows are
    // sorted by version first.
    for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(kInfo, "%-15.15s\t%-15.15s", entry.first.c_str(), entry.second.c_str());
}

std::vector<UpdateJournal> _journals_at(const linkSpec& spec,
                                        const std::vector<UpdateJournal>& journals)
{
    std::vector<UpdateJournal> found;
    if (spec.serial_num != kLoaderSerialNumber) return found;
    for (const UpdateJournal& journal : journals)
        if (journal.loaderStarted() && journal.router == 0 && journalMatches(journal, spec))
            found.push_back(journal);
    return found;
}

namespace {

void sDisplayLoaderNote(UpdaterDisplayInterface& display, const linkSpec& spec,
                        const std::vector<UpdateJournal>& journals)
{
    if (spec.serial_num != kLoaderSerialNumber) return;
    const std::vector<UpdateJournal> found = _journals_at(spec, journals);
    for (const UpdateJournal& journal : found)
        display.message(kInfo,
                        "        (%08X: update to build %u interrupted; run -U -d %08X to finish)",
                        journal.serialNumber, journal.build, journal.serialNumber);
    if (found.empty())
        display.message(kInfo,
                        "        (a module in its loader; to recover it, run -U -d %08X "
                        "-f FILE -OVERRIDE with the firmware file of its model)",
                        kLoaderSerialNumber);
}

} // namespace

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                          linkType transport, const std::vector<UpdateJournal>& journals)
{
    display.message(kInfo, "Discovered Devices: (%s)", _transport_name(transport));
    if (list.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    if (transport == USB)
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version "
                               "(Build)    Device Name");
    else
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version "
                               "(Build)   [IP address]       Device Name");

    for (const DeviceInfo& device : list) {
        const linkSpec& spec = device.spec;
        const char* model = aDefs_GetModelName(static_cast<uint8_t>(spec.model));
        if (spec.type == TCPIP) {
            // The address lies in network byte order: its bytes in memory order are the
            // dotted quad.
            const unsigned char* ip = reinterpret_cast<const unsigned char*>(&spec.ip_address);
            char address[kAddressTextSize];
            std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(
                kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                spec.serial_num, spec.module, spec.router, model, device.versionMajor,
                device.versionMinor, static_cast<int>(device.versionPatch), device.build, address,
                device.name.c_str());
            sDisplayLoaderNote(display, spec, journals);
        } else if (device.error != 0) {
            display.message(kInfo, "    %08X  [Error (%d): %s]", spec.serial_num,
                            static_cast<int>(device.error),
                            ConnectFailureText(static_cast<aErr>(device.error)));
            sDisplayLoaderNote(display, spec, journals);
        } else {
            display.message(kInfo,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serial_num, spec.module, spec.router, model, device.versionMajor,
                            device.versionMinor, static_cast<int>(device.versionPatch),
                            device.build, device.name.c_str());
            sDisplayLoaderNote(display, spec, journals);
        }
    }
}
