#include "RackPlan.h"

#include "BirdFile.h"
#include "BirdFileCheck.h"
#include "Listings.h"
#include "LoaderSerialNumber.h"
#include "TextFormat.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

const unsigned kDefaultJobs = 8;

const DeviceInfo* sFind(const std::vector<DeviceInfo>& list, uint32_t serialNumber)
{
    for (const DeviceInfo& d : list)
        if (d.spec.serial_num == serialNumber) return &d;
    return nullptr;
}

bool sPlanned(const RackPlan& plan, uint32_t serialNumber)
{
    for (const RackModule& m : plan.modules)
        if (m.serialNumber == serialNumber) return true;
    return false;
}

RackModule sModule(uint32_t serialNumber, uint32_t router, const std::vector<DeviceInfo>& found,
                   const std::vector<DeviceInfo>& bus)
{
    RackModule m;
    m.serialNumber = serialNumber;
    m.group = serialNumber;
    const DeviceInfo* onBus = router != 0 ? sFind(bus, serialNumber) : nullptr;
    if (onBus) {
        m.routerSerialNumber = router;
        m.busAddress = uint8_t(onBus->spec.module);
        m.group = router;
        m.model = onBus->modelName;
    } else {
        if (serialNumber == router) m.group = router;
        const DeviceInfo* direct = sFind(found, serialNumber);
        if (direct) m.model = direct->modelName;
    }
    return m;
}

} // namespace

RackPlan MakeRackPlan(const std::vector<uint32_t>& named, bool all, uint32_t router,
                      const std::vector<DeviceInfo>& found, const std::vector<DeviceInfo>& bus)
{
    RackPlan plan;
    std::vector<uint32_t> serials;
    if (all) {
        for (const DeviceInfo& d : router != 0 ? bus : found) serials.push_back(d.spec.serial_num);
    } else {
        serials = named;
    }
    for (uint32_t serial : serials) {
        if (serial == 0 || sPlanned(plan, serial)) continue;
        if (all && serial == kLoaderSerialNumber) {
            if (std::find(plan.leftOut.begin(), plan.leftOut.end(), serial) == plan.leftOut.end())
                plan.leftOut.push_back(serial);
            continue;
        }
        plan.modules.push_back(sModule(serial, router, found, bus));
    }
    // The router goes after the modules on its bus.
    std::stable_partition(plan.modules.begin(), plan.modules.end(), [&](const RackModule& m) {
        return router == 0 || m.serialNumber != router;
    });
    return plan;
}

void AddInterruptedModules(RackPlan& plan, const std::vector<DeviceInfo>& found,
                           const std::vector<UpdateJournal>& journals)
{
    bool allTaken = true;
    for (const DeviceInfo& d : found) {
        if (d.spec.serial_num != kLoaderSerialNumber) continue;
        const std::vector<UpdateJournal> here = _journals_at(d.spec, journals);
        if (here.size() != 1 || sPlanned(plan, here.front().serialNumber) ||
            sFind(found, here.front().serialNumber)) {
            allTaken = false;
            continue;
        }
        RackModule m;
        m.serialNumber = here.front().serialNumber;
        m.group = m.serialNumber;
        m.model = here.front().model;
        plan.modules.push_back(m);
    }
    if (allTaken) plan.leftOut.clear();
}

std::string GenericFileRefusal(const std::string& path)
{
    if (path.empty() || !DescribeBirdFileProblem(path).empty()) return std::string();
    try {
        BirdFile bird(path);
        if (bird.serialTemplate) return std::string();
        return "Firmware file " + path + " is made for module " +
               SerialNumberText(bird.GetSerialNumber()) +
               ": with several modules only a generic file (the serial number written in for "
               "each module) can be given with -f";
    } catch (const std::exception&) {
        return std::string();
    }
}

std::vector<std::string> DescribeRackPlan(const RackPlan& plan, unsigned jobs)
{
    std::vector<std::string> lines;
    char text[160];
    std::snprintf(text, sizeof text, "Plan: %zu module%s, up to %u at a time", plan.modules.size(),
                  plan.modules.size() == 1 ? "" : "s", jobs);
    lines.push_back(text);
    for (const RackModule& m : plan.modules) {
        std::string line = "  " + SerialNumberText(m.serialNumber);
        if (!m.model.empty()) line += " (" + m.model + ")";
        if (m.routerSerialNumber != 0) {
            line += "  through router " + SerialNumberText(m.routerSerialNumber);
            if (m.busAddress != 0) line += " (bus address " + std::to_string(m.busAddress) + ")";
            line += ", one at a time";
        } else if (m.group != m.serialNumber) {
            line += "  directly, after the modules on its bus";
        } else {
            line += "  directly";
        }
        lines.push_back(line);
    }
    return lines;
}

unsigned RackJobs(unsigned asked, size_t modules)
{
    const size_t wanted = asked != 0 ? asked : std::min<size_t>(kDefaultJobs, modules);
    const size_t jobs = std::min(wanted, modules);
    return jobs == 0 ? 1u : unsigned(jobs);
}
