// The frames of the link server's protocol and the checks every frame from a peer passes
// before any field of it is read.
//
// Between a client (DEALER) and the server's front end (ROUTER):
//   packet frame        one packet: address, data length n, n data bytes (2 to 30 bytes; the
//                       length byte equals the frame size less 2 and is at most 28)
//   stream batch frame  whole packet records back to back, at most 4095 bytes (server to
//                       client only)
// Between a broker and a request task of its own in one server process (never seen by
// clients; a broker that serves its requests itself, as this one does, uses neither):
//   request message     [request header: id u32 BE, deadline u64 BE (ms ticks)]
//                       [packet frame] ... one packet frame, or every chunk of a pooled
//                       byte-array set in order
//   task message        [tag: kind byte, id u32 BE] [body]
//                       kind 'C': body is a 3-byte server command; kind 'P': body is a reply
//                       packet frame. The tag keeps commands apart from 3-byte reply frames,
//                       and the id routes the message to the request it answers.
// Server command (3 bytes): command byte, then a big-endian count.
#ifndef KESTRELON2_ASERVER_FRAMES_H
#define KESTRELON2_ASERVER_FRAMES_H

#include "aPacket.h"

#include <stddef.h>
#include <stdint.h>

#define aSERVER_PACKET_FRAME_MIN aPACKET_HEADER_SIZE
#define aSERVER_PACKET_FRAME_MAX aPACKET_MAX_WIRE
#define aSERVER_BATCH_BUFFER_SIZE 4096
#define aSERVER_BATCH_MAX 4095         // largest stream batch frame
#define aSERVER_BATCH_FLUSH_LEVEL 4065 // a batch holding more than this is sent at once
// Packets with a meaning of their own to the server.
#define aSERVER_CMD_STREAM 93 // stream control; option byte 0x81 enables
#define aSERVER_STREAM_ENABLE_OPTION 0x81
#define aSERVER_STREAM_DISABLE_OPTION 0x82
#define aSERVER_STREAM_ENABLE_SIZE 7
#define aSERVER_CHUNK_OPEN_SIZE 28 // a pooled byte-array set starts with a chunk this long

// New packet from a packet frame (data may be NULL only with size 0). NULL when the frame
// is not one: size outside 2..30, length byte not size - 2, address 0, or no memory.
aPacket* aServer_FrameToPacket(const uint8_t* data, size_t size);

// Writes packet's frame into buffer (capacity at least 30) and returns its size; 0 for a
// NULL, invalid or incomplete packet or a NULL buffer.
size_t aServer_PacketToFrame(const aPacket* packet, uint8_t* buffer, size_t capacity);

// True when data (may be NULL only with size 0) is a stream batch frame: 1 to 4095 bytes of
// whole packet records with non-zero addresses and lengths of at most 28. Packet frames
// pass too (a batch of one).
bool aServer_IsBatchFrame(const uint8_t* data, size_t size);

// cmdFORCEROUTE: address 175 with exactly 1 data byte. Refused from clients.
bool aServer_IsForceRoute(const aPacket* packet);
// A full UEI byte-array chunk (27 or 28 data bytes) with its continuation bit set: more
// chunks of the same transfer follow.
bool aServer_IsContinuedChunk(const aPacket* packet);
// Whether the module answers packet: not for address 175, nor for a continued chunk. The
// broker decides with this both when it queues a request and when it serves it.
bool aServer_ExpectsReply(const aPacket* packet);
// A stream enable request: 7 data bytes, command 93, option byte 0x81; a disable has the
// option byte 0x82. Bytes 3 to 6 are the key: module, command, option, index.
bool aServer_IsStreamEnable(const aPacket* packet);
bool aServer_IsStreamDisable(const aPacket* packet);
// Whether reply can answer request: a request without data (the sync query) is answered
// by a packet without data; any other by a packet of the same command byte, and a UEI
// request by one of the same command, option code and entity index. What fails this is a
// late answer to an earlier request, or no answer at all.
bool aServer_IsReplyTo(const aPacket* request, const aPacket* reply);

#endif
