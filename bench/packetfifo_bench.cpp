// Packet queue benchmarks.
//
// 1. Throughput: one producer and one consumer move packets through a queue, against a
//    plain mutex + condition variable deque moving copies of the same packets.
// 2. Filtered wait: a consumer waits for one matching packet while 10, 100 or 1000
//    unrelated packets sit in the queue and new ones keep arriving; the cost per arriving
//    packet should not depend on how many are already queued.
//
// Google Benchmark's table comes first. The summary lines after it come from rounds that
// alternate the compared cases, so that load from other processes falls on all of them
// alike; each figure is the median of its rounds.
#include "packetfifo.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kPacketsPerTransfer = 10000;
constexpr int kMaxInFlight = 500;   // producer waits beyond this, keeping below capacity
constexpr uint64_t kAwaitMs = 5000; // bound of every wait in the benchmark
constexpr int kArrivalsPerRound = 5000;
constexpr uint8_t kDataBytes = 8;
constexpr uint16_t kMatchTag = 0xFFFF;
constexpr int kSummaryRounds = 31;
const int kQueuedCases[] = {10, 100, 1000};

aPacket* makePacket(uint16_t tag)
{
    uint8_t data[kDataBytes] = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    return aPacket_CreateWithData(0x04, sizeof(data), data);
}

uint16_t tagOf(const aPacket* packet)
{
    return static_cast<uint16_t>((packet->data[0] << 8) | packet->data[1]);
}

double processCpuSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ratio(double a, double b)
{
    return b > 0.0 ? a / b : 0.0;
}

// The baseline: a deque of owned copies behind one mutex and condition variable.
class PlainQueue {
public:
    ~PlainQueue()
    {
        for (aPacket* packet : m_entries) {
            aPacket_Destroy(&packet);
        }
    }
    void put(const aPacket* packet)
    {
        aPacket* copy = aPacket_Copy(packet);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(copy);
        }
        m_condition.notify_all();
    }
    aPacket* await(uint64_t milliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [this] { return !m_entries.empty(); })) {
            return nullptr;
        }
        aPacket* packet = m_entries.front();
        m_entries.pop_front();
        return packet;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<aPacket*> m_entries;
};

// Lets the producer sleep while it is too far ahead of the consumer, instead of spinning
// (which on a busy machine hands the processor to unrelated work).
class Throttle {
public:
    // Producer: blocks while more than kMaxInFlight packets are unconsumed, until at most
    // half of that remain.
    bool admit(int produced)
    {
        if (produced - m_consumed.load(std::memory_order_relaxed) <= kMaxInFlight) {
            return true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, std::chrono::milliseconds(kAwaitMs), [&] {
            return produced - m_consumed.load(std::memory_order_relaxed) <= kMaxInFlight / 2;
        });
    }
    // Consumer: records progress, waking the producer every kNotifyEvery packets.
    void consumed(int count)
    {
        m_consumed.store(count, std::memory_order_relaxed);
        if (count % kNotifyEvery == 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
            }
            m_condition.notify_one();
        }
    }
    void release()
    {
        m_consumed.store(kPacketsPerTransfer + kMaxInFlight);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
        }
        m_condition.notify_one();
    }

private:
    static constexpr int kNotifyEvery = 64;
    std::atomic<int> m_consumed{0};
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

// Moves kPacketsPerTransfer packets from a producer thread to this thread; false when a
// packet did not arrive in time.
template <typename Put, typename Await> bool transfer(Put put, Await await)
{
    Throttle throttle;
    std::thread producer([&] {
        aPacket* packet = makePacket(1);
        for (int i = 0; i < kPacketsPerTransfer && throttle.admit(i); ++i) {
            put(packet);
        }
        aPacket_Destroy(&packet);
    });
    bool complete = true;
    for (int i = 0; i < kPacketsPerTransfer; ++i) {
        aPacket* packet = await();
        if (packet == nullptr) {
            complete = false;
            break;
        }
        aPacket_Destroy(&packet);
        throttle.consumed(i + 1);
    }
    if (!complete) {
        throttle.release();
    }
    producer.join();
    return complete;
}

bool fifoTransfer(aPacketFifoHandle fifo)
{
    return transfer([fifo](const aPacket* p) { aPacketFifo_Put(fifo, p); },
                    [fifo] { return aPacketFifo_Await(fifo, kAwaitMs); });
}

