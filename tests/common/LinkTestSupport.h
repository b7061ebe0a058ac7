// Helpers for the link engine's tests: a scripted in-process stream that is safe to use from
// the link's threads, a link over it for each test, packets to and from a link, and the
// shared waits and virtual module under the names these tests use.
#ifndef TESTS_LINKTESTSUPPORT_H
#define TESTS_LINKTESTSUPPORT_H

#include "Await.h"
#include "VirtualModule.h"

#include "aLink.h"
#include "aStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;
using testsupport::awaitTrue;
using testsupport::kCmdEcho;
using testsupport::kCmdFault;
using testsupport::kModuleAddress;
using testsupport::VirtualModule;

// A transport fed by the test and recording each write. get waits a few milliseconds for
// input like a real idle transport, or fails while failReads is set. An optional gate holds
// writes until opened (at most gateTimeout). Every stream made over it counts, and so does
// each delete, which can be made slow. The transport outlives its streams (owned by the test).
struct ScriptedTransport {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint8_t> input;
    std::vector<Bytes> writes;
    std::vector<std::thread::id> writers; // the thread of each write
    bool gateClosed = false;
    int atGate = 0; // writes held at the gate
    std::chrono::milliseconds gateTimeout{10000};
    std::atomic<bool> failReads{false};
    std::atomic<int> deleteDelayMs{0};
    std::atomic<bool> inDelete{false};
    std::atomic<int> made{0};
    std::atomic<int> deleted{0};

    void feed(const Bytes& b)
    {
        std::lock_guard<std::mutex> g(m);
        input.insert(input.end(), b.begin(), b.end());
        cv.notify_all();
    }
    std::vector<Bytes> written()
    {
        std::lock_guard<std::mutex> g(m);
        return writes;
    }
    std::vector<std::thread::id> writtenBy()
    {
        std::lock_guard<std::mutex> g(m);
        return writers;
    }
    void setGate(bool closed)
    {
        std::lock_guard<std::mutex> g(m);
        gateClosed = closed;
        cv.notify_all();
    }
    void closeGate() { setGate(true); }
    void openGate() { setGate(false); }
    // Whether count writes are held at the gate within timeoutMs.
    bool awaitAtGate(int count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return atGate >= count; });
    }
    bool awaitWriterAtGate(int timeoutMs) { return awaitAtGate(1, timeoutMs); }
    // How many writes match.
    size_t countWritten(const std::function<bool(const Bytes&)>& match)
    {
        std::lock_guard<std::mutex> g(m);
        return size_t(std::count_if(writes.begin(), writes.end(), match));
    }

    static aErr get(uint8_t* byte, void* ref)
    {
        auto* t = static_cast<ScriptedTransport*>(ref);
        if (t->failReads) return aErrIO;
        std::unique_lock<std::mutex> g(t->m);
        if (!t->cv.wait_for(g, std::chrono::milliseconds(5), [&] { return !t->input.empty(); }))
            return aErrNotReady;
        *byte = t->input.front();
        t->input.pop_front();
        return aErrNone;
    }
    static aErr write(const uint8_t* data, size_t length, void* ref)
    {
        auto* t = static_cast<ScriptedTransport*>(ref);
        std::unique_lock<std::mutex> g(t->m);
        ++t->atGate;
        t->cv.notify_all();
        t->cv.wait_for(g, t->gateTimeout, [&] { return !t->gateClosed; });
        --t->atGate;
        t->writes.emplace_back(data, data + length);
        t->writers.push_back(std::this_thread::get_id());
        return aErrNone;
    }
    static aErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
    static aErr del(void* ref)
    {
        auto* t = static_cast<ScriptedTransport*>(ref);
        t->inDelete = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(t->deleteDelayMs.load()));
        ++t->deleted;
        t->inDelete = false;
        return aErrNone;
    }
    aStreamRef makeStream()
    {
        ++made;
        return aStream_Create(get, put, write, del, this);
    }
};

// A link over a scripted transport for each test, destroyed when the test ends (with the
// transport's gate open, so that a held write cannot keep it).
struct ScriptedLinkTest : ::testing::Test {
    ScriptedTransport t;
    aLinkRef link = 0;

    void SetUp() override
    {
        link = aLink_Create(t.makeStream());
        ASSERT_NE(link, 0u);
        ASSERT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
    }
    void TearDown() override
    {
        t.openGate();
        if (link) {
            EXPECT_EQ(aLink_Destroy(&link), aErrNone);
        }
    }
    // How many writes were exactly w.
    size_t countWrites(const Bytes& w)
    {
        const auto all = t.written();
        return size_t(std::count(all.begin(), all.end(), w));
    }
};

inline uint32_t loopback()
{
    return htonl(INADDR_LOOPBACK);
}

inline aErr putBytes(aLinkRef link, uint8_t address, const Bytes& data)
{
    aPacket* p = aPacket_CreateWithData(address, data.size(), data.data());
    const aErr e = aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    return e;
}

inline Bytes wireOf(aPacket* p)
{
    uint8_t buf[aPACKET_MAX_WIRE];
    size_t n = 0;
    aPacket_GetBytes(p, buf, sizeof buf, &n);
    return Bytes(buf, buf + n);
}

// Awaits a packet whose data starts with cmd; its wire form, or empty on time-out.
inline Bytes awaitCommand(aLinkRef link, uint8_t cmd, int timeoutMs = 3000)
{
    auto filter = [](const aPacket* p, void* ref) {
        return p->dataSize > 0 && p->data[0] == *static_cast<uint8_t*>(ref);
    };
    aPacket* p = aLink_AwaitFirst(link, filter, &cmd, timeoutMs);
    if (!p) return {};
    Bytes w = wireOf(p);
    aPacket_Destroy(&p);
    return w;
}

} // namespace linktest

#endif
