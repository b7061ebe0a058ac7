// Link engine: turns a byte stream into a packet link to one module. Links live in a
// process-wide table and are named by identifiers (from 1, never reused, 0 for none). Each
// running link has a reader thread (parses bytes into packets, answers heartbeats, runs the
// user filter, resynchronises after framing errors) and a writer thread (sends queued
// packets, optionally pooled into large writes). A packet put on an idle link is written
// by the calling thread itself, which saves a hand-over to the writer.
//
// Threads: every function may be called from any application thread. The user filter runs
// on the link's reader thread and must not call back into this link's functions other than
// aLink_PutPacket. A link must not be destroyed while another thread still uses it.
// Creates and destroys of one link may race: a create shares a link only once it is fully
// made and before its last destroy; otherwise it makes a new one (aLink_CreateClient with
// an identifier answers 0).
#ifndef KESTRELON2_ALINK_H
#define KESTRELON2_ALINK_H

#include "aError.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

#include <stddef.h>
#include <stdint.h>

typedef uint32_t aLinkRef; // link identifier; 0 for none

typedef enum {
    kLinkStatusStopped = 0,
    kLinkStatusStarting = 1,
    kLinkStatusRunning = 2,
    kLinkStatusStopping = 3,
    kLinkStatusSyncing = 4,
    kLinkStatusNoStream = 5,
    kLinkStatusIOError = 6,
    kLinkStatusError = 8,
} aLinkStatus;

// Link-level packets.
#define aLINK_SYNC_ADDRESS 0xAD        // sync query (length 0); also the module-address query
#define aLINK_FORCE_ROUTE_ADDRESS 0xAF // force route (length 1, data 1 or 0)
#define aLINK_SYNC_BURST 6             // sync queries sent per burst
#define aLINK_HEARTBEAT_LENGTH 2       // heartbeat: data 0x00, state
#define aLINK_HEARTBEAT_REPLY_OFFSET 2 // reply state = heartbeat state + 2

// Packet log.
#define aLINK_LOG_DEFAULT_SIZE 0x10000u
#define aLINK_LOG_MAX_SIZE 0x4000000u
#define aLINK_LOG_TYPE_SENT 1
#define aLINK_LOG_TYPE_RECEIVED 2
#define aLINK_LOG_TYPE_MARKER 3

// Pooled writes gather packets into one transport write of at most this many bytes.
#define aLINK_POOL_BUFFER_SIZE 4096
#define aLINK_POOL_FILL_LIMIT (aLINK_POOL_BUFFER_SIZE - 30)

// --- Creation and life cycle. A failed creation returns 0 and leaves no entry. ----------

// The direct creates below take why (may be NULL): on failure it receives the reason, on
// success aErrNone. Reasons: aErrConnection (an existing entry for the key is held by a link
// server of this process and is not shared); the open error of the transport (USB:
// aErrNotFound, aErrPermission when the device may not be opened, aErrBusy when another
// program holds it, aErrConfiguration, ...; serial: aErrNotFound, aErrPermission, aErrBusy,
// aErrIO; TCP/IP: the socket's error); aErrTimeout when the stream opened but the link did
// not run or the module never completed the sync exchange (silent, or answering garbage);
// aErrResource when memory or a thread ran out.

// USB link to the module with serialNumber; an existing one gains a use (0 when it is
// served by a link server). Started and synchronised. 0 on any failure.
aLinkRef aLink_CreateUSB(uint32_t serialNumber, aErr* why = nullptr);
// The same, opened at portPath (may be NULL or empty: any port), the USB port path discovery
// wrote into the module's record; an existing link to serialNumber is shared whatever its
// port. aErrNotFound when no module with serialNumber is at that port.
aLinkRef aLink_CreateUSBAt(uint32_t serialNumber, const char* portPath, aErr* why = nullptr);

// TCP/IP link to address (network byte order) and port; an existing one for serialNumber
// gains a use (0 when it is served by a link server). Started, not synchronised.
aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port,
                           aErr* why = nullptr);

