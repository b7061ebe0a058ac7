// Moves the calling process into a network namespace of its own with only a loopback
// interface (up), so that link servers, their discovery and their clients run where nothing
// can reach the machine's own interfaces. Call it before any thread is started: threads and
// child processes made afterwards share the namespace. Needs root.
#ifndef TESTS_SUPPORT_PRIVATENETWORK_H
#define TESTS_SUPPORT_PRIVATENETWORK_H

#include <string>

namespace testsupport {

// True when the process is in a private namespace now (entered here, or before); else false
// with *why (may be null) saying what failed.
bool enterPrivateNetwork(std::string* why);

} // namespace testsupport

#endif
