#include "module.h"

#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vm {

uint64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

Module::Module(const Options& options) : m_options(options)
{
    addHandler(kCmdEcho, [this](Session& s, const Packet& p) {
        ++m_echoes;
        if (m_options.dropEvery && m_echoes % m_options.dropEvery == 0) {
            ++m_droppedEchoes;
            return;
        }
        send(s, p, true);
    });
    addHandler(kCmdFault, [this](Session& s, const Packet& p) { onFault(s, p); });
}

void Module::say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

void Module::onBytes(Session& s, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length && !s.closed; ++i) {
        Packet p;
        if (s.kind == Session::Tcp) {
            if (s.packets.feed(data[i], p)) onPacket(s, p);
        } else {
            const uint64_t bad = s.frames.badFrames();
            if (s.frames.feed(data[i], p)) onPacket(s, p);
            if (s.frames.badFrames() != bad && !m_options.quiet) say("bad frame");
        }
    }
}

void Module::onPacket(Session& s, const Packet& p)
{
    ++s.received;
    if (m_options.verbose) {
        std::string hex;
        for (uint8_t b : p.wire()) {
            char t[4];
            snprintf(t, sizeof t, "%02X ", b);
            hex += t;
        }
        say("rx %s %s", s.name().c_str(), hex.c_str());
    }
    if (p.address == kSyncAddress && p.data.empty()) {
        Packet reply;
        reply.address = m_options.address;
        send(s, reply, true);
    } else if (p.address == kForceRouteAddress) {
        // Routing is not modelled by a plain module.
    } else if (p.address == m_options.address && p.data.size() == 2 && p.data[0] == kCmdHeartbeat) {
        onHeartbeatReply(s, p.data[1]);
    } else if (p.address == m_options.address && !p.data.empty()) {
        auto it = m_handlers.find(p.data[0]);
        if (it != m_handlers.end()) it->second(s, p);
    }
    if (m_options.oddAfter && s.received == m_options.oddAfter && !s.oddSent) {
        s.oddSent = true;
        Packet odd;
        odd.address = uint8_t(m_options.address | 1);
        send(s, odd, false);
    }
    if (m_options.closeAfter && s.received >= m_options.closeAfter && s.kind == Session::Tcp) {
        s.closed = true;
    }
}

void Module::onFault(Session& s, const Packet& p)
{
    if (p.data.size() < 2) return;
    const uint8_t arg = p.data.size() > 2 ? p.data[2] : 0;
    switch (p.data[1]) {
    case kFaultOddAddress: {
        Packet odd;
        odd.address = uint8_t(m_options.address | 1);
        send(s, odd, false);
        break;
    }
    case kFaultCorruptNext:
        s.corruptNext = true;
        break;
    case kFaultClose:
        if (s.kind == Session::Tcp) s.closed = true;
        break;
    case kFaultSilent:
        s.silentUntil = nowMs() + uint64_t(arg) * 100;
        break;
    case kFaultHeartbeat:
        sendHeartbeat(s, arg);
        break;
    case kFaultReport:
        sendReport(s);
        break;
    default:
        break;
    }
}

void Module::sendHeartbeat(Session& s, uint8_t state)
{
    Packet hb;
    hb.address = m_options.address;
    hb.data = {kCmdHeartbeat, state};
    if (send(s, hb, false)) ++s.unanswered[state];
}

// A reply counts only as the answer to a heartbeat sent on this connection with its state
// less 2, and answers that heartbeat once; anything else of that shape is a wrong reply.
void Module::onHeartbeatReply(Session& s, uint8_t state)
{
    auto it = s.unanswered.find(uint8_t(state - kHeartbeatReplyOffset));
    if (it == s.unanswered.end()) {
        ++m_wrongHeartbeatReplies;
        if (!m_options.quiet) say("heartbeat reply wrong state %u", unsigned(state));
        return;
    }
    if (--it->second == 0) s.unanswered.erase(it);
    ++m_heartbeatReplies;
    if (!m_options.quiet) say("heartbeat replies %llu", (unsigned long long)m_heartbeatReplies);
}

void Module::sendReport(Session& s)
{
    Packet r;
    r.address = m_options.address;
    r.data = {kCmdFault, kFaultReport};
    for (uint64_t count :
         {s.received, m_heartbeatReplies, m_wrongHeartbeatReplies, m_droppedEchoes}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            r.data.push_back(uint8_t(count >> shift)); // u32 BE
    }
    send(s, r, false);
}

