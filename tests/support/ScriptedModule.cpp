/*
 * Runs a small TCP peer on its own thread: run() accepts one connection at a time and serve() cuts
 * its byte stream into packets until the link closes or stop() is called. A packet travels as an
 * address byte, a length byte and the data. Test threads reach the live connection through m_fd,
 * which the peer thread sets and clears under m_mutex; the same mutex guards the recorded packets,
 * and m_changed wakes those waiting for them.
 */
#include "ScriptedModule.h"
#include "LocalLink.h"

#include "Await.h"
#include "LoopbackPort.h"

#include <arpa/inet.h>
#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr uint8_t kSyncQuery = 0xAD;
constexpr uint8_t kForceRoute = 0xAF;
constexpr int kPollMs = 20;

} // namespace

bool ScriptedModule::start(uint8_t syncAddress)
{
    m_syncAddress.store(syncAddress);
    int port = 0;
    m_listen = testsupport::listenLoopback(4, &port);
    if (m_listen < 0) return false;
    m_port = uint16_t(port);
    m_thread = std::thread(&ScriptedModule::run, this);
    return true;
}

void ScriptedModule::stop()
{
    m_stop.store(true);
    // The peer thread uses m_listen without a lock, so it must have ended before the descriptor is
    // closed here. Its polls last at most 20 ms, after which it sees m_stop.
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
}

void ScriptedModule::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_handler = std::move(handler);
}

bool ScriptedModule::send(uint8_t address, const Bytes& data)
{
    Bytes wire = {address, uint8_t(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    // Held across the whole write, so that packets from two threads cannot mix and run() cannot
    // close the descriptor meanwhile.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_fd >= 0 && testsupport::writeAll(m_fd, wire.data(), wire.size());
}

void ScriptedModule::dropConnection()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only shut down, not closed: the read in serve() then ends and run(), which owns the
    // descriptor, closes it.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

std::vector<Packet> ScriptedModule::received()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

bool ScriptedModule::awaitReceived(size_t n)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, testsupport::kAwaitBound,
                              [&] { return m_received.size() >= n; });
}

bool ScriptedModule::awaitPacketStarting(const Bytes& prefix)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, testsupport::kAwaitBound, [&] {
        return std::any_of(m_received.begin(), m_received.end(), [&](const Packet& p) {
            return p.data.size() >= prefix.size() &&
                   std::equal(prefix.begin(), prefix.end(), p.data.begin());
        });
    });
}

linkSpec ScriptedModule::spec(uint32_t serialNumber) const
{
    return loopbackSpec(serialNumber, m_syncAddress.load(), m_port);
}

void ScriptedModule::run()
{
    while (!m_stop.load()) {
        if (m_away.load() && m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
        if (m_listen < 0) {
            ::poll(nullptr, 0, kPollMs);
            continue;
        }
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) != 1) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_connections;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_fd = fd;
        }
        serve(fd);
        // Clearing m_fd and closing happen under one lock, so send() never writes to a closed or
        // reused descriptor number.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fd = -1;
        ::close(fd);
    }
}

void ScriptedModule::serve(int fd)
{
    Bytes pending;
    while (!m_stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) != 1) continue;
        uint8_t buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return; // closed: wait for the next connection
        pending.insert(pending.end(), buffer, buffer + got);
        // One read may hold several packets or part of one. With 04 02 AA BB 04 the first four
        // bytes make a packet for address 4, and the last 04 stays pending until more arrives.
        while (pending.size() >= 2 && pending.size() >= size_t(2) + pending[1]) {
            Packet packet;
            packet.address = pending[0];
            packet.data.assign(pending.begin() + 2, pending.begin() + 2 + pending[1]);
            pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
            if (packet.address == kSyncQuery && packet.data.empty()) {
                send(m_syncAddress.load(), {});
                continue;
            }
            if (packet.address == kForceRoute) continue;
            Handler handler;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_received.push_back(packet);
                handler = m_handler;
            }
            m_changed.notify_all();
            // Called on a copy and without the lock, because a handler may call send() or
            // dropConnection(), which take the same mutex.
            if (handler) handler(packet);
        }
    }
}

} // namespace testsupport
