// Where the virtual module listens: a TCP socket on 127.0.0.1 and a pseudo-terminal.
#ifndef VM_TRANSPORT_H
#define VM_TRANSPORT_H

#include <cstdint>
#include <string>

namespace vm {

// Listening socket bound to 127.0.0.1:port (0: a free one); the bound port in *bound.
// -1 on failure (message on stderr).
int listenTcp(uint16_t port, uint16_t* bound);

// Accepts one pending connection as a non-blocking socket with TCP_NODELAY; -1 if none.
int acceptTcp(int listener);

// Opens a pseudo-terminal: returns the non-blocking master, its slave path in *path and a
// held-open slave descriptor in *slave (raw mode, so nothing is echoed back; holding it keeps
// the master readable while no client has the port open). -1 on failure.
int openPty(std::string* path, int* slave);

} // namespace vm

#endif
