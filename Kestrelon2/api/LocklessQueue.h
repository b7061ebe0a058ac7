// A fixed ring for one producer thread and one consumer thread, without locks: a push
// moves the write index to the next slot unless that is the read index (full), a pop moves
// the read index up to the write index (empty when they are equal). One slot always stays
// free, so a ring of N slots holds at most N - 1 values. Both indexes are sequentially
// consistent atomics; the slots are allocated once, by the constructor.
//
// Threads: push from one thread at a time, pop from one thread at a time (two different
// threads may do the two at once). Several consumers must serialise their pops themselves.
#ifndef KESTRELON2_API_LOCKLESSQUEUE_H
#define KESTRELON2_API_LOCKLESSQUEUE_H

#include <atomic>
#include <stdint.h>
#include <utility>
#include <vector>

namespace Veltrane {

template <typename T> class LocklessQueue_SPSC {
public:
    // size: number of slots, at least 2.
    explicit LocklessQueue_SPSC(uint16_t size) : m_slots(size < 2 ? 2 : size) {}

    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Stores value; false (value untouched) when the ring is full.
    bool push(T& value)
    {
        const uint16_t next = this->next(m_write.load());
        if (next == m_read.load()) return false;
        m_slots[next] = std::move(value);
        m_write.store(next);
        return true;
    }

    // Moves the oldest value into out; false (out untouched) when the ring is empty.
    bool pop(T& out)
    {
        const uint16_t read = m_read.load();
        if (read == m_write.load()) return false;
        const uint16_t next = this->next(read);
        out = std::move(m_slots[next]);
        m_slots[next] = T();
        m_read.store(next);
        return true;
    }

    // Number of slots (values held at most: one less).
    uint16_t size() const { return uint16_t(m_slots.size()); }

private:
    uint16_t next(uint16_t index) const { return uint16_t((index + 1u) % m_slots.size()); }

    std::vector<T> m_slots;
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

} // namespace Veltrane

#endif
