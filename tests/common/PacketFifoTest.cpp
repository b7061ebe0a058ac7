// Packet queues: order, copies, capacity, waits, filters, drain and stale numbers.
#include "packetfifo.h"

#include "Await.h"
#include "PacketPtr.h"
#include "ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using testsupport::awaitTrue;
using testsupport::PacketPtr;

// A queue destroyed when the test ends, whatever happened.
class Fifo {
public:
    // Creation may yield 0, which is not a valid number. The constructor does not report it, so a
    // test that depends on the queue checks number() itself.
    Fifo() : m_number(aPacketFifo_Create()) {}
    ~Fifo()
    {
        // aPacketFifo_Destroy sets the number to 0, so a queue that a test has already destroyed
        // through variable() is not destroyed a second time here.
        if (m_number != 0) {
            aPacketFifo_Destroy(&m_number);
        }
    }
    aPacketFifoHandle number() const { return m_number; }
    aPacketFifoHandle* variable() { return &m_number; }

private:
    aPacketFifoHandle m_number;
};

// Puts a packet whose first two data bytes carry tag (big-endian).
aErr put(aPacketFifoHandle fifo, uint16_t tag)
{
    // Tag 300 (0x012C) becomes the bytes 0x01, 0x2C, and tagOf joins them again as (1 << 8) | 44 =
    // 300. The third byte is filler that tagOf ignores.
    const uint8_t data[] = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0x55};
    PacketPtr packet(aPacket_CreateWithData(0x04, sizeof(data), data));
    // The queue stores a copy, so the local packet may go when this function returns.
    return aPacketFifo_Put(fifo, packet.get());
}

int tagOf(const aPacket* packet)
{
    // Real tags run from 0 to 65535, so -1 can stand for "no packet" without clashing with one. A
    // non-null packet must hold at least two data bytes, as the length is not checked.
    return packet == nullptr ? -1 : (packet->data[0] << 8) | packet->data[1];
}

int take(aPacketFifoHandle fifo)
{
    PacketPtr packet(aPacketFifo_Get(fifo));
    return tagOf(packet.get());
}

bool matchTag(const aPacket* packet, void* reference)
{
    // The reference must point to an int that outlives the call. The tests change that int between
    // calls to look for another tag.
    return tagOf(packet) == *static_cast<int*>(reference);
}

bool evenTag(const aPacket* packet, void*)
{
    return tagOf(packet) % 2 == 0;
}

bool always(const aPacket*, void*)
{
    return true;
}

// An upper bound that a passing test does not reach: these waits end by a matching packet or by
// the destruction of the queue.
constexpr uint64_t kLongWaitMs = 30000;

TEST(PacketFifo, KeepsOrderAndHandsOutIndependentCopies)
{
    Fifo fifo;
    ASSERT_NE(0u, fifo.number());
    const uint8_t data[] = {0, 1, 2};
    PacketPtr mine(aPacket_CreateWithData(0x04, sizeof(data), data));
    ASSERT_EQ(aErrNone, aPacketFifo_Put(fifo.number(), mine.get()));
    // Made after the put. The packet taken out below must still have 1 in this byte, which shows
    // that the put did not keep a pointer to the caller's packet.
    mine->data[1] = 99; // the queue holds its own copy
    ASSERT_EQ(aErrNone, put(fifo.number(), 2));
    ASSERT_EQ(aErrNone, put(fifo.number(), 3));
    EXPECT_EQ(3u, aPacketFifo_GetLength(fifo.number()));

    PacketPtr first(aPacketFifo_Get(fifo.number()));
    ASSERT_TRUE(first);
    EXPECT_NE(mine.get(), first.get());
    EXPECT_TRUE(aPacket_IsComplete(first.get()));
    EXPECT_EQ(1, first->data[1]);
    EXPECT_EQ(2, take(fifo.number()));
    EXPECT_EQ(3, take(fifo.number()));
    // An empty queue gives null at once, which take turns into -1.
    EXPECT_EQ(-1, take(fifo.number()));
}

