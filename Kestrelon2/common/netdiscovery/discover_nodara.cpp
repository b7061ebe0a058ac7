// Networked discovery, the enumerating end: the loopback multicast exchange with the link
// servers of this host, and the beacon exchange with those of the local network.
#include "discover_nodara.h"

#include "aMulticast.h"
#include "aSocketOwner.h"
#include "zActorStop.h"
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <vector>

// The wire image of a linkSpec is the record's own bytes, little-endian words.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "linkSpec images are little-endian");

namespace {

// A datagram longer than a spec must not pass for one once cut to the buffer's size.
constexpr size_t kReplyBufferSize = LINKSPEC_SIZE + 1;
constexpr int kConfigureWaitMs = 2000; // the beacon answers its configuration at once
constexpr int kStopWaitMs = 2000;      // and ends within one of its own waits
constexpr int kCommandSendMs = 250;

using SeenList = std::vector<linkSpec>;

// A spec is new unless one already seen names the same server for the same module.
bool _isNewSpec(const SeenList& seen, const linkSpec& spec)
{
    for (const linkSpec& s : seen) {
        if (s.serial_num == spec.serial_num && s.ip_address == spec.ip_address &&
            s.ip_port == spec.ip_port && s.type == spec.type)
            return false;
    }
    return true;
}

// Offers an accepted spec to the callback unless it was seen before. False to stop.
bool sOffer(SeenList& seen, const linkSpec& spec, aDiscoveryCallback callback, void* ref,
            uint8_t* count)
{
    if (!_isNewSpec(seen, spec)) return true;
    seen.push_back(spec);
    bool success = false;
    const bool goOn = callback(&seen.back(), &success, ref);
    if (success) ++*count;
    return goOn;
}

// Whether the socket that sent a reply from address:port belongs to this user or root:
// another user's process holding a request port is no server of ours.
bool sFromTrustedSender(uint32_t address, uint16_t port)
{
    uint32_t uid = 0;
    return aSocketOwner_UdpSender(address, port, &uid) && aSocketOwner_IsTrusted(uid);
}

// Asks the link server holding each request port of the loopback block for its spec. A
// reply port that cannot be had (another process holds it) skips that offset only.
uint8_t _findLinkSpecs_multicast(aDiscoveryCallback callback, void* ref)
{
    const uint32_t loopback = htonl(aDISCOVERY_LOOPBACK_ADDRESS);
    in_addr group;
    inet_pton(AF_INET, aDISCOVERY_LOOPBACK_GROUP, &group);
    const uint8_t request[aDISCOVERY_LOOPBACK_MAGIC_SIZE] = {
        uint8_t(aDISCOVERY_LOOPBACK_MAGIC), uint8_t(aDISCOVERY_LOOPBACK_MAGIC >> 8),
        uint8_t(aDISCOVERY_LOOPBACK_MAGIC >> 16), uint8_t(aDISCOVERY_LOOPBACK_MAGIC >> 24)};
    SeenList seen;
    uint8_t count = 0;
    bool goOn = true;
    for (uint16_t offset = 0; offset < aDISCOVERY_LOOPBACK_OFFSETS && goOn; ++offset) {
        // Receivers bind without address reuse: if this one can be made, no server holds
        // the port.
        aMulticast* probe = aMulticast_Create(
            loopback, group.s_addr, uint16_t(aDISCOVERY_LOOPBACK_REQUEST_PORT + offset), false);
        if (probe) {
            aMulticast_Destroy(&probe);
            continue;
        }
        aMulticast* receiver = aMulticast_Create(
            loopback, group.s_addr, uint16_t(aDISCOVERY_LOOPBACK_REPLY_PORT + offset), false);
        aMulticast* sender =
            receiver ? aMulticast_Create(loopback, group.s_addr,
                                         uint16_t(aDISCOVERY_LOOPBACK_REQUEST_PORT + offset), true)
                     : nullptr;
        if (!sender) {
            if (receiver) aMulticast_Destroy(&receiver);
            continue;
        }
        if (aMulticast_Send(sender, request, sizeof request) == int(sizeof request)) {
            uint8_t reply[kReplyBufferSize];
            uint32_t from = 0;
            uint16_t fromPort = 0;
            const int n = aMulticast_ReceiveFrom(receiver, reply, sizeof reply, &from, &fromPort);
            linkSpec spec;
            if (n > 0 && aDiscovery_ReadNodaraReply(reply, size_t(n), loopback, &spec) &&
                sFromTrustedSender(from, fromPort))
                goOn = sOffer(seen, spec, callback, ref, &count);
        }
        aMulticast_Destroy(&receiver);
        aMulticast_Destroy(&sender);
    }
    return count;
}

// The IPv4 address (network byte order) in a beacon's sender frame; 0 when there is none.
uint32_t sSenderAddress(zframe_t* frame)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!frame || zframe_size(frame) == 0 || zframe_size(frame) >= sizeof text) return 0;
    memcpy(text, zframe_data(frame), zframe_size(frame));
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1 ? address.s_addr : 0;
}

