// Link server: shares one direct link (USB, TCP/IP or serial) with every process that
// connects to it, on this host or, when not local-only, on the network. Clients connect a
// ZeroMQ DEALER (aStream_ZeroMQClient.h) to the server's ROUTER front end. The server
// forwards their requests to the module one at a time and routes each reply back to the
// client that asked (and only while that client still waits for it), keeps multi-packet
// byte-array sets of different clients from interleaving, fans stream samples out to every
// client that subscribed, and answers networked discovery once the module's model is known.
//
// On loopback (local-only, or no other interface) the server serves only processes of its
// own user or root: the peer of each connection is looked up in the kernel's socket tables
// and what another user's connection sends is dropped. Serving a network interface serves
// every host that reaches it, and says so in the log.
//
// Inside: a broker task (front end, waiting requests, pools, subscribers; the only one that
// talks to the direct link) and the discovery responder, each a czmq actor; stream samples
// are batched on the direct link's reader thread by a packet filter.
//
// Threads: a server is driven by one thread at a time (create, start, the setters, flush,
// destroy); the setters and flush may also come from other threads between start and
// destroy. The direct link must outlive the server.
#ifndef KESTRELON2_ASERVER_ZEROMQ_H
#define KESTRELON2_ASERVER_ZEROMQ_H

#include "aCheck.h"
#include "aError.h"
#include "aLink.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

typedef struct aServer aServer;

// New, stopped server for directLink. networkInterface (IPv4, network byte order; 0 is
// taken as 127.0.0.1) is where it serves when not localOnly. NULL when there is no such
// link, its kind cannot be served (only USB, TCPIP and SERIAL can) or memory runs out.
aServer* aServer_Create(aLinkRef directLink, uint32_t networkInterface, bool localOnly);

// Starts discovery, binds the front end (127.0.0.1 when local-only, else only the address
// discovery serves on), starts the tasks and takes over the direct link's stream samples.
// aErrParam: NULL or invalid server; aErrBusy: already started; aErrResource: set-up
// failed (everything made is released again).
aErr aServer_Start(aServer* server);

// Stops everything (bounded: a client that is connected does not hold it up), frees the
// server and sets *server to NULL. aErrParam: server NULL, *server NULL or invalid.
aErr aServer_Destroy(aServer** server);

// Front-end port (0 before start). aErrParam: server NULL or invalid, or port NULL.
aErr aServer_GetPort(const aServer* server, uint16_t* port);

// Address the front end serves on (IPv4, network byte order; 127.0.0.1 when local-only).
// aErrParam: server NULL or invalid, or address NULL.
aErr aServer_GetInterface(const aServer* server, uint32_t* address);

// Module address and model of the served module, advertised in discovery; nothing is
// answered while the model is 0. aErrParam: server NULL or invalid.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);

// Forgets every client waiting for a reply. aErrParam: server NULL or invalid;
// aErrNotReady: not started.
aErr aServer_FlushFIFO(aServer* server);

// Where the server and the client streams write their debug lines ("NETWORK: ..."): the
// stream (may be NULL: no lines, the default). Lines include each client's address when it
// first connects, refused frames and dropped requests. Any thread.
void aServer_SetLogStream(FILE* stream);

#endif
