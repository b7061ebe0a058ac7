// Discovery: the devices reachable directly over USB or TCP/IP, and the devices on the bus
// behind a router, each connected and described by its build, version, addresses, model
// and name. A device that cannot be connected or read stays in the list with its error.
#include "Updater.h"
#include "UpdaterDiscovery.h"

#include "I2CClass.h"
#include "Link.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aTime.h"
#include "aVersion.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

using Veltrane::Kestrelon::I2CClass;
using Veltrane::Kestrelon::Module;
using Veltrane::Kestrelon::NodaraConfig;
using Veltrane::Kestrelon::SystemClass;

namespace {

constexpr uint8_t kBuildCommand = 0x49;
constexpr uint8_t kBuildQuery = 0xFF;
constexpr uint8_t kBuildReplyLength = 6;
constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;
constexpr uint8_t kScanSpeed = 3;
constexpr size_t kNameBufferSize = 32;
constexpr size_t kSpecNetworkOffset = 24; // spec bytes from here on describe the transport
constexpr size_t kConnectWorkers = 8;     // network devices connected to at once

// Carries the wanted serial number into _discovered_link and the link type back out, through the
// untyped ref pointer of the enumeration. found must start as INVALID, because that value is how a
// search without a match is recognised.
struct LinkSearch {
    uint32_t serialNumber;
    linkType found;
};

// Copies spec bytes kSpecNetworkOffset..127 (address, port and the rest) from another spec.
void sCopyTransport(linkSpec& to, const linkSpec& from)
{
    // With a 128-byte spec this copies the last 104 bytes and leaves the first 24, so identity
    // fields stored before the offset keep the values of the target.
    std::memcpy(reinterpret_cast<uint8_t*>(&to) + kSpecNetworkOffset,
                reinterpret_cast<const uint8_t*>(&from) + kSpecNetworkOffset,
                sizeof(linkSpec) - kSpecNetworkOffset);
}

} // namespace

// Enumeration callback for Discover_Devices. ref must point to a std::vector of DeviceInfo;
// another type behind it would be undefined behaviour, since the cast is unchecked.
bool _discovered_device(const linkSpec* spec, bool* success, void* ref)
{
    DeviceInfo info;
    std::memcpy(&info.spec, spec, sizeof(linkSpec));
    static_cast<std::vector<DeviceInfo>*>(ref)->push_back(info);
    *success = true;
    // Returned for each spec, in contrast to _discovered_link, because the whole list is wanted
    // and not just one match.
    return true;
}

bool _discovered_link(const linkSpec* spec, bool* success, void* ref)
{
    LinkSearch* search = static_cast<LinkSearch*>(ref);
    *success = true;
    if (spec->serial_num != search->serialNumber) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
             int(spec->type));
    search->found = spec->type;
    return false;
}

// Finds the transport on which a serial number is visible. USB is searched first and TCP/IP only
// when USB gave no match, so a device visible on both is reported as USB. INVALID comes back when
// neither knows it.
linkType _discover_link_type(uint32_t serialNumber)
{
    LinkSearch search = {serialNumber, INVALID};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, kAnyInterface);
    if (search.found == INVALID)
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kAnyInterface);
    return search.found;
}

// Asks for the build number with a raw packet on the module's link. Zero stands for every failure:
// no link, a failed send, a failed receive or a reply of the wrong length. The callers store that
// zero and carry on, so an unknown build does not mark the device as failed.
uint32_t _get_build_number(Module& module)
{
    auto* link = module.getLink();
    if (!link) return 0;
    const uint8_t query = kBuildQuery;
    if (link->sendPacket(module.getModuleAddress(), kBuildCommand, 1, &query) != aErrNone) return 0;
    const uint8_t match[2] = {kBuildCommand, kBuildQuery};
    // In: how many bytes of match to compare. Out: the length of the reply, which is checked
    // below.
    uint8_t length = sizeof match;
    uint8_t data[aPACKET_MAX_DATA] = {};
    if (link->receivePacket(module.getModuleAddress(), match, &length, data) != aErrNone) return 0;
    if (length != kBuildReplyLength) return 0;
    // Big-endian, after the two echoed bytes: data[2..5] of 00 01 E2 40 gives 0x0001E240, build
    // 123456. The casts to uint32_t keep the shift by 24 out of the sign bit of int.
    return uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
}

