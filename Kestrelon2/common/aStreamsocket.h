// TCP socket stream. Connects with a bounded wait, then reads and writes without blocking.
// A broken connection (reset, or closed by the peer) is repaired by reconnecting from
// inside get or write; reconnects from the reading and the writing thread are serialised.
#ifndef KESTRELON2_ASTREAMSOCKET_H
#define KESTRELON2_ASTREAMSOCKET_H

#include "aCheck.h"
#include "aStream.h"

#define aSOCKET_CONNECT_TIMEOUT_MS 5000 // longest wait for a connect to complete
#define aSOCKET_CLOSE_PAUSE_MS 10       // pause after closing before reconnecting
#define aSOCKET_WRITE_RETRY_MS 60       // pause between write passes with bytes unsent
#define aSOCKET_WRITE_ATTEMPTS 10       // counted attempts before a write gives up
#define aSOCKET_WRITE_BUDGET_MS 2000    // longest any one write keeps retrying

// Connects to the IPv4 address (stored as given: network byte order, as in_addr.s_addr)
// and port (host order). *stream (must not be NULL) is set to NULL on entry.
// get: one byte; waits up to aSTREAM_IDLE_WAIT_MS for input (or until aStream_Wake), then
//      aErrNotReady. A reset or
//      a close by the peer reconnects; a failed reconnect returns its error (aErrConnection
//      or aErrIO) and the stream stays disconnected (aErrConnection from then on).
// write: sends everything or gives up after aSOCKET_WRITE_ATTEMPTS counted attempts or
//      aSOCKET_WRITE_BUDGET_MS: aErrTimeout when the peer does not take the bytes, the
//      reconnect's error when the connection could not be restored, aErrIO for other send
//      failures; aErrConnection when not connected at the start.
// aErrResource: any creation failure (stream NULL, no memory, connect or option failure).
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream);

#endif
