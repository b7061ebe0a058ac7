// The module's behaviour: what it answers to each packet, its heartbeats and its faults.
// One Session per connection (a TCP client or the pseudo-terminal). Request handlers are
// kept in a table by command byte so that further protocols can be added in files of their
// own with addHandler; timed work of those protocols (stream samples) joins with addTicker.
// The module answers for itself and, as a router, for the devices on its bus: a packet to a
// bus device's address is handled with that device and answered from its address, on a
// session that routes to the bus (force route 1 or a routeToMe set of 1).
// A device may leave for a while (leave): the module itself then closes its TCP sessions and
// listener and goes quiet on the pseudo-terminal (main.cpp does the closing), a bus device
// stops answering; when the time is up it comes back and the return handlers run.
// With --packet-file every packet a session receives or sends is recorded as it arrives or
// goes; a session that ends runs the close handlers (store-slot handles go with it).
#ifndef VM_MODULE_H
#define VM_MODULE_H

#include "device.h"
#include "options.h"
#include "wire.h"

#include <netinet/in.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vm {

uint64_t nowMs();

struct Session {
    enum Kind { Tcp, Pty };
    Kind kind = Tcp;
    uint32_t id = 0; // numbered from 1 in order of opening (Module::newSessionId)
    int fd = -1;
    bool closed = false;
    PacketParser packets;
    FrameParser frames;
    uint64_t received = 0; // packets received on this session
    uint64_t replies = 0;  // replies counted for drop/corrupt
    bool corruptNext = false;
    bool oddSent = false;
    uint64_t silentUntil = 0; // no output before this time (ms)
    uint8_t heartbeatState = 0;
    uint64_t nextHeartbeat = 0;
    std::map<uint8_t, uint64_t> unanswered; // heartbeats sent and not yet answered, by state
    // Replies held back by --delay-ms, by due time: encoded bytes and the packet's wire form.
    struct Delayed {
        uint64_t due = 0;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> wire;
    };
    std::deque<Delayed> delayed;
    std::vector<Packet> held; // replies held until the next request has been answered
    bool routed = false;      // packets to bus devices are answered on this session
    // Byte-array sets being received, by device address << 16 | command << 8 | option.
    struct PartialSet {
        std::vector<uint8_t> bytes;
        uint8_t nextChunk = 0;
        uint8_t error = 0; // the transfer already failed with this code
    };
    std::map<uint32_t, PartialSet> partialSets;
    // Stream subscriptions: device address and the key's low 32 bits.
    std::vector<std::pair<uint8_t, uint32_t>> streams;
    uint64_t nextSample = 0;
    std::string name() const { return kind == Tcp ? "tcp" : "pty"; }
};

class Module {
public:
    // A handler of one command for one device (the module itself or a bus device).
    using Handler = std::function<void(Session&, Device&, const Packet&)>;
    // Timed work of a session; returns ms until it next wants to run.
    using Ticker = std::function<uint64_t(Session&, uint64_t now)>;

    explicit Module(const Options& options);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Opens the --packet-file (if any) for appending; false with a message on stderr.
    bool openPacketFile();
    // A number for a new session; sessions are told apart by it in the files the module
    // writes.
    uint32_t newSessionId() { return ++m_lastSessionId; }

    void addHandler(uint8_t command, Handler handler) { m_handlers[command] = std::move(handler); }
    void addTicker(Ticker ticker) { m_tickers.push_back(std::move(ticker)); }
    // Runs when a device that left comes back.
    void addReturnHandler(std::function<void(Device&)> h) { m_returns.push_back(std::move(h)); }
    // Runs when a session ends (its connection closed, or the pseudo-terminal's session
    // started afresh), so that what it held open can go.
    void addCloseHandler(std::function<void(Session&)> h) { m_closes.push_back(std::move(h)); }
    void closed(Session& s);

