// Loopback sockets for tests and benchmarks: listeners on a free port of 127.0.0.1,
// connections to them, exact reads and writes on them, and ports where nothing listens.
#ifndef TESTS_LOOPBACK_PORT_H
#define TESTS_LOOPBACK_PORT_H

#include <cstddef>
#include <string>

namespace testsupport {

// A close-on-exec socket listening on 127.0.0.1 at a free port, written to *port.
// -1 on failure.
int listenLoopback(int backlog, int* port);
// A close-on-exec TCP connection to 127.0.0.1:port with Nagle's delay off; -1 on failure.
int connectLoopback(int port);

// Reads exactly n bytes from a blocking descriptor; false on end of file, an error, or when
// no byte comes for timeoutMs. A negative timeoutMs waits in read itself, without a poll
// before each read (for benchmarks, which would measure the poll too).
bool readExactly(int fd, void* buffer, size_t n, int timeoutMs);
// Writes all n bytes to a blocking descriptor; false on an error.
bool writeAll(int fd, const void* buffer, size_t n);

// A port on 127.0.0.1 that was just bound and closed again, so nothing listens there.
int closedLoopbackPort();
// "http://127.0.0.1:PORT/cgi/u" on such a port.
std::string closedServerURL();

} // namespace testsupport

#endif