// A full queue never empties itself: by default it refuses the put and keeps every packet
// it holds; a drop-oldest queue gives up its oldest packets one by one and counts them.
TEST(PacketFifo, AFullQueueRefusesOrDropsItsOldestAsItsOverflowSays)
{
    struct Case {
        const char* name;
        bool dropOldest;
        aErr overfullPut;
        int firstTaken;
        uint64_t dropped;
    };
    const Case cases[] = {
        {"refuse (default)", false, aErrOverrun, 0, 0},
        {"drop oldest", true, aErrNone, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fifo fifo;
        if (c.dropOldest) {
            ASSERT_EQ(aErrNone, aPacketFifo_SetOverflow(fifo.number(), kPacketFifoDropOldest));
        }
        for (int i = 0; i < aPACKETFIFO_CAPACITY; ++i) {
            ASSERT_EQ(aErrNone, put(fifo.number(), static_cast<uint16_t>(i)));
        }
        EXPECT_EQ(c.overfullPut, put(fifo.number(), aPACKETFIFO_CAPACITY));
        EXPECT_EQ(c.overfullPut, put(fifo.number(), aPACKETFIFO_CAPACITY + 1));
        EXPECT_EQ(size_t(aPACKETFIFO_CAPACITY), aPacketFifo_GetLength(fifo.number()));
        EXPECT_EQ(c.dropped, aPacketFifo_GetDropped(fifo.number()));
        EXPECT_EQ(c.firstTaken, take(fifo.number()));
        EXPECT_EQ(aErrNone, put(fifo.number(), 7)) << "room again after a take";
    }
    EXPECT_EQ(aErrParam, aPacketFifo_SetOverflow(aPACKETFIFO_NONE, kPacketFifoDropOldest));
}

TEST(PacketFifo, AwaitWithZeroTimeoutNeverBlocks)
{
    Fifo fifo;
    EXPECT_EQ(nullptr, aPacketFifo_Await(fifo.number(), 0));
    put(fifo.number(), 5);
    PacketPtr packet(aPacketFifo_Await(fifo.number(), 0));
    EXPECT_EQ(5, tagOf(packet.get()));
    int tag = 5;
    // The await above took the packet with tag 5, so the same tag no longer matches and the zero
    // time-out gives null.
    EXPECT_EQ(nullptr, aPacketFifo_AwaitFirst(fifo.number(), matchTag, &tag, 0));
}

TEST(PacketFifo, AwaitReturnsAPacketPutByAnotherThread)
{
    Fifo fifo;
    int received = -1;
    std::thread waiter([&] {
        PacketPtr packet(aPacketFifo_Await(fifo.number(), kLongWaitMs));
        received = tagOf(packet.get());
    });
    // The order of this put and the waiter's await is left open: the waiter either finds the
    // packet queued or is woken by it. Both must give 42.
    EXPECT_EQ(aErrNone, put(fifo.number(), 42));
    // received is a plain int, so it may be read only after the join.
    waiter.join();
    EXPECT_EQ(42, received);
}

TEST(PacketFifo, DestroyWakesEveryWaiterWithNull)
{
    Fifo fifo;
    put(fifo.number(), 1); // offered to the filtered waiter, rejected
    std::atomic<int> filterCalls{0};
    auto rejectAndCount = [](const aPacket*, void* reference) {
        static_cast<std::atomic<int>*>(reference)->fetch_add(1);
        return false;
    };

    std::atomic<bool> filteredReturned{false}, plainReturned{false};
    // These two plain flags are written by the waiters and read after the joins. The atomic ones
    // above are for checks made while the threads still run.
    bool plainGotNull = false;
    bool filteredGotNull = false;
    // Stays 0 until the plain waiter has drained the queue and is about to wait, so the test does
    // not ask for the state of a thread that has not got that far.
    std::atomic<pid_t> plainThread{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread filtered([&] {
        PacketPtr packet(
            aPacketFifo_AwaitFirst(fifo.number(), rejectAndCount, &filterCalls, kLongWaitMs));
        filteredGotNull = !packet;
        filteredReturned = true;
    });
    // The filter runs under the queue lock inside the wait, so once it has run the filtered
    // waiter is waiting (and the packet may go).
    EXPECT_TRUE(awaitTrue([&] { return filterCalls.load() > 0; }));
    std::thread plain([&] {
        // Taken as a local copy because the main thread sets the fixture's number to 0 when it
        // destroys the queue.
        aPacketFifoHandle number = fifo.number();
        // Drains the queue first so the plain await has nothing to return but null.
        aPacketFifo_DrainPackets(number, always, nullptr);
        plainThread = testsupport::currentThreadId(); // just before the wait
        PacketPtr packet(aPacketFifo_Await(number, kLongWaitMs));
        plainGotNull = !packet;
        plainReturned = true;
    });
    // The plain waiter is waiting once it sleeps after saying it is about to wait, without
    // having returned.
    EXPECT_TRUE(awaitTrue([&] {
        return plainThread.load() != 0 && testsupport::threadIsSleeping(plainThread.load());
    }));
    // Both waits must still be open here. Otherwise the null results below could come from an
    // early return and would say nothing about the destroy.
    EXPECT_FALSE(filteredReturned.load());
    EXPECT_FALSE(plainReturned.load());
    // Goes through variable() so that the number is cleared and the Fifo destructor leaves it
    // alone.
    EXPECT_EQ(aErrNone, aPacketFifo_Destroy(fifo.variable()));
    EXPECT_EQ(0u, fifo.number());
    filtered.join();
    plain.join();
    EXPECT_TRUE(filteredGotNull);
    EXPECT_TRUE(plainGotNull);
    // Half of the 30 second wait: finishing within 15 seconds shows that the destroy woke the
    // waiters and that neither ran into its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLongWaitMs / 2));
}

TEST(PacketFifo, FilteredGetsTakeTheOldestMatchAndKeepTheRest)
{
    Fifo fifo;
    put(fifo.number(), 1);
    put(fifo.number(), 2);
    put(fifo.number(), 3);
    put(fifo.number(), 4);
    int wanted = 2;
    // From 1, 2, 3, 4 this takes 2 although 1 is older, leaving 1, 3, 4. The even filter then
    // skips 1 and 3 and takes 4, so 1 and 3 remain in their old order for the plain gets at the
    // end.
    PacketPtr second(aPacketFifo_AwaitFirst(fifo.number(), matchTag, &wanted, kLongWaitMs));
    EXPECT_EQ(2, tagOf(second.get()));
    PacketPtr even(aPacketFifo_GetFirst(fifo.number(), evenTag, nullptr));
    EXPECT_EQ(4, tagOf(even.get()));
    wanted = 9;
    // Tag 9 was not put. The get gives up at once and the await after 1 ms, and neither may remove
    // a packet.
    EXPECT_EQ(nullptr, aPacketFifo_GetFirst(fifo.number(), matchTag, &wanted));
    EXPECT_EQ(nullptr, aPacketFifo_AwaitFirst(fifo.number(), matchTag, &wanted, 1));
    EXPECT_EQ(1, take(fifo.number()));
    EXPECT_EQ(3, take(fifo.number()));
}

// Records every tag offered to the filter and accepts only the wanted one.
struct OfferLog {
    // Guards offered, which the filter fills on the waiter's thread. The test reads the list
    // without the lock, but after the join.
    std::mutex mutex;
    std::vector<int> offered;
    int wanted = 0;
    std::atomic<int> calls{0};
};

bool logOffer(const aPacket* packet, void* reference)
{
    OfferLog* log = static_cast<OfferLog*>(reference);
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->offered.push_back(tagOf(packet));
    }
    // Counted after the tag has been recorded, so a count of 20 means that 20 tags are in the
    // list.
    log->calls++;
    return tagOf(packet) == log->wanted;
}

TEST(PacketFifo, FilteredWaitOffersEachPacketOnce)
{
    Fifo fifo;
    constexpr int kQueuedBefore = 20;
    constexpr int kArriving = 50;
    for (int i = 0; i < kQueuedBefore; ++i) {
        put(fifo.number(), static_cast<uint16_t>(i));
    }
    OfferLog log;
    // Lies outside the other tags, 0 to 19 and 100 to 149, so the waiter passes over those and
    // returns with the last packet put.
    log.wanted = 500;
    int got = -1;
    std::thread waiter([&] {
        PacketPtr packet(aPacketFifo_AwaitFirst(fifo.number(), logOffer, &log, kLongWaitMs));
        got = tagOf(packet.get());
    });
    // Holds back the arrivals until the waiter has seen the 20 queued packets. From then on it
    // should be offered just the new ones.
    EXPECT_TRUE(awaitTrue([&] { return log.calls.load() >= kQueuedBefore; }));
    for (int i = 0; i < kArriving; ++i) {
        put(fifo.number(), static_cast<uint16_t>(100 + i));
        // Interleave a non-filtered consumer so entries vanish from the front meanwhile.
        if (i % 10 == 0) {
            // Runs for i = 0, 10, 20, 30 and 40 and removes tags 0 to 4 from the front. The waiter
            // has already seen them, so its position must follow the shift without skipping or
            // repeating a packet.
            take(fifo.number());
        }
    }
    put(fifo.number(), 500);
    waiter.join();
    EXPECT_EQ(500, got);
    std::set<int> distinct(log.offered.begin(), log.offered.end());
    // The set drops duplicates, so it would be smaller than the list if a tag had been offered
    // twice.
    EXPECT_EQ(distinct.size(), log.offered.size()) << "a packet was offered twice";
    EXPECT_EQ(500, log.offered.back());
    // 20 + 50 packets less the 5 taken leaves 65. Packet 500 is not counted because the waiter
    // took it.
    EXPECT_EQ(static_cast<size_t>(kQueuedBefore + kArriving - 5),
              aPacketFifo_GetLength(fifo.number()));
}

// A filter that uses another queue while its own queue is destroyed under it: the waiter
// must still hold its queue when it wakes (checked by the address sanitizer build).
struct OtherQueueFilter {
    aPacketFifoHandle other;
    std::atomic<int> calls{0};
};

bool lookAtOtherQueue(const aPacket*, void* reference)
{
    OtherQueueFilter* filter = static_cast<OtherQueueFilter*>(reference);
    // Calls on a different queue are allowed inside a filter. The other queue is empty, so the get
    // returns null, and both calls are there for the lookups they make.
    aPacketFifo_GetLength(filter->other);
    PacketPtr none(aPacketFifo_GetFirst(filter->other, always, nullptr));
    filter->calls++;
    // Rejects the packet so that the waiter stays in its wait until its queue is destroyed.
    return false;
}

TEST(PacketFifo, FilterUsingAnotherQueueKeepsItsOwnQueueAlive)
{
    // Numbers a few apart land on the same per-thread lookup slot for some spacing; try a
    // range of other queues so one of them shares the slot whatever the scheme.
    std::vector<aPacketFifoHandle> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(aPacketFifo_Create());
    }
    for (aPacketFifoHandle other : others) {
        aPacketFifoHandle own = aPacketFifo_Create();
        // Put from a passing thread, so that no other thread's lookups keep the queue.
        std::thread([own] { put(own, 1); }).join();
        OtherQueueFilter filter;
        filter.other = other;
        bool gotNull = false;
        std::thread waiter([&] {
            PacketPtr packet(aPacketFifo_AwaitFirst(own, lookAtOtherQueue, &filter, kLongWaitMs));
            gotNull = !packet;
        });
        // Once the filter has run, the waiter is inside its wait, so the destroy below happens
        // under a waiting thread and not before it starts.
        EXPECT_TRUE(awaitTrue([&] { return filter.calls.load() > 0; }));
        EXPECT_EQ(aErrNone, aPacketFifo_Destroy(&own));
        // The waiter uses filter and gotNull by reference, so it must end before they are read or
        // leave scope.
        waiter.join();
        EXPECT_TRUE(gotNull);
    }
    for (aPacketFifoHandle& other : others) {
        aPacketFifo_Destroy(&other);
    }
}