    // The device leaves for ms milliseconds (at least one).
    void leave(Device& d, uint32_t ms);
    bool isAway(const Device& d) const { return d.awayUntil != 0; }
    // Brings back the devices whose time is up; returns ms until the next return (at most
    // wait).
    uint64_t serviceDevices(uint64_t now, uint64_t wait);
    // Sends the delayed replies of a session now (before it is closed).
    void flush(Session& s);

    // Feeds received bytes of a session.
    void onBytes(Session& s, const uint8_t* data, size_t length);
    // Sends due heartbeats and delayed replies; returns ms until the next timed event.
    uint64_t tick(Session& s, uint64_t now);
    // Sends a packet; a reply is subject to the reply faults (drop is the caller's choice).
    // False when a fault or a closed connection kept it back.
    // extraDelayMs adds to the --delay-ms of replies.
    bool send(Session& s, const Packet& p, bool reply, uint32_t extraDelayMs = 0);
    // Sends a reply of this device with these data bytes.
    void reply(Session& s, const Device& d, std::vector<uint8_t> data, uint32_t extraDelayMs = 0);
    // Holds a reply of this device until the next packet received on the session has been
    // handled (what that packet makes the module send goes first).
    void replyAfterNext(Session& s, const Device& d, std::vector<uint8_t> data);
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One line of the request log (unless --quiet): session, device address, then the text.
    void log(const Session& s, const Device& d, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    const Options& options() const { return m_options; }
    Device& self() { return m_devices.front(); }
    std::vector<Device>& devices() { return m_devices; }
    const std::vector<Device>& devices() const { return m_devices; }
    // The device a packet to this address is for on this session; null when none answers.
    Device* deviceAt(const Session& s, uint8_t address);
    uint64_t startMs() const { return m_startMs; }

private:
    void onPacket(Session& s, const Packet& p);
    void handlePacket(Session& s, const Packet& p);
    void onRequest(Session& s, Device& d, const Packet& p);
    void onFault(Session& s, const Packet& p);
    void sendHeartbeat(Session& s, uint8_t state);
    void onHeartbeatReply(Session& s, uint8_t state);
    void sendReport(Session& s);
    void write(Session& s, const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& wire);
    // One line of the --packet-file: session, rx or tx, the wire bytes in hex.
    void recordPacket(const Session& s, const char* direction, const std::vector<uint8_t>& wire);

    Options m_options;
    std::vector<Device> m_devices; // the module first, then its bus devices
    std::map<uint8_t, Handler> m_handlers;
    std::vector<Ticker> m_tickers;
    std::vector<std::function<void(Device&)>> m_returns;
    std::vector<std::function<void(Session&)>> m_closes;
    uint32_t m_lastSessionId = 0;
    int m_packetFd = -1; // the --packet-file, open for appending
    uint64_t m_startMs = 0;
    uint64_t m_heartbeatReplies = 0;      // replies whose state was a sent heartbeat's plus 2
    uint64_t m_wrongHeartbeatReplies = 0; // heartbeat-shaped packets that answered none
    uint64_t m_echoes = 0;
    uint64_t m_droppedEchoes = 0;
};

// The module's side of discovery: requests arrive on the group's socket, replies leave from
// a socket bound to the module's own address, shortened, delayed or left out as the options
// say. Replies go only to lab addresses (127.0.0.0/8, 198.18.0.0/15).
class DiscoveryResponder {
public:
    DiscoveryResponder(Module& module, uint16_t tcpPort);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Opens both sockets and says where it listens; false on failure (message on stderr).
    bool open();
    int fd() const { return m_listener; } // readable when requests wait
    // Answers (or queues) every waiting request.
    void onReadable(uint64_t now);
    // Sends the delayed replies that are due; returns ms until the next one (at most wait).
    uint64_t tick(uint64_t now, uint64_t wait);

private:
    void reply(const sockaddr_in& to);

    Module& m_module;
    uint16_t m_tcpPort;
    int m_listener = -1;
    int m_sender = -1;
    std::deque<std::pair<uint64_t, sockaddr_in>> m_delayed; // due time, requester
};

} // namespace vm

#endif
