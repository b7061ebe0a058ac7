/*
 * Runs the set-up checks in a fixed order and turns their findings into text, optional JSON and an
 * exit status. One report is handed from check to check, and nothing is printed until the last has
 * finished. Both output forms read that same report, so they list the same checks in the same
 * order.
 */
#include "Doctor.h"

#include "DoctorChecks.h"
#include "JsonListings.h"
#include "path.h"

#include <cstdlib>
#include <string>

#ifndef KX_USB_VENDOR_ID
#error "KX_USB_VENDOR_ID must be defined by the build"
#endif

namespace {

// The store root the other commands would use: -i, else ~/.veltrane; then "updater" in it.
std::string sStoreRoot(const Parameters& params)
{
    std::string root = params.storeDirectory;
    if (root.empty()) root = BuildPath(params.homeDirectory, ".veltrane");
    return BuildPath(root, "updater");
}

nlohmann::json sReportDocument(const DoctorReport& report, bool ok)
{
    nlohmann::json document = JsonDocument("doctor");
    document["ok"] = ok;
    document["checks"] = nlohmann::json::array();
    for (const DoctorCheck& check : report) {
        nlohmann::json line = {{"check", check.name},
                               {"status", DoctorStatusText(check.status)},
                               {"detail", check.detail}};
        // The "fix" key is absent, not empty, when there is no advice.
        if (!check.fix.empty()) line["fix"] = check.fix;
        document["checks"].push_back(line);
    }
    return document;
}

} // namespace

const char* DoctorStatusText(DoctorStatus status)
{
    switch (status) {
    case DoctorStatus::Ok:
        return "OK";
    case DoctorStatus::Warn:
        return "WARN";
    default:
        return "FAIL";
    }
}

void PrintDoctorReport(FILE* to, const DoctorReport& report)
{
    for (const DoctorCheck& check : report) {
        // The status is padded to four characters, so "OK" takes the room of "WARN" and the five
        // spaces before "fix:" line up with the check's name.
        std::fprintf(to, "%-4s %s: %s\n", DoctorStatusText(check.status), check.name.c_str(),
                     check.detail.c_str());
        if (check.status != DoctorStatus::Ok && !check.fix.empty())
            std::fprintf(to, "     fix: %s\n", check.fix.c_str());
    }
    std::fflush(to);
}

int RunDoctor(const Parameters& params)
{
    const uint16_t vendorId = static_cast<uint16_t>(KX_USB_VENDOR_ID);
    DoctorReport report;
    CheckUdevRules(report, vendorId);
    CheckUsbDevices(report, vendorId);
    // The serial port is optional: without one, no line about it or about ModemManager appears.
    if (!params.serialPort.empty()) CheckSerialPort(report, params.serialPort);
    CheckStoreRoot(report, sStoreRoot(params));
    CheckUpdateServer(report, params.url);

    bool ok = true;
    // Only a failure changes the exit status. A report with two warnings and no failure still
    // gives "ok" true and 0.
    for (const DoctorCheck& check : report)
        if (check.status == DoctorStatus::Fail) ok = false;
    // With --json the document is the standard output and the lines for people go to stderr.
    PrintDoctorReport(params.json ? stderr : stdout, report);
    if (params.json) WriteJson(stdout, sReportDocument(report, ok));
    return ok ? 0 : 1;
}