// A filter that calls back into its own queue, whose lock its thread already holds.
struct SelfCall {
    // The starting values of the results differ from what the test expects (got 0 against -1,
    // length 99 against 0, aErrNone against an error), so a callback that did not run cannot pass
    // for one that was refused.
    aPacketFifoHandle fifo = 0;
    int calls = 0;
    int got = 0;
    aErr put = aErrNone;
    size_t length = 99;
    aErr destroyed = aErrNone;
    aPacketFifoHandle afterDestroy = 0;
};

bool callOwnQueue(const aPacket* packet, void* reference)
{
    SelfCall* call = static_cast<SelfCall*>(reference);
    call->calls++;
    call->got = take(call->fifo);
    call->put = aPacketFifo_Put(call->fifo, packet);
    call->length = aPacketFifo_GetLength(call->fifo);
    // The destroy gets a copy of the number. A refused destroy must leave that copy unchanged,
    // which the test checks against the real number.
    call->afterDestroy = call->fifo;
    call->destroyed = aPacketFifo_Destroy(&call->afterDestroy);
    // Accepts the packet, so each operation removes one packet and calls the filter once.
    return true;
}

TEST(PacketFifo, FilterCallingBackIntoItsOwnQueueIsRefusedNotDeadlocked)
{
    struct Op {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture and receive the SelfCall
        // as an argument. Each returns its count of removed packets, which lets one set of checks
        // serve the three operations.
        size_t (*run)(aPacketFifoHandle fifo, SelfCall* call); // packets removed
    };
    const Op ops[] = {
        {"get first",
         [](aPacketFifoHandle fifo, SelfCall* call) -> size_t {
             PacketPtr packet(aPacketFifo_GetFirst(fifo, callOwnQueue, call));
             return packet ? 1 : 0;
         }},
        {"await first",
         [](aPacketFifoHandle fifo, SelfCall* call) -> size_t {
             PacketPtr packet(aPacketFifo_AwaitFirst(fifo, callOwnQueue, call, kLongWaitMs));
             return packet ? 1 : 0;
         }},
        {"drain",
         [](aPacketFifoHandle fifo, SelfCall* call) {
             return aPacketFifo_DrainPackets(fifo, callOwnQueue, call);
         }},
    };
    for (const Op& op : ops) {
        // A new queue for each operation, so that what one leaves behind cannot affect the next.
        Fifo fifo;
        put(fifo.number(), 1);
        SelfCall call;
        call.fifo = fifo.number();
        EXPECT_EQ(1u, op.run(fifo.number(), &call)) << op.name;
        EXPECT_EQ(1, call.calls) << op.name;
        EXPECT_EQ(-1, call.got) << op.name;
        // Inside the filter the queue's calls fail in their own ways: the get gives null, the put
        // aErrResource, the length 0 and the destroy aErrBusy. A length of 0 here does not mean
        // that the queue is empty.
        EXPECT_EQ(aErrResource, call.put) << op.name;
        EXPECT_EQ(0u, call.length) << op.name;
        EXPECT_EQ(aErrBusy, call.destroyed) << op.name;
        EXPECT_EQ(fifo.number(), call.afterDestroy) << op.name;
        // The queue is intact and usable once the filter has returned.
        EXPECT_EQ(aErrNone, put(fifo.number(), 2)) << op.name;
        EXPECT_EQ(2, take(fifo.number())) << op.name;
    }
}

