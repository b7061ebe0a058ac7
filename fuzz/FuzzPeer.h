// A module on loopback for the fuzz targets that read a module's replies through the object
// API: a peer thread in this process answers every request the library sends with the
// packets the target makes from its input. One peer and one connected Module per process,
// made on first use and kept (the link's threads run until the process ends); each input
// answers through a Session of its own.
//
// The targets end every answer with a reply that the waiting exchange accepts and that ends
// it (usually an error reply), so that no input waits for a reply time-out; whatever an
// input's packets leave queued on the link is dropped when the next input starts.
#ifndef FUZZ_FUZZPEER_H
#define FUZZ_FUZZPEER_H

#include "LocalLink.h"
#include "LoopbackPort.h"
#include "Module.h"
#include "aLink.h"
#include "internal/LinkImpl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fuzzpeer {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kAddress = 4; // the module's address
constexpr size_t kDataMax = 28; // data bytes of one packet

// The input, read from the front; reads past its end give zeros and empty runs.
class Script {
public:
    Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return empty() ? 0 : m_data[m_at++]; }
    Bytes take(size_t n)
    {
        n = std::min(n, m_size - m_at);
        Bytes b(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return b;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The data bytes of the packets that answer one request (the peer's thread runs it).
using Responder = std::function<std::vector<Bytes>(const Bytes& request)>;

class Peer {
public:
    static Peer& get()
    {
        static Peer* peer = new Peer; // never destroyed: see above
        return *peer;
    }
    Veltrane::Kestrelon::Module& module() { return m_module; }
    Veltrane::Kestrelon::Link& link() { return *m_module.getLink(); }

    // Answers with responder from now on (none: requests go unanswered). Returns once a
    // responder that is being replaced has finished.
    void answer(Responder responder)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_responder = std::move(responder);
    }
    // Drops everything queued on the module's engine link.
    void drain()
    {
        const aLinkRef id = Veltrane::Kestrelon::Link::impl::connectedLinkOf(m_module.getLink());
        if (id)
            aLink_DrainPackets(
                id, [](const aPacket*, void*) { return true; }, nullptr);
    }

private:
    static constexpr uint8_t kSyncQuery = 0xAD;
    static constexpr uint8_t kForceRoute = 0xAF;

    Peer()
    {
        int port = 0;
        m_listen = testsupport::listenLoopback(1, &port);
        if (m_listen < 0) std::abort();
        std::thread(&Peer::serve, this).detach(); // runs until the process ends
        if (m_module.setConfig(testsupport::localConfig()) != aErrNone ||
            m_module.connectFromSpec(
                testsupport::loopbackSpec(0x5EEDF022, kAddress, uint16_t(port))) != aErrNone)
            std::abort();
    }

    // The module's side of each connection in turn: the sync query is answered with the
    // module's address, every other packet by the responder, all of an answer in one write
    // (and without Nagle's delay) so that no reply waits for an acknowledgement.
    void serve()
    {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Bytes pending;
            uint8_t buffer[512];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                pending.insert(pending.end(), buffer, buffer + got);
                Bytes out;
                while (pending.size() >= 2 && pending.size() >= size_t(2) + pending[1]) {
                    const uint8_t address = pending[0];
                    const Bytes data(pending.begin() + 2, pending.begin() + 2 + pending[1]);
                    pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
                    if (address == kSyncQuery && data.empty()) {
                        out.insert(out.end(), {kAddress, 0});
                    } else if (address != kForceRoute) {
                        std::lock_guard<std::mutex> g(m_mutex);
                        if (!m_responder) continue;
                        for (const Bytes& reply : m_responder(data)) {
                            out.push_back(kAddress);
                            out.push_back(uint8_t(reply.size()));
                            out.insert(out.end(), reply.begin(), reply.end());
                        }
                    }
                }
                if (!out.empty() && !testsupport::writeAll(fd, out.data(), out.size())) break;
            }
            ::close(fd);
        }
    }

    int m_listen = -1;
    Veltrane::Kestrelon::Module m_module{2};
    std::mutex m_mutex; // guards m_responder and is held while it runs
    Responder m_responder;
};

// One input's answers: set on construction, withdrawn (before the input goes) on destruction.
class Session {
public:
    explicit Session(Responder responder)
    {
        Peer::get().drain();
        Peer::get().answer(std::move(responder));
    }
    ~Session() { Peer::get().answer(nullptr); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// Up to n packets made by the input from a header: each gets the header (the bytes the
// exchange matches on; the first control bit leaves it out, so that the packet carries only
// input) and then as many input bytes as a length byte asks for, within one packet.
inline void appendPackets(Script& s, const Bytes& header, size_t n, std::vector<Bytes>* out)
{
    for (size_t i = 0; i < n && !s.empty(); ++i) {
        const uint8_t control = s.byte();
        Bytes packet = (control & 0x80) ? Bytes() : header;
        const size_t room = kDataMax - packet.size();
        const Bytes body = s.take(size_t(s.byte()) % (room + 1));
        packet.insert(packet.end(), body.begin(), body.end());
        if (!packet.empty()) out->push_back(packet);
    }
}

} // namespace fuzzpeer

#endif