// Fills the version and the two bus addresses, and stops at the first error. What was read before
// the error stays in info: if the router address fails, version and module address are already
// set. Must run before _get_device_name, which decides by the version fields.
aErr _get_version(Module& module, DeviceInfo& info)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err != aErrNone) return err;
    info.versionMajor = aVersion_ParseMajor(version);
    info.versionMinor = aVersion_ParseMinor(version);
    info.versionPatch = aVersion_ParsePatch(version);
    uint8_t address = 0;
    if ((err = system.getModule(&address)) != aErrNone) return err;
    // Overwrites whatever address the discovery put in the spec with the one the device itself
    // reports; Update_Firmware later uses this field to address a device behind a router.
    info.spec.module = address;
    if ((err = system.getRouter(&address)) != aErrNone) return err;
    info.spec.router = address;
    return aErrNone;
}

// Reads the name of a connected device. info must already hold the version from _get_version,
// because firmware below 2.10.4 is not asked.
aErr _get_device_name(Module& module, DeviceInfo& info)
{
    // A device at 2.10.3 returns success here with an empty name, so old firmware does not show up
    // as an error in the list.
    if (!aVersion_IsAtLeastCompare(info.versionMajor, info.versionMinor,
                                   uint8_t(info.versionPatch & 0xFF), 2, 10, 4))
        return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t buffer[kNameBufferSize] = {};
    size_t received = 0;
    const aErr err = system.getName(buffer, sizeof buffer, &received);
    if (err == aErrNone) {
        // The reported length is capped at the buffer, so that the assignment below cannot read
        // past its 32 bytes.
        if (received > sizeof buffer) received = sizeof buffer;
        // Built from pointer and length, so a name that fills the buffer needs no terminating
        // zero.
        info.name.assign(reinterpret_cast<const char*>(buffer), received);
    }
    return err;
}

namespace {

// Networking off for the module's links, silently.
aErr sNetworkingOff(Module& module)
{
    NodaraConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    return module.setConfig(config);
}

void sSayConfigFailed(EventReporter& events)
{
    events.message(kLevelError, "Failed to SET network configuration");
}

// What the listing shows of one found device: connects with networking off, reads build,
// version, addresses and name into info, disconnects. Touches nothing but info and its own
// Module, so several run at once. False when networking could not be turned off (nothing
// connected; the caller says so).
bool sDescribeDevice(DeviceInfo& info)
{
    info.modelName = aDefs_GetModelName(uint8_t(info.spec.model));
    Module module(2, 0);
    if (sNetworkingOff(module) != aErrNone) return false;
    info.error = module.connectFromSpec(info.spec);
    if (info.error == aErrNone) {
        info.build = _get_build_number(module);
        info.error = _get_version(module, info);
        if (info.error == aErrNone) info.error = _get_device_name(module, info);
    }
    module.disconnect();
    return true;
}

// Describes the devices at the given indexes of list, up to kConnectWorkers at once; each
// result goes into its own entry, so the list keeps its order. configured[i] is cleared for
// a device whose networking could not be turned off. Every started thread is joined here.
void sDescribeInParallel(std::vector<DeviceInfo>& list, const std::vector<size_t>& indexes,
                         std::vector<char>& configured)
{
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t k = next++; k < indexes.size(); k = next++)
            configured[indexes[k]] = sDescribeDevice(list[indexes[k]]);
    };
    std::vector<std::thread> workers;
    // Joined on the way out, also when this thread's share throws.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll()
        {
            for (std::thread& t : threads) t.join();
        }
    } joinAll{workers};
    const size_t wanted = std::min(kConnectWorkers, indexes.size());
    for (size_t i = 1; i < wanted; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer threads: the others and this one take the rest
        }
    }
    work();
}

} // namespace

