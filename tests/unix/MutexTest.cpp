// Named mutexes: names, error mapping and destruction of a held mutex.
#include "aMutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(Mutex, NameLengthLimit)
{
    struct Case {
        size_t length;
        bool created;
    };
    for (const Case& c : {Case{0, true}, Case{255, true}, Case{256, false}, Case{1000, false}}) {
        const std::string name(c.length, 'm');
        aMutexHandle mutex = aMutex_Create(name.c_str());
        EXPECT_EQ(c.created, mutex != nullptr) << c.length;
        if (mutex != nullptr) {
            EXPECT_EQ(name, aMutex_Identifier(mutex));
            EXPECT_EQ(aErrNone, aMutex_Destroy(&mutex));
        }
    }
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
    aErr fromOther = aErrNone;
    std::thread other([&] { fromOther = aMutex_TryLock(mutex); });
    other.join();
    EXPECT_EQ(aErrBusy, fromOther);
    EXPECT_EQ(aErrNone, aMutex_Unlock(mutex));

    std::thread taker([&] {
        fromOther = aMutex_TryLock(mutex);
        if (fromOther == aErrNone) {
            aMutex_Unlock(mutex);
        }
    });
    taker.join();
    EXPECT_EQ(aErrNone, fromOther);
    EXPECT_EQ(aErrNone, aMutex_Destroy(&mutex));
}

TEST(Mutex, MisuseIsReportedNotHung)
{
    aMutexHandle mutex = aMutex_Create("misuse");
    // Unlocking a free mutex, or one held by another thread, is not the caller's to do.
    EXPECT_EQ(aErrPermission, aMutex_Unlock(mutex));
    ASSERT_EQ(aErrNone, aMutex_Lock(mutex));
    EXPECT_EQ(aErrDuplicate, aMutex_Lock(mutex));
    EXPECT_EQ(aErrBusy, aMutex_TryLock(mutex));
    aErr fromOther = aErrNone;
    std::thread other([&] { fromOther = aMutex_Unlock(mutex); });
    other.join();
    EXPECT_EQ(aErrPermission, fromOther);
    EXPECT_EQ(aErrNone, aMutex_Unlock(mutex));
    EXPECT_EQ(aErrNone, aMutex_Destroy(&mutex));
}

TEST(Mutex, DestroyingAHeldMutexLeavesItToItsOwner)
{
    aMutexHandle mutex = aMutex_Create("held");
    aMutexHandle ownersCopy = mutex;
    ASSERT_EQ(aErrNone, aMutex_Lock(mutex));
    EXPECT_EQ(aErrBusy, aMutex_Destroy(&mutex));
    EXPECT_EQ(nullptr, mutex);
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
    EXPECT_STREQ("", aMutex_Identifier(nullptr));
}

} // namespace
