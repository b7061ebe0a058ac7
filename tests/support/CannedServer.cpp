/*
 * Answers one HTTP connection on a loopback port with a fixed text, from its own thread. The
 * constructor listens before starting the thread, so url() is valid at once; serve() reads to the
 * end of the headers, sends the answer and closes. The request is shared without a lock and is
 * read only after a join.
 */
#include "CannedServer.h"

#include "LoopbackPort.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {
const int kWaitMs = 10000;
}

CannedServer::CannedServer(std::string answer) : m_answer(std::move(answer))
{
    m_listenFd = testsupport::listenLoopback(1, &m_port);
    if (m_listenFd >= 0) m_thread = std::thread(&CannedServer::serve, this);
}

CannedServer::~CannedServer()
{
    // The join comes first because serve() may still close m_listenFd and set it to -1. With no
    // client this waits up to kWaitMs.
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
}

std::string CannedServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/cgi/u";
}

std::string CannedServer::requestLine()
{
    // After the join the request is complete; if none came, the result is empty.
    if (m_thread.joinable()) m_thread.join();
    return m_request.substr(0, m_request.find("\r\n"));
}

std::string CannedServer::Answer(int status, const std::string& body)
{
    return "HTTP/1.0 " + std::to_string(status) +
           " Canned\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void CannedServer::serve()
{
    pollfd p{m_listenFd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return;
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // One connection only: later ones are refused rather than left waiting in the backlog.
    ::close(m_listenFd);
    m_listenFd = -1;
    if (fd < 0) return;
    char buffer[4096];
    while (m_request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, kWaitMs) != 1) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        m_request.append(buffer, static_cast<size_t>(n));
    }
    size_t sent = 0;
    while (sent < m_answer.size()) {
        const ssize_t n = ::send(fd, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
