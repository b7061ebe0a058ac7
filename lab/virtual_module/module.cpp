/*
 * Carries packets between the host's sessions and the simulated devices, and answers discovery
 * requests over UDP. Received bytes pass from onBytes through onPacket and handlePacket to
 * onRequest, which looks up a handler by command; answers return through send, which applies the
 * configured silence, corruption and delay before write puts them on the descriptor. The main loop
 * has to call serviceDevices and tick on each pass, since delayed replies, heartbeats and
 * returning devices move on only there. Session holds the state of one connection, while the echo
 * and heartbeat reply counters belong to the whole module. DiscoveryResponder keeps its own
 * sockets and queue and asks the module only whether it is present and who it is.
 */
#include "module.h"

#include "protocols.h"
#include "store_slots.h"
#include "transport.h"
#include "uei_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vm {

// Milliseconds of the monotonic clock, so that setting the system time moves no deadline. 12 s and
// 345678901 ns give 12345. Compare the result only with other nowMs values; it is no time of day.
uint64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// The module's own device goes in first, then the bus devices, all with the module's address as
// third argument. The handlers capture this, so the object must stay where it was built.
Module::Module(const Options& options) : m_options(options), m_startMs(nowMs())
{
    m_devices.emplace_back(options.self, false, options.self.address);
    for (const Identity& id : options.bus) m_devices.emplace_back(id, true, options.self.address);
    addHandler(kCmdEcho, [this](Session& s, Device&, const Packet& p) {
        ++m_echoes;
        // Counts echoes of all sessions together: with dropEvery 3, the 3rd, 6th and 9th echo get
        // no answer. Zero turns dropping off and also keeps the remainder from dividing by zero.
        if (m_options.dropEvery && m_echoes % m_options.dropEvery == 0) {
            ++m_droppedEchoes;
            return;
        }
        send(s, p, true);
    });
    addHandler(kCmdFault, [this](Session& s, Device&, const Packet& p) { onFault(s, p); });
    // Does nothing on purpose: without an entry here, onRequest would treat the command as
    // unhandled.
    addHandler(kCmdSink, [](Session&, Device&, const Packet&) {});
    installSystemEntity(*this);
    installInfo(*this);
    installI2c(*this);
    installStreams(*this);
    installScratchEntity(*this);
    installUpgrade(*this);
    installStoreSlots(*this);
    installFactoryData(*this);
    saveStoreFile(*this); // the starting content, before anyone asks
}

Module::~Module()
{
    if (m_packetFd >= 0) close(m_packetFd);
}