// Packetized serial link on path (aErrParam in *why when NULL) at baudRate (2400 ... 230400);
// an existing one for identifier gains a use. Started, not synchronised. 0 on any failure.
aLinkRef aLink_CreateSerial(uint32_t identifier, const char* path, uint32_t baudRate,
                            aErr* why = nullptr);

// Client link through a link server at address and port. With a non-zero existing
// identifier that names an entry, that link gains a use. 0 on failure, also when no server
// accepts the connection within aSTREAM_CLIENT_CONNECT_MS (2 s). While the connection to
// the server is down the link's status is kLinkStatusIOError, not Running.
aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing);

// Link server for deviceLink and a client link through it. port (must not be NULL) receives
// the server's port, *interfaceAddress (must not be NULL) is the interface to serve on and
// receives the one used. Returns the client link, which from then on holds the caller's use
// of deviceLink (destroying it destroys the server and deviceLink). 0 on failure: no
// server is left behind and the caller still owns deviceLink.
aLinkRef aLink_CreateServer(aLinkRef deviceLink, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);

// Link over a stream the caller made (may not be NULL); the link owns it from then on, also
// when creation fails. Started, not synchronised. 0 on failure.
aLinkRef aLink_Create(aStreamRef stream);

// (Re)initialises the record of an existing, stopped entry with stream (may be NULL):
// status Stopped (NoStream without a stream), new queues and assembler, no filter, no log,
// pooling off. Returns identifier, or 0 when the entry is missing, running, being destroyed,
// or memory runs out. The old stream is closed after the table is released.
aLinkRef aLink_Init(aLinkRef identifier, aStreamRef stream);

// Starts the reader and writer and queues force route 1. aErrParam: unknown link, no
// stream, or being destroyed; aErrResource: a thread could not start; aErrTimeout: not
// running within 2 s (what started is stopped again, so a later start starts afresh).
// Start, stop, reset and destroy of one link run one at a time; a second waits for the first.
aErr aLink_Start(aLinkRef identifier);

// Brings the stream into step with the module. aErrParam: unknown link; aErrNotReady: no
// sync within 2 s. Both queues are emptied either way.
aErr aLink_Sync(aLinkRef identifier);

// Recreates the transport (USB, TCP/IP, server client) and restarts the link. Resets of
// one link from several threads run one after the other. Blocks for the transport's open
// (up to 20 attempts 100 ms apart) and the start.
// aErrParam: unknown link, no link record, a kind that cannot be recreated, or the link is
// being destroyed; aErrBusy: a caller's own write on the old stream did not end within its
// bound (the link is left stopped); otherwise the last transport error, or the start's result.
aErr aLink_Reset(aLinkRef identifier);

// Drops one use; the last use tears the link down. *identifier (identifier must not be
// NULL) is set to 0. aErrParam: unknown identifier or NULL; aErrUnknown: no link record.
aErr aLink_Destroy(aLinkRef* identifier);

// Queues the force-route packet with value. aErrNotFound: unknown link; aErrParam: no link
// record; aErrMemory: no memory; otherwise the queue's result.
aErr aLink_ForceRoute(aLinkRef identifier, uint8_t value);

// --- Packets and status. Returned packets are the caller's (aPacket_Destroy). -----------

// Status (aLinkStatus); kLinkStatusNoStream for an unknown identifier.
uint32_t aLink_GetStatus(aLinkRef identifier);

// Waits up to timeoutMs until the status is no longer from (or the link is being
// destroyed); woken by the change itself. aErrNone: it changed (or differed already);
// aErrTimeout: still from; aErrParam: unknown link.
aErr aLink_AwaitStatusChange(aLinkRef identifier, uint32_t from, uint64_t timeoutMs);

// Received packets the link dropped because its inbound queue was full (the oldest go
// first, aPACKETFIFO_CAPACITY are kept) since its last init; 0 for an unknown link. The
// first drop is also recorded in the packet log as a marker.
uint64_t aLink_GetDroppedPackets(aLinkRef identifier);