TEST(PacketFifo, DrainRemovesMatchesAndKeepsOrder)
{
    Fifo fifo;
    for (uint16_t tag = 1; tag <= 6; ++tag) {
        put(fifo.number(), tag);
    }
    // Of the tags 1 to 6 this removes 2, 4 and 6 and leaves 1, 3, 5. After 1 is taken, the second
    // drain finds the remaining two.
    EXPECT_EQ(3u, aPacketFifo_DrainPackets(fifo.number(), evenTag, nullptr));
    EXPECT_EQ(3u, aPacketFifo_GetLength(fifo.number()));
    EXPECT_EQ(1, take(fifo.number()));
    EXPECT_EQ(2u, aPacketFifo_DrainPackets(fifo.number(), always, nullptr));
    EXPECT_EQ(0u, aPacketFifo_GetLength(fifo.number()));
    // The window follows the drain: a later filtered wait still sees new packets.
    put(fifo.number(), 8);
    PacketPtr packet(aPacketFifo_AwaitFirst(fifo.number(), evenTag, nullptr, 0));
    EXPECT_EQ(8, tagOf(packet.get()));
}

TEST(PacketFifo, BadNumbersPacketsAndFiltersAreRefused)
{
    aPacketFifoHandle stale = aPacketFifo_Create();
    ASSERT_NE(0u, stale);
    // The destroy clears only the variable it is given, so this copy keeps the old number for the
    // checks below.
    aPacketFifoHandle copy = stale;
    put(stale, 1);
    ASSERT_EQ(aErrNone, aPacketFifo_Destroy(&stale));
    EXPECT_EQ(0u, stale);

    // Zero and a destroyed number must behave alike: puts report aErrParam, gets and awaits give
    // null, and the counts are 0.
    for (aPacketFifoHandle number : {aPacketFifoHandle(0), copy}) {
        EXPECT_EQ(aErrParam, put(number, 1));
        EXPECT_EQ(nullptr, aPacketFifo_Get(number));
        EXPECT_EQ(nullptr, aPacketFifo_Await(number, 10));
        EXPECT_EQ(nullptr, aPacketFifo_GetFirst(number, always, nullptr));
        EXPECT_EQ(nullptr, aPacketFifo_AwaitFirst(number, always, nullptr, 10));
        EXPECT_EQ(0u, aPacketFifo_DrainPackets(number, always, nullptr));
        EXPECT_EQ(0u, aPacketFifo_GetLength(number));
    }
    // A stale number is reported as aErrNotFound and is still cleared, unlike the aErrBusy case,
    // which leaves the variable as it was.
    EXPECT_EQ(aErrNotFound, aPacketFifo_Destroy(&copy));
    EXPECT_EQ(0u, copy);
    EXPECT_EQ(aErrParam, aPacketFifo_Destroy(nullptr));

    Fifo fifo;
    EXPECT_NE(0u, fifo.number());
    EXPECT_EQ(aErrParam, aPacketFifo_Put(fifo.number(), nullptr));
    // A zeroed record that did not come from a packet create call. The put must refuse it and not
    // copy it.
    aPacket forged = {};
    EXPECT_EQ(aErrParam, aPacketFifo_Put(fifo.number(), &forged));
    put(fifo.number(), 1);
    EXPECT_EQ(nullptr, aPacketFifo_GetFirst(fifo.number(), nullptr, nullptr));
    EXPECT_EQ(nullptr, aPacketFifo_AwaitFirst(fifo.number(), nullptr, nullptr, 0));
    EXPECT_EQ(0u, aPacketFifo_DrainPackets(fifo.number(), nullptr, nullptr));
    // The one queued packet is still there: a null filter matches nothing and does not mean
    // "accept anything".
    EXPECT_EQ(1u, aPacketFifo_GetLength(fifo.number()));
}