// An empty path counts as success and leaves recording off. Appending keeps what earlier runs
// wrote to the same file.
bool Module::openPacketFile()
{
    const std::string& path = m_options.packetFile;
    if (path.empty()) return true;
    m_packetFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_packetFd < 0) {
        fprintf(stderr, "virtual_module: packet file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// One write per line, so that a reader never sees half a line of a packet the module has
// already answered.
void Module::recordPacket(const Session& s, const char* direction, const std::vector<uint8_t>& wire)
{
    if (m_packetFd < 0) return;
    // Session 3 receiving the bytes 04 0A gives the line "3 rx 04 0A".
    std::string line = std::to_string(s.id) + " " + direction;
    for (uint8_t b : wire) {
        char t[4];
        snprintf(t, sizeof t, " %02X", b);
        line += t;
    }
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_packetFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed write gives up the rest of this line only; the packet itself is still handled.
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Runs the close hooks while the session object and its descriptor still exist; the main loop
// closes and erases them afterwards. It doesn't set s.closed.
void Module::closed(Session& s)
{
    for (auto& h : m_closes) h(s);
}

void Module::leave(Device& d, uint32_t ms)
{
    // At least 1 ms, so that the return time lies after the call even when ms is 0. An awayUntil
    // of 0 means that no leave is pending.
    d.awayUntil = nowMs() + std::max<uint32_t>(ms, 1);
    if (!m_options.quiet) say("device %u leaves for %u ms", unsigned(d.id.address), unsigned(ms));
}

// Ends the leaves that are over and returns the wait, shortened to the next return: 100 with a
// device due in 30 ms gives 30.
uint64_t Module::serviceDevices(uint64_t now, uint64_t wait)
{
    for (Device& d : m_devices) {
        if (!d.awayUntil) continue;
        if (now < d.awayUntil) {
            wait = std::min<uint64_t>(wait, d.awayUntil - now);
            continue;
        }
        // Cleared before the hooks run, so that a hook that makes the device leave again keeps its
        // new time.
        d.awayUntil = 0;
        if (!m_options.quiet) say("device %u is back", unsigned(d.id.address));
        for (auto& h : m_returns) h(d);
    }
    return wait;
}

// Sends the delayed replies at once, whatever their due time. It uses write because send refuses
// while the module is away, and it must run before the next tick, which would discard them.
void Module::flush(Session& s)
{
    for (const auto& due : s.delayed) write(s, due.bytes, due.wire);
    s.delayed.clear();
}

// Lines go out with one write each: below the pipe's atomic size, so that with a
// non-blocking standard output (main sets one on a pipe) a line is written whole or, when
// nobody reads the pipe, dropped whole instead of stalling the module.
static void sWriteLine(const char* format, va_list ap)
{
    char line[1024];
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had. A text of 2000 characters is cut
    // to 1022, the newline takes the place of the terminator, and 1023 bytes go out.
    if (size_t(n) > sizeof line - 2) n = int(sizeof line - 2);
    line[n++] = '\n';
    ssize_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(STDOUT_FILENO, line + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += w;
    }
}

// Prints even with the quiet option set; callers whose lines should be silenced test it first, as
// log does.
void Module::say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    sWriteLine(format, ap);
    va_end(ap);
}

void Module::log(const Session& s, const Device& d, const char* format, ...)
{
    if (m_options.quiet) return;
    // Longer text is cut here, which leaves room in sWriteLine's buffer for the session name and
    // address put before it.
    char text[900];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    say("%s @%u: %s", s.name().c_str(), unsigned(d.id.address), text);
}

// The module's own address is looked up first and needs no routing. Bus devices can be reached
// only through a present module and on a session that has switched force route on. Null means that
// the request gets no answer at all.
Device* Module::deviceAt(const Session& s, uint8_t address)
{
    if (isAway(self())) return nullptr;
    if (address == self().id.address) return &self();
    if (!s.routed) return nullptr;
    for (Device& d : m_devices)
        if (d.onBus && d.id.address == address) return isAway(d) ? nullptr : &d;
    return nullptr;
}

// Answers from the device's own address. As a reply it is subject to the configured delay and
// corruption; extraDelayMs is added to that delay.
void Module::reply(Session& s, const Device& d, std::vector<uint8_t> data, uint32_t extraDelayMs)
{
    Packet p;
    p.address = d.id.address;
    p.data = std::move(data);
    send(s, p, true, extraDelayMs);
}

// Holds the answer until the next packet on this session has been handled, so that two answers
// arrive in swapped order. If no further packet comes, it is never sent.
void Module::replyAfterNext(Session& s, const Device& d, std::vector<uint8_t> data)
{
    Packet p;
    p.address = d.id.address;
    p.data = std::move(data);
    s.held.push_back(std::move(p));
}

// TCP carries bare packets, the other kind of session carries frames. The loop tests closed and
// away again for each byte, because a packet completed halfway through the buffer may close the
// session or make the module leave; the remaining bytes are then dropped.
void Module::onBytes(Session& s, const uint8_t* data, size_t length)
{
    // A module that left hears nothing (its TCP sessions are about to close).
    for (size_t i = 0; i < length && !s.closed && !isAway(self()); ++i) {
        Packet p;
        if (s.kind == Session::Tcp) {
            if (s.packets.feed(data[i], p)) onPacket(s, p);
        } else {
            // The counter's change over one byte is what reveals a bad frame; the result of feed
            // only tells of a finished packet.
            const uint64_t bad = s.frames.badFrames();
            if (s.frames.feed(data[i], p)) onPacket(s, p);
            if (s.frames.badFrames() != bad && !m_options.quiet) say("bad frame");
        }
    }
}

void Module::onPacket(Session& s, const Packet& p)
{
    std::vector<Packet> held;
    // Taking the list before handling matters: a reply held by this very packet lands in the
    // emptied list and waits for the next one. Request A holds its answer, request B is answered,
    // then A's answer follows.
    held.swap(s.held); // released once this packet has been handled
    handlePacket(s, p);
    for (const Packet& h : held) send(s, h, true);
}

void Module::handlePacket(Session& s, const Packet& p)
{
    // Counted before anything is decided, so packets that get no answer count too. The options
    // silentAfter, oddAfter and closeAfter all compare with this number.
    ++s.received;
    recordPacket(s, "rx", p.wire());
    if (m_options.verbose) {
        std::string hex;
        for (uint8_t b : p.wire()) {
            char t[4];
            snprintf(t, sizeof t, "%02X ", b);
            hex += t;
        }
        say("rx %s %s", s.name().c_str(), hex.c_str());
    }
    const uint8_t own = self().id.address;
    // A sync query is an empty packet to the sync address. The answer is empty too; its address
    // field alone tells the host where the module is.
    if (p.address == kSyncAddress && p.data.empty()) {
        Packet reply;
        reply.address = m_options.syncAddress ? m_options.syncAddress : own;
        log(s, self(), "sync query -> %u", unsigned(reply.address));
        send(s, reply, true);
    } else if (p.address == kForceRouteAddress) {
        if (p.data.size() == 1) {
            s.routed = p.data[0] != 0;
            log(s, self(), "force route %u", unsigned(p.data[0]));
        }
    } else if (p.address == own && p.data.size() == 2 && p.data[0] == kCmdHeartbeat) {
        onHeartbeatReply(s, p.data[1]);
    } else if (!p.data.empty()) {
        if (Device* d = deviceAt(s, p.address)) onRequest(s, *d, p);
    }
    // Checked after the packet was handled, so an undelayed answer goes out before the odd packet.
    // Module addresses are even, so 4 becomes 5.
    if (m_options.oddAfter && s.received == m_options.oddAfter && !s.oddSent) {
        s.oddSent = true;
        Packet odd;
        odd.address = uint8_t(own | 1);
        send(s, odd, false);
    }
    // Replies still held or waiting for their delay are lost with the session.
    if (m_options.closeAfter && s.received >= m_options.closeAfter && s.kind == Session::Tcp) {
        s.closed = true;
    }
}

// Commands without a handler: a UEI is answered with an error (no such entity), anything else
// is only logged.
void Module::onRequest(Session& s, Device& d, const Packet& p)
{
    const uint8_t command = p.data[0];
    auto it = m_handlers.find(command);
    if (it != m_handlers.end()) {
        it->second(s, d, p);
    } else if (isUeiCommand(command) && p.data.size() >= 2) {
        const uint8_t option = p.data[kUeiOption];
        const uint8_t index = p.data.size() > kUeiSpecifier ? p.data[kUeiSpecifier] : 0;
        log(s, d, "command %u option 0x%02X: no such entity -> error %u", unsigned(command),
            unsigned(option), unsigned(kErrInvalidEntity));
        // A refused set comes back with the acknowledge bits added, any other operation with the
        // bare option number.
        const uint8_t replyOption =
            (option & kOpMask) == kOpSet ? uint8_t(option | kOpAck) : uint8_t(option & kOptionMask);
        reply(
            s, d,
            {command, replyOption, uint8_t((index & kIndexMask) | kSpecError), kErrInvalidEntity});
    } else {
        log(s, d, "command %u (%zu bytes) not handled", unsigned(command), p.data.size());
    }
}

void Module::onFault(Session& s, const Packet& p)
{
    if (p.data.size() < 2) return;
    // A missing argument counts as 0.
    const uint8_t arg = p.data.size() > 2 ? p.data[2] : 0;
    switch (p.data[1]) {
    case kFaultOddAddress: {
        Packet odd;
        odd.address = uint8_t(self().id.address | 1);
        send(s, odd, false);
        break;
    }
    case kFaultCorruptNext:
        // Stays set until send handles the next reply; heartbeats and reports don't use it up.
        s.corruptNext = true;
        break;
    case kFaultClose:
        if (s.kind == Session::Tcp) s.closed = true;
        break;
    case kFaultSilent:
        // The argument counts tenths of a second: 5 gives 500 ms, and 0 ends a silence that is
        // still running. Requests are still carried out meanwhile, and replies already queued
        // still go out.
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
    hb.address = self().id.address;
    hb.data = {kCmdHeartbeat, state};
    // Only a heartbeat that send accepted may be answered; one held back by silence must not be
    // expected.
    if (send(s, hb, false)) ++s.unanswered[state];
}

// A reply counts only as the answer to a heartbeat sent on this connection with its state
// less 2, and answers that heartbeat once; anything else of that shape is a wrong reply.
void Module::onHeartbeatReply(Session& s, uint8_t state)
{
    // The cast wraps within a byte: reply state 2 looks for heartbeat 0, and reply state 1 looks
    // for 255.
    auto it = s.unanswered.find(uint8_t(state - kHeartbeatReplyOffset));
    if (it == s.unanswered.end()) {
        ++m_wrongHeartbeatReplies;
        if (!m_options.quiet) say("heartbeat reply wrong state %u", unsigned(state));
        return;
    }
    // Removing the entry at zero makes a second reply to the same heartbeat count as wrong.
    if (--it->second == 0) s.unanswered.erase(it);
    ++m_heartbeatReplies;
    if (!m_options.quiet) say("heartbeat replies %llu", (unsigned long long)m_heartbeatReplies);
}

// Two header bytes and four counters make 18 bytes; a count of 258 is sent as 00 00 01 02. The
// first counter is this session's and includes the request for the report, the others are the
// module's. Not being a reply, the report can overtake delayed ones.
void Module::sendReport(Session& s)
{
    Packet r;
    r.address = self().id.address;
    r.data = {kCmdFault, kFaultReport};
    for (uint64_t count :
         {s.received, m_heartbeatReplies, m_wrongHeartbeatReplies, m_droppedEchoes}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            r.data.push_back(uint8_t(count >> shift)); // u32 BE
    }
    send(s, r, false);
}

// True means written or queued, not that the peer has received it. Only packets marked as replies
// are counted, corrupted or delayed.
bool Module::send(Session& s, const Packet& p, bool reply, uint32_t extraDelayMs)
{
    if (s.closed || isAway(self())) return false;
    const uint64_t now = nowMs();
    if (s.silentUntil > now) return false;
    // The packet being answered is already counted, so with silentAfter 5 the fifth one gets no
    // answer.
    if (m_options.silentAfter && s.received >= m_options.silentAfter) return false;
    bool corrupt = false;
    if (reply) {
        ++s.replies;
        // Suppressed replies returned earlier and don't advance the count: corruptEvery 3 damages
        // the 3rd and 6th reply that pass.
        if (s.corruptNext || (m_options.corruptEvery && s.replies % m_options.corruptEvery == 0)) {
            corrupt = true;
            s.corruptNext = false;
        }
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> wire = p.wire();
    if (s.kind == Session::Tcp) {
        if (corrupt) wire[0] |= 1; // an odd address puts the link out of step
        bytes = wire;
    } else {
        // Here the damage is done in the frame only, so the recorded packet stays intact; on TCP
        // the record shows the altered address.
        bytes = frame(p, corrupt);
    }
    const uint64_t delay = reply ? uint64_t(m_options.delayMs) + extraDelayMs : 0;
    if (delay) {
        // Kept in order of due time; equal times keep their order of sending.
        const uint64_t due = now + delay;
        // Finds the first entry due later: with 100, 150 and 200 queued, a new 150 goes between
        // 150 and 200. The order is needed because tick looks only at the front.
        auto at = std::upper_bound(s.delayed.begin(), s.delayed.end(), due,
                                   [](uint64_t t, const Session::Delayed& e) { return t < e.due; });
        s.delayed.insert(at, Session::Delayed{due, std::move(bytes), std::move(wire)});
    } else {
        write(s, bytes, wire);
    }
    return true;
}

// Does the session's timed work and returns how long the main loop may sleep, at most 100 ms.
uint64_t Module::tick(Session& s, uint64_t now)
{
    uint64_t wait = 100;
    if (isAway(self())) {
        s.delayed.clear(); // what was still due is lost with the reboot
        return wait;
    }
    while (!s.delayed.empty() && s.delayed.front().due <= now) {
        write(s, s.delayed.front().bytes, s.delayed.front().wire);
        s.delayed.pop_front();
    }
    if (!s.delayed.empty()) wait = std::min<uint64_t>(wait, s.delayed.front().due - now);
    if (m_options.heartbeatMs) {
        // Zero means not scheduled yet, so the first heartbeat comes a full interval after the
        // first tick.
        if (s.nextHeartbeat == 0) s.nextHeartbeat = now + m_options.heartbeatMs;
        if (now >= s.nextHeartbeat) {
            sendHeartbeat(s, s.heartbeatState);
            s.heartbeatState ^= 1;
            // Counted from now rather than from the missed time, so that a stalled loop sends no
            // burst of heartbeats afterwards.
            s.nextHeartbeat = now + m_options.heartbeatMs;
        }
        wait = std::min<uint64_t>(wait, s.nextHeartbeat - now);
    }
    for (Ticker& ticker : m_tickers) wait = std::min(wait, ticker(s, now));
    return wait;
}

// Writes all bytes, waiting up to a second for room; a peer that does not read for that
// long loses the rest (a pseudo-terminal nobody has opened fills up this way). The packet
// is recorded before it goes, so that the record is there when the peer has the reply.
void Module::write(Session& s, const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& wire)
{
    if (!s.closed) recordPacket(s, "tx", wire);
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
            // Gives up but leaves the session open. The test also keeps the unsigned subtraction
            // below from wrapping.
            if (now >= deadline) return;
            pollfd pfd{s.fd, POLLOUT, 0};
            // The result isn't needed: the next write shows whether there is room or an error.
            poll(&pfd, 1, int(deadline - now));
            continue;
        }
        // Marks the session for the main loop to remove. A pseudo-terminal stays, since its
        // descriptor serves the whole run.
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

// On failure a socket already opened is left to the destructor.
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

// Answers or queues all waiting requests. The loop ends only when recvfrom fails, so the listener
// must be non-blocking or the main loop would hang here.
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
        if (m_module.isAway(m_module.self())) continue; // not there to answer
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
            // The delay is the same for every request, so appending keeps the queue in order of
            // due time, as tick requires.
            m_delayed.emplace_back(now + o.discoveryDelayMs, from);
        } else {
            reply(from);
        }
    }
}

uint64_t DiscoveryResponder::tick(uint64_t now, uint64_t wait)
{
    while (!m_delayed.empty() && m_delayed.front().first <= now) {
        // A request accepted before the module left is dropped if it falls due during the absence.
        if (!m_module.isAway(m_module.self())) reply(m_delayed.front().second);
        m_delayed.pop_front();
    }
    if (!m_delayed.empty()) wait = std::min<uint64_t>(wait, m_delayed.front().first - now);
    return wait;
}

void DiscoveryResponder::reply(const sockaddr_in& requester)
{
    const Options& o = m_module.options();
    // The serial number it answers with now (a live loader's, after a fault).
    const std::vector<uint8_t> bytes =
        discoveryReply(o.self.address, m_tcpPort, m_module.self().id.serial, o.self.model);
    // The option can shorten the reply but never lengthen it.
    const size_t length = std::min<size_t>(o.discoveryLength, bytes.size());
    sockaddr_in to = requester;
    // The answer goes to the requester's address but to the fixed reply port, not to the port it
    // sent from.
    to.sin_port = htons(kDiscoveryReplyPort);
    const ssize_t sent = sendto(m_sender, bytes.data(), length, 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const std::string text = addressText(ntohl(to.sin_addr.s_addr));
    // A failed or partial send is reported even with the quiet option set, and isn't tried again.
    if (sent != ssize_t(length)) {
        fprintf(stderr, "virtual_module: discovery reply to %s: %s\n", text.c_str(),
                strerror(errno));
    } else if (!o.quiet) {
        m_module.say("discovery reply to %s:%u (%zu bytes)", text.c_str(),
                     unsigned(kDiscoveryReplyPort), length);
    }
}

} // namespace vm
