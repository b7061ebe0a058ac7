// The enumeration entry points and the finders built on them.
#include "discover.h"

#include "aPlatform.h"

#include <arpa/inet.h>

#include <cstring>

// Enumeration entry points and the finders ----------------------------------

namespace {

constexpr linkType kLastKind = NODARA_SERIAL;
// Fields of a TCP/IP discovery reply.
constexpr size_t kOffsetAddress = 1;
constexpr size_t kOffsetPort = 2;
constexpr size_t kOffsetSerial = 4;

uint32_t sLittle32(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Copies spec into the finder's result and stops the enumeration.
bool sTake(const linkSpec* spec, bool* success, void* ref)
{
    // This overwrites the search key held in the same record, so callbacks must finish comparing
    // before they call here.
    std::memcpy(ref, spec, sizeof(linkSpec));
    *success = true;
    return false;
}

// One record serves as both search key and result: it starts zeroed with only the serial number
// filled in, goes to the callback as ref, and is replaced in full by the matching module's spec.
linkSpec* sFind(linkType type, uint32_t networkInterface, aDiscoveryCallback callback,
                uint32_t serialNumber)
{
    linkSpec* result = aLinkSpec_Create(INVALID);
    if (!result) return nullptr;
    result->serial_num = serialNumber;
    // A count of 0 means no callback took a module, so the record still holds only the key.
    // Destroying it also sets result to NULL, which is then what the caller gets.
    if (aDiscovery_EnumerateModules(type, callback, result, networkInterface) == 0)
        aLinkSpec_Destroy(&result);
    return result;
}

} // namespace

bool cbSNCallback(const linkSpec* spec, bool* success, void* ref)
{
    if (!spec || !success || !ref) return true;
    // Returning true without setting success skips this module uncounted and lets the enumeration
    // continue.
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
    // Read before sTake replaces the record. A wanted model of 0 accepts the first module offered.
    const uint32_t wanted = static_cast<const linkSpec*>(ref)->model;
    if (wanted != 0 && spec->model != wanted) return true;
    return sTake(spec, success, ref);
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface)
{
    if (!callback || type > kLastKind) return 0;
    if (isNODARA(type)) return aDiscovery_Enumerate_NodaraModules(callback, ref, networkInterface);
    if (type == USB) return aPlatform_Backend.enumerateUSB(callback, ref);
    if (type == TCPIP) return aPlatform_Backend.enumerateTCPIP(callback, ref, networkInterface);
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

int aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t max)
{
    return aPlatform_Backend.listIPv4Interfaces(list, max);
}

bool aDiscovery_ReadTCPIPReply(const uint8_t* reply, size_t length, uint32_t sender, linkSpec* spec)
{
    if (!reply || !spec || length < aDISCOVERY_TCPIP_MIN_REPLY) return false;
    // Fields past the end of a short reply read as zero.
    uint8_t b[aDISCOVERY_TCPIP_MESSAGE_SIZE] = {};
    std::memcpy(b, reply, length < sizeof b ? length : sizeof b);
    spec->type = TCPIP;
    spec->module = b[kOffsetAddress];
    spec->router = b[kOffsetAddress];
    spec->ip_port = uint32_t(b[kOffsetPort]) | uint32_t(b[kOffsetPort + 1]) << 8;
    spec->serial_num = sLittle32(b + kOffsetSerial);
    spec->router_serial_num = spec->serial_num;
    spec->model = length > aDISCOVERY_TCPIP_MODEL_OFFSET ? b[aDISCOVERY_TCPIP_MODEL_OFFSET] : 0xFF;
    spec->ip_address = sender;
    return true;
}
