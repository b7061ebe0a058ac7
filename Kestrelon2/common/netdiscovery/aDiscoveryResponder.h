// The discovery end of a link server: answers networked discovery with the server's linkSpec.
// Beacon mode (not local-only and the host has an IPv4 interface): a zbeacon on the chosen
// interface that publishes the spec for a while after each discovery beacon it hears.
// Otherwise a loopback responder task that holds the first free request port of the loopback
// multicast block and answers each request with the spec.
#ifndef KESTRELON2_ADISCOVERYRESPONDER_H
#define KESTRELON2_ADISCOVERYRESPONDER_H

#include "aError.h"
#include "discover.h"

#include <stdbool.h>
#include <stdint.h>

typedef struct aDiscoveryResponder aDiscoveryResponder;

// Starts the responder. networkInterface is IPv4 in network byte order (0 or 127.0.0.1: the
// first host interface in beacon mode). *hostAddress (must not be NULL) receives the address
// to advertise and to serve on: the beacon's interface address, or 127.0.0.1. NULL on failure.
aDiscoveryResponder* aDiscoveryResponder_Create(uint32_t networkInterface, bool localOnly,
                                                uint32_t* hostAddress);

// Replaces the spec it advertises (copied). While the spec's model is 0 nothing is answered.
// May be called from any thread. aErrParam for a NULL responder or spec.
aErr aDiscoveryResponder_SetSpec(aDiscoveryResponder* responder, const linkSpec* spec);

// True in beacon mode.
bool aDiscoveryResponder_IsBeacon(const aDiscoveryResponder* responder);

// Stops its task, releases everything and clears the pointer. aErrParam for NULL.
aErr aDiscoveryResponder_Destroy(aDiscoveryResponder** responder);

#endif
