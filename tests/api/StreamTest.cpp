// Stream subscriptions: the value cache, callbacks on the worker thread, the bounded queue,
// stopping delivery (also from a callback), and Links sharing one engine link, against a
// scripted module over TCP.
#include "ApiTestSupport.h"

#include <condition_variable>
#include <thread>

namespace {

using namespace apitest;
using testsupport::awaitTrue;

// A 32-bit sample of (command, option, index) from address.
Bytes sample(uint8_t command, uint8_t option, uint8_t index, uint32_t value)
{
    return {command,
            option,
            uint8_t(0x40 | index),
            3,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            1,
            uint8_t(value >> 24),
            uint8_t(value >> 16),
            uint8_t(value >> 8),
            uint8_t(value),
            0};
}

// Waits until the cache of link holds value for the key (without reading it as a get would,
// so that its fresh flag stays).
bool awaitCached(Link& link, uint8_t module, uint8_t option, uint32_t value, uint8_t index = 0)
{
    return awaitTrue([&] {
        Link::StreamStatusEntry entry{};
        size_t filled = 0;
        link.getStreamStatus(module, 3, option, index, 0, &entry, 1, &filled);
        return filled == 1 && entry.value == value;
    });
}

// Callback calls recorded, with a gate that holds the first call until opened.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> values;
    std::vector<std::thread::id> threads;
    bool holdFirst = false;
    bool entered = false;
    bool open = false;
    std::function<void()> insideFirst; // run by the first call, after it is recorded

    static uint8_t callback(const aPacket* packet, void* reference)
    {
        auto* r = static_cast<Recorder*>(reference);
        uint32_t value = 0;
        Link::getStreamSample(packet, nullptr, &value, nullptr);
        std::unique_lock<std::mutex> g(r->m);
        r->values.push_back(value);
        r->threads.push_back(std::this_thread::get_id());
        const bool first = r->values.size() == 1;
        r->entered = true;
        r->cv.notify_all();
        if (first && r->holdFirst)
            r->cv.wait_for(g, testsupport::kAwaitBound, [r] { return r->open; });
        if (first && r->insideFirst) {
            g.unlock();
            r->insideFirst();
        }
        return 0;
    }
    Link::streamCallback function() { return callback; }
    bool awaitEntered()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, testsupport::kAwaitBound, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return values.size();
    }
    std::vector<uint32_t> seen()
    {
        std::lock_guard<std::mutex> g(m);
        return values;
    }
};

// The recorders outlive the link's delivery: the fixture disconnects before they go.
struct StreamTest : ScriptedModuleTest {
    Recorder r;
    Recorder again;
};

TEST_F(StreamTest, SamplesFillTheCacheThatAnswersGets)
{
    ASSERT_EQ(link().enableStream(4, 3, 9, 0, true), aErrNone);
    EXPECT_EQ(peer.received().back().data, Bytes({93, 0x81, 0x20, 4, 3, 9, 0}));
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 0x11223344)));
    uint32_t value = 0;
    aErr first = aErrNotFound;
    ASSERT_TRUE(awaitTrue([&] {
        first = link().getStreamValue(4, 3, 9, 0, 0, &value);
        return first != aErrNotFound;
    }));
    EXPECT_EQ(first, aErrNone);
    EXPECT_EQ(value, 0x11223344u);

    // A get of the streamed option is answered from the cache, without a request.
    SystemClass system;
    system.init(&module, 0);
    const size_t requests = peer.received().size();
    EXPECT_EQ(system.getSerialNumber(&value), aErrStreamStale);
    EXPECT_EQ(value, 0x11223344u);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 0x55667788)));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 0x55667788));
    EXPECT_EQ(system.getSerialNumber(&value), aErrNone);
    EXPECT_EQ(value, 0x55667788u);
    EXPECT_EQ(peer.received().size(), requests);
}

