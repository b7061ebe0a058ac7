// Networked discovery: finding the link servers that share modules, on this host by a
// loopback multicast exchange and on the local network by beacons. These are the wire
// constants both ends share, and the test a reply must pass before it is used.
#ifndef KESTRELON2_DISCOVER_NODARA_H
#define KESTRELON2_DISCOVER_NODARA_H

#include "discover.h"

#include <stddef.h>
#include <stdint.h>

// Loopback exchange: a block of request ports (the link servers' receivers) paired by offset
// with reply ports (the enumerator's receivers), all on one group on 127.0.0.1.
#define aDISCOVERY_LOOPBACK_GROUP "224.0.0.7"
#define aDISCOVERY_LOOPBACK_REQUEST_PORT 9850
#define aDISCOVERY_LOOPBACK_REPLY_PORT 9950
#define aDISCOVERY_LOOPBACK_OFFSETS 50
// The request: this word, little-endian (bytes BA DC CD AB).
#define aDISCOVERY_LOOPBACK_MAGIC 0xABCDDCBAu
#define aDISCOVERY_LOOPBACK_MAGIC_SIZE 4

// Beacon exchange: an enumerator publishes the discovery text; link servers that hear it
// publish their linkSpec image for a while.
#define aDISCOVERY_BEACON_PORT 8585
#define aDISCOVERY_BEACON_TEXT "Kestrelon2-Discovery" // sent without its NUL
#define aDISCOVERY_BEACON_TEXT_SIZE 20
#define aDISCOVERY_BEACON_INTERVAL_MS 100
#define aDISCOVERY_BEACON_ATTEMPTS 22     // receive attempts of one enumeration
#define aDISCOVERY_BEACON_PUBLISH_MS 2000 // a server publishes this long per discovery beacon

// Reads a discovery reply (a loopback datagram or a beacon payload) of length bytes into spec
// (must not be NULL) when this host may use it: exactly LINKSPEC_SIZE bytes, a networked link
// kind served by a link server (NODARA_USB, NODARA_TCPIP or NODARA_SERIAL), and, when
// requiredAddress (IPv4, network byte order) is not 0, that ip_address. Any other kind is
// refused, so that a peer cannot make this host open a serial port or a direct link by
// naming one. False, with spec untouched, when refused or data is NULL.
bool aDiscovery_ReadNodaraReply(const uint8_t* data, size_t length, uint32_t requiredAddress,
                                linkSpec* spec);

#endif
