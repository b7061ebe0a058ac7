// Named mutexes: names, error mapping and destruction of a held mutex.
#include "aMutex.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

namespace {

// Result of op run on a thread of its own, joined before returning.
template <typename Op> aErr onOtherThread(Op op)
{
    aErr result = aErrUnknown;
    // The thread writes to a local through a reference, so the join must come before the return:
    // it keeps the local alive and makes the write visible.
    std::thread other([&] { result = op(); });
    other.join();
    return result;
}

TEST(Mutex, NameLengthLimit)
{
    struct Case {
        size_t length;
        bool created;
    };
    // 255 characters is the longest accepted name and 256 the first refused one. An empty name is
    // allowed.
    for (const Case& c : {Case{0, true}, Case{255, true}, Case{256, false}, Case{1000, false}}) {
        const std::string name(c.length, 'm');
        aMutexHandle mutex = aMutex_Create(name.c_str());
        EXPECT_EQ(c.created, mutex != nullptr) << c.length;
        if (mutex != nullptr) {
            EXPECT_EQ(name, aMutex_Identifier(mutex));
            EXPECT_EQ(aErrNone, aMutex_Destroy(&mutex));
        }
    }
    // A null name also gives a mutex, and its identifier reads as empty text instead of null.
    aMutexHandle unnamed = aMutex_Create(nullptr);
    ASSERT_NE(nullptr, unnamed);
    EXPECT_STREQ("", aMutex_Identifier(unnamed));
    EXPECT_EQ(aErrNone, aMutex_Destroy(&unnamed));
    EXPECT_EQ(nullptr, unnamed);
}

TEST(Mutex, TryLockSeesAnotherThreadsLock)
{
    aMutexHandle mutex = aMutex_Create("aLink_Managed");
    ASSERT_EQ(aErrNone, aMutex_Lock(mutex));
    // The attempt needs a second thread, because the holder's own attempt would not show that the
    // lock keeps others out.
    EXPECT_EQ(aErrBusy, onOtherThread([mutex] { return aMutex_TryLock(mutex); }));
    EXPECT_EQ(aErrNone, aMutex_Unlock(mutex));

    // Taking and releasing happen in one call on the same thread, since a mutex can only be
    // unlocked by the thread that holds it.
    EXPECT_EQ(aErrNone, onOtherThread([mutex] {
                  const aErr taken = aMutex_TryLock(mutex);
                  return taken == aErrNone ? aMutex_Unlock(mutex) : taken;
              }));
    EXPECT_EQ(aErrNone, aMutex_Destroy(&mutex));
}

TEST(Mutex, MisuseIsReportedNotHung)
{
    aMutexHandle mutex = aMutex_Create("misuse");
    // Unlocking a free mutex, or one held by another thread, is not the caller's to do.
    EXPECT_EQ(aErrPermission, aMutex_Unlock(mutex));
    ASSERT_EQ(aErrNone, aMutex_Lock(mutex));
    // A second lock by the holder returns an error where a plain mutex could wait for itself
    // forever. TryLock gives aErrBusy for the same situation, so the two calls differ in their
    // code.
    EXPECT_EQ(aErrDuplicate, aMutex_Lock(mutex));
    EXPECT_EQ(aErrBusy, aMutex_TryLock(mutex));
    EXPECT_EQ(aErrPermission, onOtherThread([mutex] { return aMutex_Unlock(mutex); }));
    EXPECT_EQ(aErrNone, aMutex_Unlock(mutex));
    EXPECT_EQ(aErrNone, aMutex_Destroy(&mutex));
}

TEST(Mutex, DestroyingAHeldMutexLeavesItToItsOwner)
{
    aMutexHandle mutex = aMutex_Create("held");
    // Destroy clears the variable it is given even when it refuses, so the owner needs a second
    // copy of the handle to unlock and destroy the mutex later.
    aMutexHandle ownersCopy = mutex;
    ASSERT_EQ(aErrNone, aMutex_Lock(mutex));
    EXPECT_EQ(aErrBusy, aMutex_Destroy(&mutex));
    EXPECT_EQ(nullptr, mutex);
    // The refused destroy left the mutex intact and still locked by this thread.
    EXPECT_EQ(aErrNone, aMutex_Unlock(ownersCopy));
    EXPECT_EQ(aErrNone, aMutex_Destroy(&ownersCopy));
}

TEST(Mutex, NullHandlesGiveParam)
{
    aMutexHandle none = nullptr;
    EXPECT_EQ(aErrParam, aMutex_Lock(nullptr));
    EXPECT_EQ(aErrParam, aMutex_TryLock(nullptr));
    EXPECT_EQ(aErrParam, aMutex_Unlock(nullptr));
    EXPECT_EQ(aErrParam, aMutex_Destroy(&none));
    EXPECT_EQ(aErrParam, aMutex_Destroy(nullptr));
    // The identifier is empty text for a null handle, so the result can be compared or printed
    // without a null check.
    EXPECT_STREQ("", aMutex_Identifier(nullptr));

    // Memory that is not a mutex is refused, and destroy still clears the caller's variable.
    alignas(std::max_align_t) unsigned char junk[512] = {};
    aMutexHandle forged = reinterpret_cast<aMutexHandle>(junk);
    EXPECT_EQ(aErrParam, aMutex_Lock(forged));
    EXPECT_EQ(aErrParam, aMutex_Destroy(&forged));
    EXPECT_EQ(nullptr, forged);
}

} // namespace