bool Module::send(Session& s, const Packet& p, bool reply)
{
    if (s.closed) return false;
    const uint64_t now = nowMs();
    if (s.silentUntil > now) return false;
    if (m_options.silentAfter && s.received >= m_options.silentAfter) return false;
    bool corrupt = false;
    if (reply) {
        ++s.replies;
        if (s.corruptNext || (m_options.corruptEvery && s.replies % m_options.corruptEvery == 0)) {
            corrupt = true;
            s.corruptNext = false;
        }
    }
    std::vector<uint8_t> bytes;
    if (s.kind == Session::Tcp) {
        bytes = p.wire();
        if (corrupt) bytes[0] |= 1; // an odd address puts the link out of step
    } else {
        bytes = frame(p, corrupt);
    }
    if (m_options.delayMs && reply) {
        s.delayed.emplace_back(now + m_options.delayMs, std::move(bytes));
    } else {
        write(s, bytes);
    }
    return true;
}

uint64_t Module::tick(Session& s, uint64_t now)
{
    uint64_t wait = 100;
    while (!s.delayed.empty() && s.delayed.front().first <= now) {
        write(s, s.delayed.front().second);
        s.delayed.pop_front();
    }
    if (!s.delayed.empty()) wait = std::min<uint64_t>(wait, s.delayed.front().first - now);
    if (m_options.heartbeatMs) {
        if (s.nextHeartbeat == 0) s.nextHeartbeat = now + m_options.heartbeatMs;
        if (now >= s.nextHeartbeat) {
            sendHeartbeat(s, s.heartbeatState);
            s.heartbeatState ^= 1;
            s.nextHeartbeat = now + m_options.heartbeatMs;
        }
        wait = std::min<uint64_t>(wait, s.nextHeartbeat - now);
    }
    return wait;
}

// Writes all bytes, waiting up to a second for room; a peer that does not read for that
// long loses the rest (a pseudo-terminal nobody has opened fills up this way).
void Module::write(Session& s, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    const uint64_t deadline = nowMs() + 1000;
    while (done < bytes.size() && !s.closed) {
        const ssize_t n = ::write(s.fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const uint64_t now = nowMs();
            if (now >= deadline) return;
            pollfd pfd{s.fd, POLLOUT, 0};
            poll(&pfd, 1, int(deadline - now));
            continue;
        }
        if (s.kind == Session::Tcp) s.closed = true;
        return;
    }
}

DiscoveryResponder::DiscoveryResponder(Module& module, uint16_t tcpPort)
    : m_module(module), m_tcpPort(tcpPort)
{
}

DiscoveryResponder::~DiscoveryResponder()
{
    if (m_listener >= 0) close(m_listener);
    if (m_sender >= 0) close(m_sender);
}

bool DiscoveryResponder::open()
{
    const uint32_t address = m_module.options().bind;
    m_listener = listenMulticast(kDiscoveryGroup, kDiscoveryRequestPort, address);
    if (m_listener < 0) return false;
    m_sender = openUdpSender(address);
    if (m_sender < 0) return false;
    m_module.say("listening udp %s:%u via %s", addressText(kDiscoveryGroup).c_str(),
                 unsigned(kDiscoveryRequestPort), addressText(address).c_str());
    return true;
}

void DiscoveryResponder::onReadable(uint64_t now)
{
    const Options& o = m_module.options();
    for (;;) {
        uint8_t request[64];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(m_listener, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return; // drained (or EINTR: the main loop polls again)
        if (!isDiscoveryRequest(request, size_t(n))) continue;
        const uint32_t sender = ntohl(from.sin_addr.s_addr);
        if (!isLabAddress(sender)) {
            if (!o.quiet)
                m_module.say("discovery request from %s refused", addressText(sender).c_str());
            continue;
        }
        if (o.discoverySilent) {
            if (!o.quiet)
                m_module.say("discovery request from %s ignored", addressText(sender).c_str());
            continue;
        }
        if (o.discoveryDelayMs) {
            m_delayed.emplace_back(now + o.discoveryDelayMs, from);
        } else {
            reply(from);
        }
    }
}

uint64_t DiscoveryResponder::tick(uint64_t now, uint64_t wait)
{
    while (!m_delayed.empty() && m_delayed.front().first <= now) {
        reply(m_delayed.front().second);
        m_delayed.pop_front();
    }
    if (!m_delayed.empty()) wait = std::min<uint64_t>(wait, m_delayed.front().first - now);
    return wait;
}

void DiscoveryResponder::reply(const sockaddr_in& requester)
{
    const Options& o = m_module.options();
    const std::vector<uint8_t> bytes = discoveryReply(o.address, m_tcpPort, o.serial, o.model);
    const size_t length = std::min<size_t>(o.discoveryLength, bytes.size());
    sockaddr_in to = requester;
    to.sin_port = htons(kDiscoveryReplyPort);
    const ssize_t sent = sendto(m_sender, bytes.data(), length, 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const std::string text = addressText(ntohl(to.sin_addr.s_addr));
    if (sent != ssize_t(length)) {
        fprintf(stderr, "virtual_module: discovery reply to %s: %s\n", text.c_str(),
                strerror(errno));
    } else if (!o.quiet) {
        m_module.say("discovery reply to %s:%u (%zu bytes)", text.c_str(),
                     unsigned(kDiscoveryReplyPort), length);
    }
}

} // namespace vm
