// The client end of a link server: a byte stream over one TCP connection to the server's
// front end, speaking the ZeroMQ wire protocol as a DEALER (so any ZeroMQ ROUTER of the
// family serves it), on which the link engine runs unchanged. The link's reader and writer
// use the connection themselves; no thread of the stream's own stands between them and it.
// A connection that ends is made again by the reader, at most once a second, with the same
// checks of the server as the first; what was in flight on it is lost.
//
// Procedure table:
//   get    (reader thread) one byte of the frames the server sent (replies and stream
//          batches); waits up to aSTREAM_IDLE_WAIT_MS for a frame (or until aStream_Wake),
//          then aErrNotReady; while the connection to the server is down (closed, or
//          silent for 3 s of pings), aErrConnection instead, after trying to make it again
//          when the last try is a second old.
//   put    one byte, as write.
//   write  (one writing thread at a time) the bytes are parsed into packets and each whole
//          packet goes to the server as one packet frame; bytes of an unfinished packet wait
//          for the next call. aErrPacket: bytes that form no packet (dropped); aErrWrite: a
//          frame could not be sent (the connection is down, or its queue stayed full).
//   wake   (any thread) ends a get's wait.
//   delete releases the sockets; the link's reader and writer have stopped.
#ifndef KESTRELON2_ASTREAM_ZEROMQCLIENT_H
#define KESTRELON2_ASTREAM_ZEROMQCLIENT_H

#include "aCheck.h"
#include "aStream.h"

#include <stdint.h>

#define aSTREAM_CLIENT_CONNECT_MS 2000 // longest wait for the server to accept the connection

// Connects to the link server at address (IPv4, network byte order) and port.
// *stream (must not be NULL) is set to NULL on entry and receives the stream.
// aErrParam: stream NULL; aErrMemory: a socket or record could not be made;
// aErrConnection: the connect or the handshake failed, or did not finish within
// aSTREAM_CLIENT_CONNECT_MS, or a server on loopback listens as another user (not root);
// aErrResource: the stream could not be created. On failure everything made is released.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);

#endif
