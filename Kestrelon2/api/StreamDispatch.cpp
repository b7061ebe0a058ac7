// One dispatching packet filter per engine link, shared by the Links on it.
#include "internal/StreamDispatch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <stdint.h>
#include <utility>
#include <vector>

namespace Veltrane {
namespace Kestrelon {

namespace {

typedef std::vector<std::pair<StreamHandler, void*>> Handlers;

// The registry: handlers by engine link. sRegistryMutex guards the map and is held while
// handlers run; sInstallMutex orders the installs and removals of the engine filter, so
// that a removal never undoes a later add. Neither is held while taking the other in the
// reverse order: the reader thread holds the engine's filter lock, then sRegistryMutex.
std::mutex sRegistryMutex;
std::mutex sInstallMutex;
std::map<aLinkRef, Handlers>& sRegistry()
{
    // Never destroyed: Links destroyed during the program's exit may still unregister.
    static std::map<aLinkRef, Handlers>* registry = new std::map<aLinkRef, Handlers>;
    return *registry;
}

// The engine filter; reference carries the engine link identifier.
bool sDispatch(const aPacket* packet, void* reference)
{
    const aLinkRef link = aLinkRef(reinterpret_cast<uintptr_t>(reference));
    std::lock_guard<std::mutex> guard(sRegistryMutex);
    const auto found = sRegistry().find(link);
    if (found == sRegistry().end()) return false;
    bool consumed = false;
    for (const auto& h : found->second) consumed = h.first(packet, h.second) || consumed;
    return consumed;
}

void* sReference(aLinkRef link)
{
    return reinterpret_cast<void*>(uintptr_t(link));
}

bool sHasHandlers(aLinkRef link)
{
    std::lock_guard<std::mutex> guard(sRegistryMutex);
    return sRegistry().count(link) != 0;
}

// Removes owner under the registry lock; true when link has nobody left.
bool sRemove(aLinkRef link, void* owner)
{
    std::lock_guard<std::mutex> guard(sRegistryMutex);
    const auto found = sRegistry().find(link);
    if (found == sRegistry().end()) return true;
    Handlers& handlers = found->second;
    handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                  [owner](const std::pair<StreamHandler, void*>& h) {
                                      return h.second == owner;
                                  }),
                   handlers.end());
    if (!handlers.empty()) return false;
    sRegistry().erase(found);
    return true;
}

} // namespace

aErr streamDispatchAdd(aLinkRef link, StreamHandler handler, void* owner)
{
    if (link == 0 || handler == nullptr || owner == nullptr) return aErrParam;
    std::lock_guard<std::mutex> install(sInstallMutex);
    try {
        std::lock_guard<std::mutex> guard(sRegistryMutex);
        Handlers& handlers = sRegistry()[link];
        const bool known = std::any_of(
            handlers.begin(), handlers.end(),
            [owner](const std::pair<StreamHandler, void*>& h) { return h.second == owner; });
        if (!known) handlers.emplace_back(handler, owner);
    } catch (const std::bad_alloc&) {
        sRemove(link, owner);
        return aErrMemory;
    }
    const aErr e = aLink_InstallUserPacketFilter(link, sDispatch, sReference(link));
    if (e != aErrNone && sRemove(link, owner))
        aLink_InstallUserPacketFilter(link, nullptr, nullptr);
    return e;
}

void streamDispatchRemove(aLinkRef link, void* owner)
{
    if (link == 0) return;
    std::lock_guard<std::mutex> install(sInstallMutex);
    if (sRemove(link, owner)) aLink_InstallUserPacketFilter(link, nullptr, nullptr);
}

aErr streamDispatchReinstall(aLinkRef link)
{
    std::lock_guard<std::mutex> install(sInstallMutex);
    if (!sHasHandlers(link)) return aErrNone;
    return aLink_InstallUserPacketFilter(link, sDispatch, sReference(link));
}

} // namespace Kestrelon
} // namespace Veltrane
