// Threads: start, join with the procedure's effects visible, and bad handles.
#include "aThread.h"

#include "Await.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>

namespace {

void* sMarkRan(void* argument)
{
    auto* slots = static_cast<std::atomic<int>*>(argument);
    // Written through an atomic that lives on the test's stack, which is why the test must join
    // before it returns.
    slots[0] = 1;
    return nullptr;
}

TEST(Thread, RunsTheProcedureAndJoins)
{
    std::atomic<int> ran[1] = {0};
    aThreadHandle thread = aThread_Create(sMarkRan, ran);
    ASSERT_NE(nullptr, thread);
    // Asked from the creating thread, so the answer is false whether or not the new thread has
    // finished.
    EXPECT_FALSE(aThread_IsCurrent(thread));
    EXPECT_EQ(0, aThread_Destroy(&thread));
    EXPECT_EQ(nullptr, thread);
    EXPECT_EQ(1, ran[0].load());
}

// Shared by the test and sCheckSelf: the test publishes the handle, and the thread stores its two
// findings for the test to read after joining.
struct SelfCheck {
    std::atomic<aThreadHandle> handle{nullptr};
    std::atomic<bool> isCurrent{false};
    std::atomic<int> selfDestroy{0};
};

void* sCheckSelf(void* argument)
{
    auto* check = static_cast<SelfCheck*>(argument);
    // The thread can run before aThread_Create has returned and the test has stored the handle, so
    // it waits for it.
    if (!testsupport::awaitTrue([check] { return check->handle.load() != nullptr; })) {
        return nullptr;
    }
    aThreadHandle self = check->handle.load();
    check->isCurrent = aThread_IsCurrent(self);
    // Works on a local copy, so the test's own handle stays valid for the real join.
    check->selfDestroy = aThread_Destroy(&self);
    return nullptr;
}

TEST(Thread, AThreadCannotJoinItself)
{
    SelfCheck check;
    aThreadHandle thread = aThread_Create(sCheckSelf, &check);
    ASSERT_NE(nullptr, thread);
    check.handle = thread;
    EXPECT_EQ(0, aThread_Destroy(&thread));
    EXPECT_TRUE(check.isCurrent.load());
    EXPECT_EQ(EDEADLK, check.selfDestroy.load());
}

TEST(Thread, BadArgumentsAreRefused)
{
    EXPECT_EQ(nullptr, aThread_Create(nullptr, nullptr));
    aThreadHandle none = nullptr;
    EXPECT_EQ(EINVAL, aThread_Destroy(&none));
    EXPECT_EQ(EINVAL, aThread_Destroy(nullptr));
    EXPECT_FALSE(aThread_IsCurrent(nullptr));
    aThread_Yield();
}

} // namespace
