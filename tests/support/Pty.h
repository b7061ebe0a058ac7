// Pseudo-terminals for tests: a master and slave pair with a 120 x 40 window, both ends
// close-on-exec and closed with the object unless taken.
#ifndef TESTS_SUPPORT_PTY_H
#define TESTS_SUPPORT_PTY_H

#include <string>

namespace testsupport {

class Pty {
public:
    // raw: the slave passes bytes unchanged (no echo, no "\n" -> "\r\n"); otherwise it keeps
    // the system's default settings, for code under test that makes its own.
    explicit Pty(bool raw);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return m_master >= 0; }
    int master() const { return m_master; }
    int slave() const { return m_slave; }
    const std::string& path() const { return m_path; } // the slave's device path

    // Hand an end over to the caller, who closes it from then on.
    int takeMaster();
    int takeSlave();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

} // namespace testsupport

#endif
