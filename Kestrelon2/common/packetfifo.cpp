// Numbered packet queues in a process-wide dictionary.
//
// Each queued entry carries a sequence id that grows by one per put, so the entries are
// always in ascending id order. A filtered wait remembers the highest id it has offered to
// its filter and, on each wake-up, starts at the first newer entry (found by binary search):
// every packet is offered to a waiting filter once, however many unrelated packets sit in
// the queue.
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Longest wait honoured; keeps deadline arithmetic far from overflow (about 31 years).
constexpr uint64_t kMaxWaitMs = 1000000000000ull;

struct SerialPacket {
    int64_t id;
    aPacket* packet; // owned
};

struct packetFifo {
    std::deque<SerialPacket> entries;
    std::condition_variable condition;
    std::mutex mutex;
    std::atomic<bool> alive{true};
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};
    aPacketFifoOverflow overflow = kPacketFifoRefuse; // guarded by mutex
    // Changes under mutex; read without it, so a link's reader can look after every packet.
    std::atomic<uint64_t> dropped{0};
    // The thread running a filter of this queue (under its mutex), or no thread. A filter
    // that calls back into its own queue is refused instead of deadlocking on the mutex its
    // thread already holds. Only that thread ever finds its own id here.
    std::atomic<std::thread::id> filtering{};

    ~packetFifo() { clear(); }

    bool filteringOnThisThread() const
    {
        return filtering.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // Caller holds mutex. Calls filter on packet, marking this thread as the filtering one.
    bool offer(aPacketFilter filter, const aPacket* packet, void* reference)
    {
        struct Mark {
            std::atomic<std::thread::id>& owner;
            explicit Mark(std::atomic<std::thread::id>& o) : owner(o)
            {
                owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            }
            ~Mark() { owner.store(std::thread::id(), std::memory_order_relaxed); }
        } mark(filtering);
        return filter(packet, reference);
    }

    // The sequence counters change only under the queue mutex, which orders them; their
    // atomic accesses need no ordering of their own.
    int64_t next() const { return nextId.load(std::memory_order_relaxed); }

    // Caller holds mutex (or is the last owner).
    void clear()
    {
        for (SerialPacket& entry : entries) {
            aPacket_Destroy(&entry.packet);
        }
        entries.clear();
        windowStart.store(next(), std::memory_order_relaxed);
    }

    // Caller holds mutex.
    void updateWindow()
    {
        windowStart.store(entries.empty() ? next() : entries.front().id, std::memory_order_relaxed);
    }

    // Removes the entry at position and hands its packet to the caller. The queued packet
    // is already a private copy nobody else can see, so it is handed over as it is.
    aPacket* take(size_t position)
    {
        aPacket* packet = entries[position].packet;
        if (position == 0) {
            entries.pop_front();
        } else {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(position));
        }
        updateWindow();
        return packet;
    }

    // Position of the oldest entry the filter accepts, or entries.size().
    size_t findFirst(aPacketFilter filter, void* reference)
    {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (offer(filter, entries[i].packet, reference)) {
                return i;
            }
        }
        return entries.size();
    }

    // Offers the entries newer than *lastTested to the filter, oldest first, raising
    // *lastTested before each call. Position of the first match, or entries.size().
    size_t findUntested(aPacketFilter filter, void* reference, int64_t* lastTested)
    {
        auto first =
            std::upper_bound(entries.begin(), entries.end(), *lastTested,
                             [](int64_t id, const SerialPacket& entry) { return id < entry.id; });
        for (auto it = first; it != entries.end(); ++it) {
            *lastTested = it->id;
            if (offer(filter, it->packet, reference)) {
                return static_cast<size_t>(it - entries.begin());
            }
        }
        return entries.size();
    }
};

using FifoRef = std::shared_ptr<packetFifo>;

struct Dictionary {
    std::mutex mutex;
    std::map<aPacketFifoHandle, FifoRef> queues;
    std::atomic<aPacketFifoHandle> counter{0};
};