// Publishes the discovery beacon on the interface set by the caller and collects the specs
// that link servers publish in answer.
uint8_t _findLinkSpecs_beacon(aDiscoveryCallback callback, void* ref)
{
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon) return 0;
    zsock_set_sndtimeo(beacon, kCommandSendMs);
    zsock_set_rcvtimeo(beacon, kConfigureWaitMs);
    uint8_t count = 0;
    char* hostname = nullptr;
    if (zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT) == 0)
        hostname = zstr_recv(beacon);
    // An empty name: czmq found no such broadcast interface.
    const bool configured = hostname && hostname[0] != '\0';
    zstr_free(&hostname);
    if (configured) {
        zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON_TEXT,
                   size_t(aDISCOVERY_BEACON_TEXT_SIZE), aDISCOVERY_BEACON_INTERVAL_MS);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", size_t(0));
        zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_INTERVAL_MS);
        SeenList seen;
        bool goOn = true;
        for (int attempt = 0; attempt < aDISCOVERY_BEACON_ATTEMPTS && goOn; ++attempt) {
            // Sender's address, then the payload; other hosts' discovery beacons are
            // refused by their size. A linkSpec is only taken from the server it names, so that
            // no peer can point this host at another address.
            zmsg_t* message = zmsg_recv(beacon);
            if (!message) continue;
            const uint32_t sender =
                zmsg_size(message) == 2 ? sSenderAddress(zmsg_first(message)) : 0;
            zframe_t* payload = sender != 0 ? zmsg_last(message) : nullptr;
            linkSpec spec;
            if (payload && aDiscovery_ReadNodaraReply(zframe_data(payload), zframe_size(payload),
                                                      sender, &spec))
                goOn = sOffer(seen, spec, callback, ref, &count);
            zmsg_destroy(&message);
        }
        zstr_sendx(beacon, "SILENCE", NULL);
        zstr_sendx(beacon, "UNSUBSCRIBE", NULL);
    }
    zActor_destroyWithin(&beacon, kStopWaitMs);
    return count;
}

// Beacon discovery on the interface named by text, with czmq's interface setting saved,
// changed and put back under the beacon interface lock.
uint8_t _findLinkSpecs_beaconHelper(aDiscoveryCallback callback, void* ref, const char* text)
{
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    const uint8_t count = _findLinkSpecs_beacon(callback, ref);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

} // namespace

bool aDiscovery_ReadNodaraReply(const uint8_t* data, size_t length, uint32_t requiredAddress,
                                linkSpec* spec)
{
    if (!data || !spec || length != LINKSPEC_SIZE) return false;
    linkSpec image;
    memcpy(&image, data, sizeof image);
    if (image.type != NODARA_USB && image.type != NODARA_TCPIP && image.type != NODARA_SERIAL)
        return false;
    if (requiredAddress != 0 && image.ip_address != requiredAddress) return false;
    *spec = image;
    return true;
}

uint8_t aDiscovery_Enumerate_NodaraModules(aDiscoveryCallback callback, void* ref,
                                           uint32_t networkInterface)
{
    if (!callback) return 0;
    uint32_t interfaces[aDISCOVERY_INTERFACE_MAX];
    const int interfaceCount = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_INTERFACE_MAX);
    if (networkInterface == 0 || networkInterface == htonl(aDISCOVERY_LOOPBACK_ADDRESS) ||
        interfaceCount <= 0)
        return _findLinkSpecs_multicast(callback, ref);
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
    return _findLinkSpecs_beaconHelper(callback, ref, text);
}
