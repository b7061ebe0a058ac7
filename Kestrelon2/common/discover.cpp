// The enumeration entry points and the finders built on them.
#include "discover.h"

#include <arpa/inet.h>

#include <cstring>

// Enumeration entry points and the finders ----------------------------------

namespace {

constexpr linkType kLastKind = NODARA_SERIAL;

// Copies spec into the finder's result and stops the enumeration.
bool sTake(const linkSpec* spec, bool* success, void* ref)
{
    std::memcpy(ref, spec, sizeof(linkSpec));
    *success = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t networkInterface, aDiscoveryCallback callback,
                uint32_t serialNumber)
{
    linkSpec* result = aLinkSpec_Create(INVALID);
    if (!result) return nullptr;
    result->serial_num = serialNumber;
    if (aDiscovery_EnumerateModules(type, callback, result, networkInterface) == 0)
        aLinkSpec_Destroy(&result);
    return result;
}

} // namespace

bool cbSNCallback(const linkSpec* spec, bool* success, void* ref)
{
    if (!spec || !success || !ref) return true;
    if (spec->serial_num != static_cast<const linkSpec*>(ref)->serial_num) return true;
    return sTake(spec, success, ref);
}

bool cbFirstCallback(const linkSpec* spec, bool* success, void* ref)
{
    if (!spec || !success || !ref) return true;
    if (spec->serial_num == 0) return true;
    return sTake(spec, success, ref);
}

bool cbModelCallback(const linkSpec* spec, bool* success, void* ref)
{
    if (!spec || !success || !ref) return true;
    const uint32_t wanted = static_cast<const linkSpec*>(ref)->model;
    if (wanted != 0 && spec->model != wanted) return true;
    return sTake(spec, success, ref);
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface)
{
    if (!callback || type > kLastKind) return 0;
    if (isNODARA(type)) return aDiscovery_Enumerate_NodaraModules(callback, ref, networkInterface);
    if (type == USB) return aDiscovery_Enumerate_USBModules(callback, ref);
    if (type == TCPIP) return aDiscovery_Enumerate_TCPIPModules(callback, ref, networkInterface);
    return 0;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    return sFind(type, networkInterface, cbSNCallback, serialNumber);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    return sFind(type, networkInterface, cbFirstCallback, 0);
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t length)
{
    if (!buffer || length < INET_ADDRSTRLEN) return 0;
    std::memset(buffer, 0, length);
    in_addr a;
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, buffer, length)) return 0;
    return uint32_t(std::strlen(buffer));
}