// Never destroyed, so a thread still running at exit cannot find it gone.
Dictionary& sDictionary()
{
    static Dictionary* dictionary = new Dictionary;
    return *dictionary;
}

// Shared reference to the queue, or empty for an unknown number. The dictionary lock is
// held only for the lookup.
FifoRef sLookupShared(aPacketFifoHandle number)
{
    try {
        Dictionary& dictionary = sDictionary();
        std::lock_guard<std::mutex> lock(dictionary.mutex);
        auto found = dictionary.queues.find(number);
        return found == dictionary.queues.end() ? FifoRef() : found->second;
    } catch (...) {
        return FifoRef();
    }
}

// Each thread keeps the last few queues it used, so the usual calls (a link's reader and
// writer, an application thread awaiting replies) neither take the dictionary lock nor
// touch the shared reference count. Numbers are never reused, so a cached number always
// names the same queue; a queue that has been destroyed is no longer alive and is looked up
// again (and not found). A destroyed queue's empty record may linger in a cache until the
// slot is reused or the thread ends.
constexpr size_t kCacheSlots = 4;

struct CacheSlot {
    aPacketFifoHandle number = aPACKETFIFO_NONE;
    FifoRef fifo;
};

thread_local CacheSlot tCache[kCacheSlots];

// Depth of operations in progress on this thread. A filter may use other queues; such a
// nested call must not replace a cache slot, which could drop the last reference to the
// queue the outer call is working on.
thread_local int tDepth = 0;

// The queue an operation works on, kept alive until the operation returns.
class Pin {
public:
    explicit Pin(aPacketFifoHandle number) : m_fifo(NULL)
    {
        ++tDepth;
        lookup(number);
    }
    ~Pin() { --tDepth; }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    packetFifo* get() const { return m_fifo; }
    packetFifo* operator->() const { return m_fifo; }
    explicit operator bool() const { return m_fifo != NULL; }

private:
    void lookup(aPacketFifoHandle number)
    {
        if (number == aPACKETFIFO_NONE) {
            return;
        }
        CacheSlot& slot = tCache[number % kCacheSlots];
        if (slot.number == number && slot.fifo->alive.load(std::memory_order_acquire)) {
            m_fifo = slot.fifo.get();
            return;
        }
        FifoRef fifo = sLookupShared(number);
        if (tDepth > 1) {
            m_owned = std::move(fifo);
            m_fifo = m_owned.get();
            return;
        }
        slot.fifo = std::move(fifo);
        slot.number = slot.fifo ? number : aPACKETFIFO_NONE;
        m_fifo = slot.fifo.get();
    }

    packetFifo* m_fifo;
    FifoRef m_owned; // only for nested calls, which leave the cache alone
};

std::chrono::steady_clock::time_point sDeadline(uint64_t milliseconds)
{
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(std::min(milliseconds, kMaxWaitMs));
}

using Lock = std::unique_lock<std::mutex>;

// How long a waiter watches the queue for a put before it sleeps on the condition. A reply
// that comes back within a loopback round trip is then taken by a thread that never slept,
// saving the futex wake-up and the scheduling of the waiter on the way from the reader
// thread. Only a waiting caller watches (an idle link waits in its reader's poll), and it
// yields its processor between looks, so the threads producing the reply are not held up.
constexpr std::chrono::microseconds kSpinBound{50};
// A yield that took longer than this gave the processor to another thread that needed it:
// the processors are busy (many links at work at once), and watching on would take time
// from the threads that produce the replies, so the waiter sleeps at once.
constexpr std::chrono::microseconds kBusyYield{10};