TEST_F(StreamTest, EntitySubscriptionCachesEachOptionAndOthersAreConsumed)
{
    SystemClass system;
    system.init(&module, 0);
    ASSERT_EQ(system.setStreamEnabled(true), aErrNone);
    EXPECT_EQ(peer.received().back().data, Bytes({93, 0x81, 0x20, 4, 3, 0xFF, 0}));
    ASSERT_TRUE(peer.send(4, sample(3, 1, 1, 77))); // entity index 1: nobody listens
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 900)));
    ASSERT_TRUE(peer.send(4, sample(3, 7, 0, 700)));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 900));
    ASSERT_TRUE(awaitCached(link(), 4, 7, 700));

    Link::StreamStatusEntry entries[4];
    size_t filled = 0;
    EXPECT_EQ(system.getStreamStatus(entries, 1, &filled), aErrSize);
    ASSERT_EQ(filled, 1u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(4, 3, 7, 0, 0));
    EXPECT_EQ(entries[0].value, 700u);
    ASSERT_EQ(system.getStreamStatus(entries, 4, &filled), aErrNone);
    EXPECT_EQ(filled, 2u);
    // The subscription and two cached values; index 1's sample left nothing.
    EXPECT_EQ(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).size(), 3u);
    uint8_t length = 3;
    uint8_t buffer[28];
    const uint8_t head[] = {3, 1, 0x41};
    EXPECT_EQ(link().receivePacket(4, head, &length, buffer), aErrTimeout) << "consumed";

    // Disabling the last subscription removes the filter: samples reach the reply queue.
    ASSERT_EQ(system.setStreamEnabled(false), aErrNone);
    EXPECT_EQ(peer.received().back().data, Bytes({93, 0x82, 0x20, 4, 3, 0xFF, 0}));
    EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 901)));
    const uint8_t nine[] = {3, 9, 0x40};
    length = 3;
    EXPECT_EQ(link().receivePacket(4, nine, &length, buffer), aErrNone);
}

TEST_F(StreamTest, BlockedCallbackStallsNeitherReaderNorExchanges)
{
    r.holdFirst = true;
    SystemClass system;
    system.init(&module, 0);
    ASSERT_EQ(system.registerOptionCallback(9, true, r.function(), &r), aErrNone);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 1)));
    ASSERT_TRUE(r.awaitEntered());
    for (uint32_t v = 2; v <= 4; ++v) ASSERT_TRUE(peer.send(4, sample(3, 9, 0, v)));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 4));
    responder.setValue(3, 8, 0, ueiTypeByte, 0x13);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x13);
    r.release();
    ASSERT_TRUE(awaitTrue([&] { return r.count() == 4; }));
    EXPECT_EQ(r.seen(), std::vector<uint32_t>({1, 2, 3, 4}));
    std::lock_guard<std::mutex> g(r.m);
    for (const auto& id : r.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(StreamTest, FullQueueDropsTheCallButNotTheSample)
{
    r.holdFirst = true;
    ASSERT_EQ(link().registerStreamCallback(4, 3, 9, 0, true, r.function(), &r), aErrNone);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 1)));
    ASSERT_TRUE(r.awaitEntered());
    // 499 calls wait in the 500-slot queue; the next one is dropped.
    for (uint32_t v = 2; v <= 501; ++v) ASSERT_TRUE(peer.send(4, sample(3, 9, 0, v)));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 501));
    r.release();
    ASSERT_TRUE(awaitTrue([&] { return r.count() == 500; }));
    // Had a call for 501 been queued, it would run before this one.
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 502)));
    ASSERT_TRUE(awaitTrue([&] { return r.count() == 501; }));
    const auto seen = r.seen();
    EXPECT_EQ(seen[499], 500u);
    EXPECT_EQ(seen[500], 502u);
}