bool baselineTransfer(PlainQueue& queue)
{
    return transfer([&queue](const aPacket* p) { queue.put(p); },
                    [&queue] { return queue.await(kAwaitMs); });
}

// Counts the filter's calls and lets the producer wait for a given count.
struct MatchCounter {
    std::mutex mutex;
    std::condition_variable condition;
    int offered = 0;

    void increment()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            offered++;
        }
        condition.notify_one();
    }
    bool awaitAtLeast(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::milliseconds(kAwaitMs),
                                  [&] { return offered >= count; });
    }
    int get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return offered;
    }
};

bool matchOnly(const aPacket* packet, void* reference)
{
    static_cast<MatchCounter*>(reference)->increment();
    return tagOf(packet) == kMatchTag;
}

bool anyPacket(const aPacket*, void*)
{
    return true;
}

struct FilteredRound {
    bool delivered = false;
    double cpuSeconds = 0.0; // both threads, from the first arrival to the delivery
    double wallSeconds = 0.0;
    int offeredAfterStart = 0; // filter calls caused by the arrivals
};

// One waiter blocked in a filtered wait over `queued` unrelated packets; this thread keeps
// the queue at that size (dropping the oldest, adding a new one) for kArrivalsPerRound
// arrivals, then puts the match. Each arrival waits until the waiter has looked at it, so
// every round does the same work whatever the machine's load: a design that rescans the
// queue on each wake-up would make `queued` filter calls per arrival here.
FilteredRound runFilteredRound(aPacketFifoHandle fifo, int queued, const aPacket* unrelated,
                               const aPacket* match)
{
    FilteredRound round;
    aPacketFifo_DrainPackets(fifo, anyPacket, nullptr);
    for (int i = 0; i < queued; ++i) {
        aPacketFifo_Put(fifo, unrelated);
    }
    MatchCounter counter;
    std::atomic<bool> found{false};
    std::thread waiter([&] {
        aPacket* packet = aPacketFifo_AwaitFirst(fifo, matchOnly, &counter, kAwaitMs);
        found = packet != nullptr;
        aPacket_Destroy(&packet);
    });
    // Once every queued packet has been offered, the waiter is in its wait.
    bool inStep = counter.awaitAtLeast(queued);
    const double cpuStart = processCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    int offeredBefore = queued;
    for (int i = 0; i < kArrivalsPerRound && inStep; ++i) {
        aPacket* oldest = aPacketFifo_Get(fifo);
        aPacket_Destroy(&oldest);
        aPacketFifo_Put(fifo, unrelated);
        // At least one more call: the new packet (a rescanning design makes more).
        inStep = counter.awaitAtLeast(++offeredBefore);
        offeredBefore = counter.get();
    }
    aPacket* oldest = aPacketFifo_Get(fifo);
    aPacket_Destroy(&oldest);
    aPacketFifo_Put(fifo, match);
    waiter.join();
    round.cpuSeconds = processCpuSeconds() - cpuStart;
    round.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    round.delivered = found.load() && inStep;
    round.offeredAfterStart = counter.get() - queued;
    return round;
}

void BM_FifoThroughput(benchmark::State& state)
{
    aPacketFifoHandle fifo = aPacketFifo_Create();
    for (auto _ : state) {
        if (!fifoTransfer(fifo)) {
            state.SkipWithError("a packet was lost");
            break;
        }
    }
    aPacketFifo_Destroy(&fifo);
    state.SetItemsProcessed(state.iterations() * kPacketsPerTransfer);
}

