// Discovery: finding modules of each link kind and offering each one's linkSpec to a
// callback, and the finders built on that.
#ifndef KESTRELON2_DISCOVER_H
#define KESTRELON2_DISCOVER_H

#include "aError.h"
#include "linkSpec.h"

#include <stddef.h>
#include <stdint.h>

// Discovery callback: return true to go on enumerating; set *success to count the module.
// The spec is valid only during the call.
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* success, void* ref);

// Enumeration ---------------------------------------------------------------

#define aDISCOVERY_INTERFACE_MAX 50             // interfaces the finders look at
#define aDISCOVERY_LOOPBACK_ADDRESS 0x7F000001u // 127.0.0.1, host byte order
#define aDISCOVERY_TCPIP_REQUEST_PORT 9888      // modules listen for requests here
#define aDISCOVERY_TCPIP_REPLY_PORT 9889        // and answer to this port of the sender
#define aDISCOVERY_TCPIP_GROUP "232.2.2.2"
#define aDISCOVERY_TCPIP_MESSAGE_SIZE 16 // request and reply
#define aDISCOVERY_TCPIP_MIN_REPLY 8     // shorter replies carry no serial number
#define aDISCOVERY_TCPIP_MODEL_OFFSET 12
#define aDISCOVERY_TCPIP_QUIET_MS 2000  // enumeration ends after this long without a reply
#define aDISCOVERY_TCPIP_LIMIT_MS 10000 // and never lasts longer than this

// Finds modules of the given kind and offers each to callback with ref. callback may be
// NULL (then nothing is enumerated); ref may be NULL and is passed on unread.
// networkInterface: IPv4 address in network byte order; 0 and 127.0.0.1 mean any interface.
// Kinds: USB (1) and TCPIP (2) enumerate; networked kinds (4 to 7) ask the link servers;
// 0, 3 and anything above 7 find nothing. Returns how many modules the callback counted.
// Never fails: whatever cannot be set up shortens the enumeration. Blocks on the caller's
// thread (any thread); TCP/IP enumeration ends 2 s after the last reply, 10 s at most.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface);

// New spec (free with aLinkSpec_Destroy) of the first module of the kind with the given
// serial number (or, for FindFirst, with any serial number other than 0); NULL if none.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Fills list (may be NULL: then 0) with up to max IPv4 addresses (network byte order) of the
// interfaces in czmq's interface list and returns how many. Negative when the list cannot
// be read.
int aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t max);

// Writes the dotted text of address (network byte order) into buffer and returns its length.
// buffer may be NULL (then 0). With length 16 or more the buffer is zero-filled first; with
// less nothing is written and the result is 0, as when the conversion fails.
uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t length);

// The finders' callbacks; ref is the linkSpec that receives the module found (all 128 bytes
// copied, *success set, false returned to stop). A NULL spec, success or ref: go on.
// cbSNCallback: the module whose serial number equals ref's serial_num.
// cbFirstCallback: the first module whose serial number is not 0.
// cbModelCallback: the first module whose model equals ref's model (any when ref's model is 0).
bool cbSNCallback(const linkSpec* spec, bool* success, void* ref);
bool cbFirstCallback(const linkSpec* spec, bool* success, void* ref);
bool cbModelCallback(const linkSpec* spec, bool* success, void* ref);

// Reads one TCP/IP discovery reply of length bytes (reply must not be NULL) from sender (IPv4,
// network byte order) into spec (must not be NULL): type TCPIP, module and router the
// module address, ip_port, serial_num and router_serial_num, model (0xFF when the reply is
// shorter than 13 bytes), ip_address the sender. Other fields are left as they are. False,
// and spec untouched, for a reply shorter than aDISCOVERY_TCPIP_MIN_REPLY or a NULL argument.
bool aDiscovery_ReadTCPIPReply(const uint8_t* reply, size_t length, uint32_t sender,
                               linkSpec* spec);

// The enumeration of networked kinds behind aDiscovery_EnumerateModules (USB and TCP/IP go
// through the platform back-end), implemented by networked discovery (netdiscovery/, whose
// discover_nodara.h holds the wire constants named here).
// Finds link servers and offers the spec of each one's module to callback (may be NULL: then
// nothing is enumerated) with ref (passed on unread); returns how many the callback counted.
// networkInterface (IPv4, network byte order) 0 or 127.0.0.1, or a host without IPv4
// interfaces: the link servers of this host, by the loopback exchange (each server found
// costs at most 1 s). Otherwise: the link servers heard by beacon on that interface, in at
// most aDISCOVERY_BEACON_ATTEMPTS receives of aDISCOVERY_BEACON_INTERVAL_MS; the beacon
// interface lock is held meanwhile, so callback must not start a beacon of its own. Each
// server is offered once per call. Never fails: whatever cannot be set up ends the
// enumeration with the count so far. Blocks on the caller's thread (any thread).
uint8_t aDiscovery_Enumerate_NodaraModules(aDiscoveryCallback callback, void* ref,
                                           uint32_t networkInterface);

#endif
