// Bounded waiting for a condition another thread or process brings about.
#ifndef TESTS_SUPPORT_AWAIT_H
#define TESTS_SUPPORT_AWAIT_H

#include <chrono>
#include <thread>

namespace testsupport {

// Bound of the waits of tests on a loaded machine: long enough never to be reached when
// all is well, short enough for a hang to fail the test instead of the whole run.
constexpr std::chrono::milliseconds kAwaitBound{10000};

// Step between two looks at the condition. Sleeping (rather than yielding) leaves the core to
// the threads that are to bring the condition about, which matters under ThreadSanitizer on a
// machine with few cores.
constexpr std::chrono::milliseconds kAwaitStep{1};

// Checks condition every step until it holds (true) or bound passes (false).
template <typename Condition>
bool awaitTrue(Condition condition, std::chrono::milliseconds bound = kAwaitBound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kAwaitStep);
    }
    return true;
}

} // namespace testsupport

#endif
