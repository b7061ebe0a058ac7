// Where the virtual module listens: a TCP socket on its bind address, a pseudo-terminal and
// the UDP sockets of discovery.
#ifndef VM_TRANSPORT_H
#define VM_TRANSPORT_H

#include <cstdint>
#include <string>

namespace vm {

// Listening socket bound to address:port (host order; port 0: a free one); the bound port
// in *bound. -1 on failure (message on stderr).
int listenTcp(uint32_t address, uint16_t port, uint16_t* bound);

// Accepts one pending connection as a non-blocking socket with TCP_NODELAY; -1 if none.
int acceptTcp(int listener);

// Opens a pseudo-terminal: returns the non-blocking master, its slave path in *path and a
// held-open slave descriptor in *slave (raw mode, so nothing is echoed back; holding it keeps
// the master readable while no client has the port open). -1 on failure.
int openPty(std::string* path, int* slave);

// Discovery requests: a non-blocking UDP socket bound to group:port (so that nothing but
// the group's traffic arrives), with address reuse so several modules share the port, and
// a member of the group only on the interface that has `address` (all host order).
// -1 on failure (message on stderr).
int listenMulticast(uint32_t group, uint16_t port, uint32_t address);

// A UDP socket bound to address (host order) and a free port, to send replies from, so they
// leave with the module's own address. -1 on failure (message on stderr).
int openUdpSender(uint32_t address);

// Text form of an IPv4 address in host order.
std::string addressText(uint32_t address);

} // namespace vm

#endif
