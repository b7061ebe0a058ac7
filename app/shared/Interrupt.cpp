#include "Interrupt.h"

#include <atomic>

namespace {
// A lock-free atomic flag is safe to set from a signal handler.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
} // namespace

void RequestInterrupt()
{
    g_interrupted.store(true, std::memory_order_relaxed);
}

bool InterruptRequested()
{
    return g_interrupted.load(std::memory_order_relaxed);
}

void ClearInterrupt()
{
    g_interrupted.store(false, std::memory_order_relaxed);
}
