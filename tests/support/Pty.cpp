/*
 * Opens a pseudo-terminal pair in the constructor and stores the descriptors in members only after
 * every step has worked, so a failure leaves both at -1 and ok() false.
 */
#include "Pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

Pty::Pty(bool raw)
{
    struct winsize ws = {};
    ws.ws_col = 120;
    ws.ws_row = 40;
    char name[256];
    int master = -1, slave = -1;
    if (openpty(&master, &slave, name, nullptr, &ws) != 0) return;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (raw) {
        struct termios tio;
        bool made = tcgetattr(slave, &tio) == 0;
        if (made) {
            cfmakeraw(&tio);
            made = tcsetattr(slave, TCSANOW, &tio) == 0;
        }
        if (!made) {
            ::close(master);
            ::close(slave);
            return;
        }
    }
    m_master = master;
    m_slave = slave;
    m_path = name;
}

Pty::~Pty()
{
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
}

int Pty::takeMaster()
{
    const int fd = m_master;
    // Back to -1 so that the destructor leaves the caller's descriptor alone; ok() is false from
    // here on.
    m_master = -1;
    return fd;
}

int Pty::takeSlave()
{
    const int fd = m_slave;
    m_slave = -1;
    return fd;
}

} // namespace testsupport
