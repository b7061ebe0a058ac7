#include "Reconnect.h"

#include "LoaderSerialNumber.h"
#include "Log.h"
#include "Module.h"
#include "Retry.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "aTime.h"
#include "kxusb_driver.h"

#include <algorithm>
#include <vector>

using Veltrane::Kestrelon::Module;

namespace {

// The flows' reconnections, a second apart.
constexpr RetryRule kReconnectRule = {UpdaterEntity::CONNECT_ATTEMPTS, 1000};
// A module restarting on the network is away for a moment: in the first attempt its old
// address is tried again this often for up to one pause, instead of only after it.
constexpr uint32_t kWhereItWasStepMs = 50;
// Each way back after LOAD; the pause is the caller's.
constexpr uint32_t kLoaderRestartAttempts = 5;

struct Search {
    std::vector<uint32_t> wanted;
    bool countLoaders = false;
    int loaders = 0;
    std::vector<linkSpec> found; // at most one per wanted serial number, in wanted order
    std::vector<bool> seen;
};

bool sCollect(const linkSpec* spec, bool* success, void* ref)
{
    Search* s = static_cast<Search*>(ref);
    *success = true;
    if (spec->serial_num == kLoaderSerialNumber) ++s->loaders;
    for (size_t i = 0; i < s->wanted.size(); ++i) {
        if (spec->serial_num != s->wanted[i] || s->seen[i]) continue;
        s->seen[i] = true;
        s->found[i] = *spec;
    }
    // Only a count of the loaders needs the whole enumeration.
    const bool any = std::find(s->seen.begin(), s->seen.end(), true) != s->seen.end();
    return s->countLoaders || !any;
}

bool sCountLoader(const linkSpec* spec, bool* success, void* ref)
{
    *success = true;
    if (spec->serial_num == kLoaderSerialNumber) ++*static_cast<int*>(ref);
    return true;
}

// Three enumerations missed the device: a fresh USB context when no other link uses the
// shared one, else its device list re-read (other modules' links stay open).
void sRefreshUsb()
{
    bool renewed = false;
    const aErr e = Kestrelon_libusb_refresh(&renewed);
    if (renewed)
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    else
        Log::log(DEBUG_APP,
                 "Failed enumeration after 3 tries, re-reading the USB device list "
                 "(the context is in use by other links): %d\n",
                 int(e));
}

// Connects module by the TCP/IP spec it had, when that spec names one of serialNumbers.
aErr sReconnectWhereItWas(Module& module, std::initializer_list<uint32_t> serialNumbers)
{
    linkSpec spec;
    if (module.getLinkSpecifier(&spec) != aErrNone || spec.type != TCPIP) return aErrNotFound;
    if (std::find(serialNumbers.begin(), serialNumbers.end(), spec.serial_num) ==
        serialNumbers.end())
        return aErrNotFound;
    const aErr e = module.reconnect();
    if (module.isConnected()) return aErrNone;
    return e != aErrNone ? e : aErrConnection;
}

} // namespace

int countLoaderDevices()
{
    int answering = 0;
    aDiscovery_EnumerateModules(USB, sCountLoader, &answering, kAnyInterface);
    return answering;
}

aErr connectFound(Module& module, linkType type, std::initializer_list<uint32_t> serialNumbers,
                  int* loaders)
{
    Search s;
    s.wanted.assign(serialNumbers.begin(), serialNumbers.end());
    s.found.resize(s.wanted.size());
    s.seen.assign(s.wanted.size(), false);
    s.countLoaders = type == USB && std::find(s.wanted.begin(), s.wanted.end(),
                                              kLoaderSerialNumber) != s.wanted.end();
    aDiscovery_EnumerateModules(type, sCollect, &s, kAnyInterface);
    if (loaders) *loaders = s.loaders;
    if (s.countLoaders && s.loaders > 1) return aErrDuplicate;
    for (size_t i = 0; i < s.wanted.size(); ++i) {
        if (!s.seen[i]) continue;
        const aErr e = module.connectFromSpec(s.found[i]);
        // Connected but not finished setting up counts as connected, as with a connect by
        // serial number.
        return module.isConnected() ? aErrNone : (e != aErrNone ? e : aErrConnection);
    }
    return aErrNotFound;
}

aErr reconnectDevice(Module& module, linkType type, std::initializer_list<uint32_t> serialNumbers,
                     bool refreshUsb, EventReporter& events)
{
    return retryUnder(kReconnectRule, [&](uint32_t attempt) {
        if (refreshUsb && attempt % 3 == 0) sRefreshUsb();
        // A module on the network comes back where it was: its address and port are tried
        // without an enumeration, which would wait out the quiet time while the module is
        // away (and keep other modules' enumerations waiting for their turn). Every third
        // attempt enumerates, for a module that came back elsewhere.
        if (type == TCPIP && attempt % 3 != 0) {
            const uint64_t until = aTime_GetMSTicks() + kReconnectRule.pauseMs;
            aErr e = sReconnectWhereItWas(module, serialNumbers);
            while (attempt == 1 && e != aErrNone && e != aErrNotFound &&
                   aTime_GetMSTicks() + kWhereItWasStepMs < until) {
                aTime_MSSleep(kWhereItWasStepMs);
                e = sReconnectWhereItWas(module, serialNumbers);
            }
            return e == aErrNone ? Attempt::done() : Attempt::retry(e);
        }
        const aErr e = connectFound(module, type, serialNumbers, nullptr);
        if (e == aErrDuplicate) {
            events.message(kLevelError,
                           "Several devices answer with the loader serial number %08X; "
                           "connect only one of them",
                           kLoaderSerialNumber);
            return Attempt::stop(e);
        }
        return e == aErrNone ? Attempt::done() : Attempt::retry(e);
    });
}

// One reconnection attempt's result, logged: done, or another try after the pause.
static Attempt sAfterReconnect(aErr result, uint32_t pauseMs)
{
    if (result == aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
        return Attempt::done();
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             int(pauseMs));
    return Attempt::retry(result);
}

aErr reconnectStartedLoader(Module& module, uint32_t pauseMs)
{
    module.disconnect();
    const RetryRule rule = {kLoaderRestartAttempts, pauseMs};
    const uint32_t n = rule.attempts;
    aErr e = retryUnder(rule, [&](uint32_t attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                 int(attempt), int(n));
        return sAfterReconnect(module.reconnect(), pauseMs);
    });
    if (e == aErrNone) return e;
    return retryUnder(rule, [&](uint32_t attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                 int(attempt), int(n));
        // Writing one device's firmware into another is worse than stopping.
        int answering = 0;
        const aErr r = connectFound(module, USB, {kLoaderSerialNumber}, &answering);
        if (r == aErrDuplicate) {
            Log::log(DEBUG_Always,
                     "NETWORK: %d devices answer with the loader serial number %08X; "
                     "connecting to none of them.\n",
                     answering, kLoaderSerialNumber);
            return Attempt::stop(r);
        }
        return sAfterReconnect(r, pauseMs);
    });
}