TEST(PacketFifo, NumbersAreNeverReused)
{
    aPacketFifoHandle first = aPacketFifo_Create();
    aPacketFifoHandle keep = first;
    aPacketFifo_Destroy(&first);
    aPacketFifoHandle second = aPacketFifo_Create();
    // Numbers keep rising after a destroy, so an old number held somewhere cannot come to mean a
    // newer queue.
    EXPECT_GT(second, keep);
    aPacketFifo_Destroy(&second);
}

TEST(PacketFifo, ConcurrentProducersAndConsumersDeliverEachPacketOnce)
{
    Fifo fifo;
    constexpr int kProducers = 3;
    constexpr int kConsumers = 3;
    // 3 * 300 = 900 packets in total. This matters because an overfull put empties the queue and
    // still succeeds, which would look like lost packets.
    constexpr int kPerProducer = 300; // stays below the capacity even if nobody consumes
    std::vector<std::thread> threads;
    std::mutex mutex;
    // A multiset keeps repeated tags, so a packet delivered twice shows up in the counts.
    std::multiset<int> received;
    std::atomic<int> remaining{kProducers * kPerProducer};
    // Consumers give up at this point should a packet go missing.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kAwaitBound;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producer p uses the tags p * 1000 to p * 1000 + 299. The ranges do not overlap
                // and the largest tag, 2299, fits in 16 bits.
                EXPECT_EQ(aErrNone, put(fifo.number(), static_cast<uint16_t>(p * 1000 + i)));
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            // The awaits last 20 ms at most, so a consumer left without packets comes back to this
            // test and ends once the others have taken the last one.
            while (remaining.load() > 0 && std::chrono::steady_clock::now() < deadline) {
                // One consumer uses filtered waits, the others plain ones.
                PacketPtr packet(c == 0 ? aPacketFifo_AwaitFirst(fifo.number(), always, nullptr, 20)
                                        : aPacketFifo_Await(fifo.number(), 20));
                if (packet) {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.insert(tagOf(packet.get()));
                    remaining--;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // The total must be 900 before the single tags are checked. With each of the 900 expected tags
    // counted once, there is no room for a lost, repeated or foreign packet.
    ASSERT_EQ(static_cast<size_t>(kProducers * kPerProducer), received.size());
    for (int p = 0; p < kProducers; ++p) {
        for (int i = 0; i < kPerProducer; ++i) {
            EXPECT_EQ(1u, received.count(p * 1000 + i));
        }
    }
}

} // namespace
