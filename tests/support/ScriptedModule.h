// A scripted module for the object API's tests: a TCP listener on 127.0.0.1 (free port) in
// the test process that parses the packets a link sends, answers the sync query with its
// address, and hands every other packet to the test's handler, which answers as the test
// needs (or not at all). It accepts a new connection whenever the last one closed, so a
// link reset reconnects to it.
#ifndef TESTS_API_SCRIPTEDMODULE_H
#define TESTS_API_SCRIPTEDMODULE_H

#include "discover.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint8_t address = 0;
    Bytes data;
};

class ScriptedModule {
public:
    // Runs on the peer's thread for each packet other than the sync query and force route.
    using Handler = std::function<void(const Packet& request)>;

    ScriptedModule() = default;
    ~ScriptedModule() { stop(); }
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    // Listens and starts the peer thread; the sync query is answered from syncAddress.
    bool start(uint8_t syncAddress = 4);
    void stop();

    void setHandler(Handler handler);
    void setSyncAddress(uint8_t address) { m_syncAddress.store(address); }

    // Sends one packet to the connected link (any thread); false when none is connected.
    bool send(uint8_t address, const Bytes& data);

    // Ends the current connection as a device leaving would (any thread, the handler too);
    // the next connection is accepted as usual.
    void dropConnection();
    // Stops listening once the current connection has ended, for good: a device that went
    // away (any thread, the handler too).
    void goAway() { m_away.store(true); }

    // Packets received so far (without sync queries and force routes).
    std::vector<Packet> received();
    // Waits (bounded) until at least n packets were received.
    bool awaitReceived(size_t n);
    // Waits (bounded) for a received packet whose data starts with prefix; true when one
    // came (also before the call).
    bool awaitPacketStarting(const Bytes& prefix);
    // Number of connections accepted so far.
    int connections() const { return m_connections.load(); }

    // A TCP/IP spec of this module with the given serial number.
    linkSpec spec(uint32_t serialNumber) const;

private:
    void run();
    void serve(int fd);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_away{false};
    std::atomic<uint8_t> m_syncAddress{4};
    std::atomic<int> m_connections{0};

    std::mutex m_mutex; // guards what follows
    std::condition_variable m_changed;
    int m_fd = -1;
    Handler m_handler;
    std::vector<Packet> m_received;
};

} // namespace testsupport

#endif