// Sends packet (must not be NULL); the caller keeps it. On a running, unpooled link with
// nothing queued or being written, the calling thread writes it at once (returning after
// that one bounded stream write); otherwise a copy is queued for the writer thread. Either
// way packets go out in the order they were put, and a write error drops the packet
// unreported. aErrParam: unknown link or bad packet; aErrOverrun: aPACKETFIFO_CAPACITY
// packets wait already (the packet is not sent; those queued stay); errors of the queue.
aErr aLink_PutPacket(aLinkRef identifier, const aPacket* packet);

// Oldest received packet, or NULL; never waits.
aPacket* aLink_GetPacket(aLinkRef identifier);

// Oldest received packet, waiting up to timeoutMs; NULL on time-out or unknown link.
aPacket* aLink_AwaitPacket(aLinkRef identifier, uint64_t timeoutMs);

// Oldest received packet filter (must not be NULL) accepts; NULL when none. Never waits.
aPacket* aLink_GetFirst(aLinkRef identifier, aPacketFilter filter, void* reference);

// Waits up to timeoutMs for a received packet filter accepts, only while the link runs in
// step (status Running): a link that is syncing or failed answers NULL at once.
aPacket* aLink_AwaitFirst(aLinkRef identifier, aPacketFilter filter, void* reference,
                          uint64_t timeoutMs);

// Removes every received packet filter accepts; returns how many (0 for an unknown link).
size_t aLink_DrainPackets(aLinkRef identifier, aPacketFilter filter, void* reference);

// Installs filter (NULL removes it) with reference (may be NULL). It sees every received
// packet on the reader thread before the link does; returning true consumes the packet.
// aErrParam: unknown link.
aErr aLink_InstallUserPacketFilter(aLinkRef identifier, aPacketFilter filter, void* reference);

// Pooled writes on or off. aErrParam: unknown link.
aErr aLink_EnablePooledPackets(aLinkRef identifier, bool enabled);

// --- Packet log: a ring of records (type, length, bytes). Unknown link: aErrParam. -------

// Size for the log's creation. aErrParam: above 0x4000000; aErrBusy: the log exists.
// A negative size counts as 0 (the default size).
aErr aLink_PacketDebug_SetLogSize(aLinkRef identifier, int32_t size);

// Creates the log when missing (aErrResource when it cannot) and starts recording.
aErr aLink_PacketDebug_Enable(aLinkRef identifier);

// Stops recording; the log keeps its records. aErrNotReady: no log.
aErr aLink_PacketDebug_Disable(aLinkRef identifier);

// Takes the oldest record: *type (must not be NULL) its type, *length (must not be NULL)
// in: capacity of buffer (must not be NULL), out: the record's length.
// aErrNotReady: no log; aErrNotFound: empty; aErrOverrun: longer than the capacity (the
// record stays; *length tells its size).
aErr aLink_PacketDebug_Read(aLinkRef identifier, uint8_t* type, uint32_t* length, uint8_t* buffer);

// Waits up to timeoutMs for something new in the log: a record appended, recording
// stopped, or the link stopped or destroyed since the last wait (woken by the event, not
// by polling). aErrNone: woken; aErrTimeout: nothing came; aErrParam: unknown link.
aErr aLink_PacketDebug_Await(aLinkRef identifier, uint64_t timeoutMs);

// Ends the current (or the next) aLink_PacketDebug_Await at once. aErrParam: unknown link.
aErr aLink_PacketDebug_Wake(aLinkRef identifier);

// Appends a record (data may be NULL only for length 0) while recording is on.
// aErrNotReady: no log; aErrOverrun: length + 2 not below the log size; aErrParam: NULL data.
aErr aLink_PacketDebug_Write(aLinkRef identifier, uint8_t type, uint32_t length,
                             const uint8_t* data);

#endif
