// Thread-safe packet queues. A queue is named by a number (never reused, 0 for none) and
// lives in a process-wide dictionary, so a queue destroyed while another thread waits on it
// stays valid until that thread lets go, and a stale number is simply not found.
// Packets go in and come out as copies: the caller keeps what it puts and releases what it
// gets with aPacket_Destroy. Any thread may call any operation on any queue.
#ifndef KESTRELON2_PACKETFIFO_H
#define KESTRELON2_PACKETFIFO_H

#include "aError.h"
#include "aPacket.h"

#include <stddef.h>
#include <stdint.h>

typedef uint64_t aPacketFifoHandle;

#define aPACKETFIFO_NONE ((aPacketFifoHandle)0)
// Most packets a queue holds; what a put past it does is the queue's overflow behaviour.
#define aPACKETFIFO_CAPACITY 1000

// What a put does to a full queue. Refuse (the default): the put fails with aErrOverrun
// and the queue keeps what it holds, so a sender learns that its packet did not go.
// Drop oldest: the oldest packet makes room and is counted (aPacketFifo_GetDropped), so a
// receiver that fell behind loses the stale packets, never the newest.
typedef enum {
    kPacketFifoRefuse = 0,
    kPacketFifoDropOldest = 1,
} aPacketFifoOverflow;

// Packet filter: true when the packet (read-only, never NULL) is the one wanted. It runs with
// the queue's lock held and must not call back into the same queue: such calls are refused
// (NULL, 0, aErrResource from put, aErrBusy from destroy). Other queues may be used.
typedef bool (*aPacketFilter)(const aPacket* packet, void* reference);

// The filter that takes every packet (reference is not read): drains a queue whole.
bool aPacketFifo_AcceptAll(const aPacket* packet, void* reference);

// New empty queue's number, or 0 when it could not be made.
aPacketFifoHandle aPacketFifo_Create(void);

// Removes the queue from the dictionary, empties it and wakes every waiter (they return
// NULL); sets *fifo to 0. fifo must not be NULL.
// aErrParam: fifo NULL; aErrNotFound: unknown number (*fifo still set to 0);
// aErrBusy: called from a filter running on this queue (nothing done, *fifo kept);
// aErrUnknown: an internal failure.
aErr aPacketFifo_Destroy(aPacketFifoHandle* fifo);

// Sets the queue's overflow behaviour. aErrParam: unknown queue or behaviour.
aErr aPacketFifo_SetOverflow(aPacketFifoHandle fifo, aPacketFifoOverflow overflow);

// Appends a copy of packet (must not be NULL). A full queue (aPACKETFIFO_CAPACITY packets)
// refuses it or drops its oldest packet, as its overflow behaviour says.
// aErrParam: unknown queue, packet NULL or invalid, or the copy cannot be made;
// aErrOverrun: the queue is full and refuses; aErrResource: an internal failure, or called
// from a filter running on this queue.
aErr aPacketFifo_Put(aPacketFifoHandle fifo, const aPacket* packet);

// Packets a drop-oldest queue has dropped to make room since it was made (0 for an unknown
// queue).
uint64_t aPacketFifo_GetDropped(aPacketFifoHandle fifo);

// Removes and returns the oldest packet; NULL when the queue is empty or unknown. Never waits.
aPacket* aPacketFifo_Get(aPacketFifoHandle fifo);

// Like aPacketFifo_Get, waiting up to milliseconds for a packet. NULL on time-out, for an
// unknown queue, or when the queue is destroyed while waiting.
aPacket* aPacketFifo_Await(aPacketFifoHandle fifo, uint64_t milliseconds);

// Removes and returns the oldest packet filter (must not be NULL) accepts; reference (may be
// NULL) is passed to it. NULL when none matches, filter is NULL or the queue is unknown.
aPacket* aPacketFifo_GetFirst(aPacketFifoHandle fifo, aPacketFilter filter, void* reference);

// Like aPacketFifo_GetFirst, waiting up to milliseconds for a matching packet. Each packet is
// offered to the filter at most once per call. NULL on time-out, unknown queue, NULL filter,
// or when the queue is destroyed while waiting.
aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle fifo, aPacketFilter filter, void* reference,
                                uint64_t milliseconds);

// Removes and releases every packet filter (must not be NULL) accepts, keeping the order of
// the rest. Returns the number removed (0 for an unknown queue or NULL filter).
size_t aPacketFifo_DrainPackets(aPacketFifoHandle fifo, aPacketFilter filter, void* reference);

// Number of queued packets (0 for an unknown queue).
size_t aPacketFifo_GetLength(aPacketFifoHandle fifo);

#endif
