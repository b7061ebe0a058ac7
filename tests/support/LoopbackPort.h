// Loopback ports for tests that need a peer that is not there.
#ifndef TESTS_LOOPBACK_PORT_H
#define TESTS_LOOPBACK_PORT_H

#include <string>

namespace testsupport {

// A port on 127.0.0.1 that was just bound and closed again, so nothing listens there.
int closedLoopbackPort();
// "http://127.0.0.1:PORT/cgi/u" on such a port.
std::string closedServerURL();

} // namespace testsupport

#endif