// Caller holds lock. Waits until ready() (evaluated with lock held) is true or the deadline
// passes: first by watching the put counter for up to kSpinBound, then on the condition.
template <typename Ready>
void sAwait(packetFifo& fifo, Lock& lock, std::chrono::steady_clock::time_point deadline,
            Ready ready)
{
    if (ready()) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    const auto spinEnd = std::min(deadline, now + kSpinBound);
    bool changed = true;
    bool busy = false;
    while (changed && !busy) {
        const int64_t seen = fifo.next();
        lock.unlock();
        do {
            const auto before = now;
            std::this_thread::yield();
            changed = fifo.next() != seen || !fifo.alive.load(std::memory_order_relaxed);
            now = std::chrono::steady_clock::now();
            busy = now - before > kBusyYield;
        } while (!changed && !busy && now < spinEnd);
        lock.lock();
        if (changed && ready()) {
            return;
        }
    }
    fifo.condition.wait_until(lock, deadline, ready);
}

// Runs body(queue, lock) on the numbered queue with its mutex held and returns its result;
// `failed` for an unknown queue, a call from the queue's own filter, or when anything
// inside throws.
template <typename Result, typename Body>
Result sWithQueue(aPacketFifoHandle number, Result failed, Body body)
{
    Pin fifo(number);
    if (!fifo || fifo->filteringOnThisThread()) {
        return failed;
    }
    try {
        Lock lock(fifo->mutex);
        return body(*fifo.get(), lock);
    } catch (...) {
        return failed;
    }
}

} // namespace