void BM_BaselineThroughput(benchmark::State& state)
{
    PlainQueue queue;
    for (auto _ : state) {
        if (!baselineTransfer(queue)) {
            state.SkipWithError("a packet was lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPacketsPerTransfer);
}

void BM_FilteredAwait(benchmark::State& state)
{
    aPacketFifoHandle fifo = aPacketFifo_Create();
    aPacket* unrelated = makePacket(1);
    aPacket* match = makePacket(kMatchTag);
    for (auto _ : state) {
        FilteredRound round =
            runFilteredRound(fifo, static_cast<int>(state.range(0)), unrelated, match);
        if (!round.delivered) {
            state.SkipWithError("the match was not delivered");
            break;
        }
        state.SetIterationTime(round.wallSeconds);
    }
    aPacket_Destroy(&unrelated);
    aPacket_Destroy(&match);
    aPacketFifo_Destroy(&fifo);
    state.SetItemsProcessed(state.iterations() * kArrivalsPerRound);
}

BENCHMARK(BM_FifoThroughput)->UseRealTime();
BENCHMARK(BM_BaselineThroughput)->UseRealTime();
BENCHMARK(BM_FilteredAwait)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

// Throughput, fifo and baseline alternating round by round.
void summariseThroughput()
{
    std::vector<double> fifoRates;
    std::vector<double> baselineRates;
    std::vector<double> pairRatios;
    aPacketFifoHandle fifo = aPacketFifo_Create();
    PlainQueue queue;
    auto timed = [](auto run, double* seconds) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = run();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ok;
    };
    auto runFifo = [fifo] { return fifoTransfer(fifo); };
    auto runBaseline = [&queue] { return baselineTransfer(queue); };
    for (int round = 0; round < kSummaryRounds; ++round) {
        // Alternating which goes first keeps a slow start or end from favouring one side.
        double fifoSeconds = 0.0;
        double baselineSeconds = 0.0;
        bool fifoOk = false;
        bool baselineOk = false;
        if (round % 2 == 0) {
            fifoOk = timed(runFifo, &fifoSeconds);
            baselineOk = timed(runBaseline, &baselineSeconds);
        } else {
            baselineOk = timed(runBaseline, &baselineSeconds);
            fifoOk = timed(runFifo, &fifoSeconds);
        }
        if (fifoOk && baselineOk) {
            fifoRates.push_back(kPacketsPerTransfer / fifoSeconds);
            baselineRates.push_back(kPacketsPerTransfer / baselineSeconds);
            pairRatios.push_back(baselineSeconds / fifoSeconds);
        }
    }
    aPacketFifo_Destroy(&fifo);
    const double fifoRate = median(fifoRates);
    const double baselineRate = median(baselineRates);
    printf("fifo_throughput: %.0f packets/s\n", fifoRate);
    printf("baseline_throughput: %.0f packets/s\n", baselineRate);
    // Each round's two runs share the machine's load of the moment; the median of their
    // ratios is steadier than the ratio of the medians.
    printf("ratio: %.2f\n", median(pairRatios));
}

// Filtered wait, the three queue sizes alternating round by round. Cost is the CPU time of
// both threads per arriving packet; the filter-call count shows each arrival is offered once.
void summariseFilteredAwait()
{
    constexpr size_t kCases = sizeof(kQueuedCases) / sizeof(kQueuedCases[0]);
    std::vector<double> costs[kCases];
    std::vector<double> offers[kCases];
    aPacketFifoHandle fifo = aPacketFifo_Create();
    aPacket* unrelated = makePacket(1);
    aPacket* match = makePacket(kMatchTag);
    for (int round = 0; round < kSummaryRounds; ++round) {
        for (size_t c = 0; c < kCases; ++c) {
            FilteredRound result = runFilteredRound(fifo, kQueuedCases[c], unrelated, match);
            if (result.delivered) {
                costs[c].push_back(result.cpuSeconds * 1e9 / (kArrivalsPerRound + 1));
                offers[c].push_back(static_cast<double>(result.offeredAfterStart) /
                                    (kArrivalsPerRound + 1));
            }
        }
    }
    aPacket_Destroy(&unrelated);
    aPacket_Destroy(&match);
    aPacketFifo_Destroy(&fifo);
    for (size_t c = 0; c < kCases; ++c) {
        printf("filtered_await_%d_queued: %.1f ns/arrival\n", kQueuedCases[c], median(costs[c]));
        printf("filtered_await_%d_queued_filter_calls: %.2f calls/arrival\n", kQueuedCases[c],
               median(offers[c]));
    }
    printf("filtered_await_ratio_1000_vs_10: %.2f\n",
           ratio(median(costs[kCases - 1]), median(costs[0])));
}

} // namespace

int main(int argc, char** argv)
{
    bool listOnly = false;
    for (int i = 1; i < argc; ++i) {
        listOnly = listOnly || strncmp(argv[i], "--benchmark_list_tests", 22) == 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!listOnly) {
        summariseThroughput();
        summariseFilteredAwait();
    }
    benchmark::Shutdown();
    return 0;
}