aErr _disableEther(Module& module, EventReporter& events)
{
    const aErr err = sNetworkingOff(module);
    if (err != aErrNone) sSayConfigFailed(events);
    return err;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type)
{
    std::vector<linkType> kinds;
    if (type == INVALID)
        kinds = {USB, TCPIP};
    else
        kinds = {type};
    EventReporter events = reporter(0);
    std::vector<DeviceInfo> list;
    for (linkType kind : kinds)
        aDiscovery_EnumerateModules(kind, _discovered_device, &list, kAnyInterface);

    // USB devices one after another as found; network devices several at once, their
    // messages then said in the list's order.
    std::vector<char> configured(list.size(), 1);
    std::vector<size_t> network;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].spec.type == TCPIP) {
            network.push_back(i);
        } else if (!sDescribeDevice(list[i])) {
            configured[i] = 0;
            sSayConfigFailed(events);
        }
    }
    sDescribeInParallel(list, network, configured);
    for (size_t i : network)
        if (!configured[i]) sSayConfigFailed(events);
    return list;
}

std::vector<DeviceInfo> Updater::Discover_KXNetwork_Devices(uint32_t routerSerialNumber,
                                                            linkType type, aErr* error)
{
    EventReporter events = reporter(routerSerialNumber);
    aErr err = aErrNone;
    std::vector<DeviceInfo> list = _discover_bus_devices(events, routerSerialNumber, type, &err);
    if (err == aErrNotFound)
        events.message(kLevelError, "Router %08X was not found", routerSerialNumber);
    if (error) *error = err;
    return list;
}

std::vector<DeviceInfo> _discover_bus_devices(EventReporter& events, uint32_t routerSerialNumber,
                                              linkType type, aErr* error)
{
    std::vector<DeviceInfo> list;
    aErr unused = aErrNone;
    aErr& failure = error ? *error : unused;
    failure = aErrNone;
    if (type == INVALID) type = _discover_link_type(routerSerialNumber);
    linkSpec* found = aDiscovery_FindModule(type, routerSerialNumber, kAnyInterface);
    if (!found) {
        failure = aErrNotFound;
        return list;
    }
    const linkSpec routerSpec = *found;
    aLinkSpec_Destroy(&found);

    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(2, 0);
    if ((failure = _disableEther(router, events)) != aErrNone) return list;
    aErr err = router.connectFromSpec(routerSpec);
    if (err != aErrNone) {
        events.message(kLevelError, "Error %d on connectFromSpec", int(err));
        failure = err;
        return list;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    if ((err = routerSystem.routeToMe(1)) != aErrNone) {
        events.message(kLevelError, "Error %d on route to me", int(err));
        failure = err;
        router.disconnect();
        return list;
    }
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(kScanSpeed);

    const uint8_t routerAddress = router.getModuleAddress();
    for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
        if (address == routerAddress) continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const uint8_t probe[2] = {0x00, 0x00};
        if (bus.write(uint8_t(address), sizeof probe, probe) != aErrNone) continue;
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);

        Module device(uint8_t(address), false, 0);
        _disableEther(device, events);
        if (device.connectThroughLinkModule(&router) != aErrNone) continue;
        SystemClass system;
        system.init(&device, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != aErrNone) {
            device.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

        DeviceInfo info;
        sCopyTransport(info.spec, routerSpec);
        info.spec.type = routerSpec.type;
        info.spec.serial_num = serial;
        info.spec.router = routerAddress;
        info.spec.router_serial_num = routerSerialNumber;
        info.busAddress = uint16_t(address);
        info.build = _get_build_number(device);
        info.error = _get_version(device, info);
        uint8_t model = 0;
        const aErr modelErr = system.getModel(&model);
        if (modelErr == aErrNone) {
            info.spec.model = model;
            info.modelName = aDefs_GetModelName(model);
        } else {
            info.error = modelErr;
        }
        device.disconnect();
        list.push_back(info);
    }
    routerSystem.routeToMe(0);
    router.disconnect();
    return list;
}