aPacketFifoHandle aPacketFifo_Create(void)
{
    try {
        FifoRef fifo = std::make_shared<packetFifo>();
        Dictionary& dictionary = sDictionary();
        aPacketFifoHandle number = ++dictionary.counter;
        if (number == aPACKETFIFO_NONE) {
            number = ++dictionary.counter;
        }
        std::lock_guard<std::mutex> lock(dictionary.mutex);
        dictionary.queues.emplace(number, std::move(fifo));
        return number;
    } catch (...) {
        return aPACKETFIFO_NONE;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoHandle* number)
{
    if (number == NULL) {
        return aErrParam;
    }
    const aPacketFifoHandle key = *number;
    *number = aPACKETFIFO_NONE;
    try {
        FifoRef fifo;
        {
            Dictionary& dictionary = sDictionary();
            std::lock_guard<std::mutex> lock(dictionary.mutex);
            auto found = dictionary.queues.find(key);
            if (found == dictionary.queues.end()) {
                return aErrNotFound;
            }
            if (found->second->filteringOnThisThread()) {
                // The queue's own filter: its mutex is held further up this thread, so
                // the queue cannot be emptied now; it stays for its owner to destroy.
                *number = key;
                return aErrBusy;
            }
            fifo = std::move(found->second);
            dictionary.queues.erase(found);
        }
        {
            // The flag changes under the queue lock so no waiter can miss it between its
            // test and its wait.
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->alive = false;
            fifo->clear();
        }
        fifo->condition.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Put(aPacketFifoHandle number, const aPacket* packet)
{
    Pin fifo(number);
    if (!fifo) {
        return aErrParam;
    }
    if (fifo->filteringOnThisThread()) {
        return aErrResource;
    }
    aPacket* copy = aPacket_Copy(packet);
    if (copy == NULL) {
        return aErrParam;
    }
    try {
        std::unique_lock<std::mutex> lock(fifo->mutex);
        if (!fifo->alive) {
            lock.unlock();
            aPacket_Destroy(&copy);
            return aErrParam;
        }
        if (fifo->entries.size() >= aPACKETFIFO_CAPACITY) {
            if (fifo->overflow == kPacketFifoRefuse) {
                lock.unlock();
                aPacket_Destroy(&copy);
                return aErrOverrun;
            }
            aPacket* oldest = fifo->take(0);
            aPacket_Destroy(&oldest);
            fifo->dropped.fetch_add(1, std::memory_order_relaxed);
        }
        fifo->entries.push_back(SerialPacket{fifo->next(), copy});
        copy = NULL;
        fifo->nextId.store(fifo->next() + 1, std::memory_order_relaxed);
        fifo->windowStart.store(fifo->entries.front().id, std::memory_order_relaxed);
        lock.unlock();
        fifo->condition.notify_all();
        return aErrNone;
    } catch (...) {
        aPacket_Destroy(&copy);
        return aErrResource;
    }
}

aErr aPacketFifo_SetOverflow(aPacketFifoHandle number, aPacketFifoOverflow overflow)
{
    if (overflow != kPacketFifoRefuse && overflow != kPacketFifoDropOldest) {
        return aErrParam;
    }
    return sWithQueue(number, aErrParam, [&](packetFifo& fifo, Lock&) {
        fifo.overflow = overflow;
        return aErrNone;
    });
}

uint64_t aPacketFifo_GetDropped(aPacketFifoHandle number)
{
    Pin fifo(number);
    return fifo ? fifo->dropped.load(std::memory_order_relaxed) : 0;
}

aPacket* aPacketFifo_Get(aPacketFifoHandle number)
{
    return sWithQueue(number, static_cast<aPacket*>(NULL), [](packetFifo& fifo, Lock&) {
        return fifo.entries.empty() ? NULL : fifo.take(0);
    });
}

aPacket* aPacketFifo_Await(aPacketFifoHandle number, uint64_t milliseconds)
{
    const auto deadline = sDeadline(milliseconds);
    return sWithQueue(number, static_cast<aPacket*>(NULL), [&](packetFifo& fifo, Lock& lock) {
        sAwait(fifo, lock, deadline, [&] { return !fifo.entries.empty() || !fifo.alive; });
        return fifo.alive && !fifo.entries.empty() ? fifo.take(0) : NULL;
    });
}

aPacket* aPacketFifo_GetFirst(aPacketFifoHandle number, aPacketFilter filter, void* reference)
{
    if (filter == NULL) {
        return NULL;
    }
    return sWithQueue(number, static_cast<aPacket*>(NULL), [&](packetFifo& fifo, Lock&) {
        const size_t position = fifo.findFirst(filter, reference);
        return position < fifo.entries.size() ? fifo.take(position) : NULL;
    });
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle number, aPacketFilter filter, void* reference,
                                uint64_t milliseconds)
{
    if (filter == NULL) {
        return NULL;
    }
    const auto deadline = sDeadline(milliseconds);
    return sWithQueue(number, static_cast<aPacket*>(NULL), [&](packetFifo& fifo, Lock& lock) {
        int64_t lastTested = fifo.windowStart.load(std::memory_order_relaxed) - 1;
        size_t position = fifo.entries.size();
        sAwait(fifo, lock, deadline, [&] {
            if (!fifo.alive) {
                return true;
            }
            position = fifo.findUntested(filter, reference, &lastTested);
            return position < fifo.entries.size();
        });
        return fifo.alive && position < fifo.entries.size() ? fifo.take(position) : NULL;
    });
}

size_t aPacketFifo_DrainPackets(aPacketFifoHandle number, aPacketFilter filter, void* reference)
{
    if (filter == NULL) {
        return 0;
    }
    return sWithQueue(number, static_cast<size_t>(0), [&](packetFifo& fifo, Lock&) {
        std::deque<SerialPacket>& entries = fifo.entries;
        const size_t before = entries.size();
        // Compacts the kept entries towards the front, in order, releasing the others.
        size_t kept = 0;
        for (size_t i = 0; i < before; ++i) {
            if (fifo.offer(filter, entries[i].packet, reference)) {
                aPacket_Destroy(&entries[i].packet);
            } else {
                entries[kept++] = entries[i];
            }
        }
        entries.resize(kept);
        fifo.updateWindow();
        return before - kept;
    });
}

size_t aPacketFifo_GetLength(aPacketFifoHandle number)
{
    return sWithQueue(number, static_cast<size_t>(0),
                      [](packetFifo& fifo, Lock&) { return fifo.entries.size(); });
}

bool aPacketFifo_AcceptAll(const aPacket*, void*)
{
    return true;
}