TEST_F(StreamTest, CallbackEndingTheLastSubscriptionFreesTheWaitingCalls)
{
    aErr disabled = aErrUnknown;
    std::atomic<bool> done{false};
    r.insideFirst = [&] {
        // Wait (from the worker) until four more calls are queued, then end delivery.
        awaitCached(link(), 4, 9, 5);
        disabled = link().enableStream(4, 3, 9, 0, false);
        done = true;
    };
    ASSERT_EQ(link().registerStreamCallback(4, 3, 9, 0, true, r.function(), &r), aErrNone);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 1)));
    ASSERT_TRUE(r.awaitEntered());
    for (uint32_t v = 2; v <= 5; ++v) ASSERT_TRUE(peer.send(4, sample(3, 9, 0, v)));
    ASSERT_TRUE(awaitTrue([&] { return done.load(); }));
    EXPECT_EQ(disabled, aErrNone);
    EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

    // A new subscription starts a new worker (the old one is joined) and delivers again.
    ASSERT_EQ(link().registerStreamCallback(4, 3, 9, 0, true, again.function(), &again), aErrNone);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 6)));
    ASSERT_TRUE(awaitTrue([&] { return again.count() == 1; }));
    EXPECT_EQ(r.seen(), std::vector<uint32_t>({1})) << "the waiting calls did not run";
}

TEST_F(StreamTest, EndingDeliveryElsewhereFreesTheWaitingCalls)
{
    r.holdFirst = true;
    ASSERT_EQ(link().registerStreamCallback(4, 3, 9, 0, true, r.function(), &r), aErrNone);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 1)));
    ASSERT_TRUE(r.awaitEntered());
    for (uint32_t v = 2; v <= 5; ++v) ASSERT_TRUE(peer.send(4, sample(3, 9, 0, v)));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 5));
    aErr disabled = aErrUnknown;
    std::thread stopper([&] { disabled = link().enableStream(4, 3, 9, 0, false); });
    // The module is told after the waiting calls are freed; the stopper then joins the
    // worker, which is still in the first call.
    EXPECT_TRUE(peer.awaitPacketStarting({93, 0x82}));
    r.release();
    stopper.join();
    EXPECT_EQ(disabled, aErrNone);
    EXPECT_EQ(r.seen(), std::vector<uint32_t>({1}));
}

TEST_F(StreamTest, ModuleRefusingASubscriptionLeavesNoEntry)
{
    peer.setHandler([this](const Packet& p) {
        if (p.data.size() >= 2 && p.data[0] == 93)
            peer.send(4, {93, uint8_t(p.data[1] | 0xC0), 0x80, aErrInvalidOption});
    });
    EXPECT_EQ(link().registerStreamCallback(4, 3, 9, 0, true, r.function(), &r), aErrInvalidOption);
    EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_EQ(link().registerStreamCallback(5, 3, 9, 0, true, r.function(), &r), aErrParam);
    EXPECT_EQ(link().registerStreamCallback(0xFF, 3, 9, 0, true, r.function(), &r), aErrParam);
}

TEST_F(StreamTest, LinksSharingAnEngineLinkKeepTheirOwnStreamsAcrossAReset)
{
    Module device(6);
    ASSERT_EQ(device.connectThroughLinkModule(&module), aErrNone);
    Link& deviceLink = *device.getLink();
    ASSERT_EQ(link().enableStream(4, 3, 9, 0, true), aErrNone);
    ASSERT_EQ(deviceLink.enableStream(6, 3, 9, 0, true), aErrNone);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 40)));
    ASSERT_TRUE(peer.send(6, sample(3, 9, 0, 60)));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 40));
    ASSERT_TRUE(awaitCached(deviceLink, 6, 9, 60));

    // One Link ending its streams leaves the other's in place.
    ASSERT_EQ(deviceLink.enableStream(6, 3, 9, 0, false), aErrNone);
    ASSERT_TRUE(peer.send(4, sample(3, 9, 0, 41)));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 41));

    // The engine's reset drops its filter; the Link puts it back.
    ASSERT_EQ(link().reset(), aErrNone);
    ASSERT_TRUE(awaitTrue([&] { return peer.connections() == 2; }));
    ASSERT_TRUE(awaitTrue([&] { return peer.send(4, sample(3, 9, 0, 42)); }));
    ASSERT_TRUE(awaitCached(link(), 4, 9, 42));
}

} // namespace
