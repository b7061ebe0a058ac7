// Log pump: file handling, one worker per logger, stopping, and calls from the worker.
#include "aLogger.h"
#include "aTime.h"

#include "Await.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

// The callback has no user pointer, so the test state is reached through the reference
// number.
struct PumpState {
    // Raised by the worker and read by the test thread without the mutex, hence atomic.
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // Read by the worker without the mutex, so a test sets it before it enables the logger. An
    // empty action is skipped.
    std::function<void(aFileHandle)> action;
};

// Reference numbers index gStates directly, so a test must pass aLogger_Create a number from 0 to
// 3.
constexpr uint32_t kReferences = 4;
PumpState* gStates[kReferences];

void pump(aFileHandle file, uint32_t reference)
{
    // There is no null check here: a logger must be destroyed before TearDown clears its slot, or
    // a late call would use a null state.
    PumpState* state = gStates[reference];
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->threads.insert(std::this_thread::get_id());
    }
    if (state->action) {
        state->action(file);
    }
    // Counted after the action has returned, so a count of n means n finished actions. The append
    // test relies on this when it compares the count with the file's text.
    state->calls++;
    aTime_MSSleep(1); // paces the loop, as a real log writer does when idle
}

// Waits, bounded, until the pump has been called more than `count` times.
bool awaitCalls(const PumpState& state, int count)
{
    // The comparison is strict: with a count of 3 the wait ends once the fourth call has been
    // counted.
    return testsupport::awaitTrue([&] { return state.calls.load() > count; });
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t i = 0; i < kReferences; ++i) {
            gStates[i] = &m_states[i];
        }
    }
    void TearDown() override
    {
        for (uint32_t i = 0; i < kReferences; ++i) {
            gStates[i] = nullptr;
        }
    }
    PumpState m_states[kReferences];
    testsupport::TempDir m_dir;
};

TEST_F(LoggerTest, AppendsThroughTheCallbackUntilDestroyed)
{
    const std::string path = m_dir.file("packets.log");
    ASSERT_TRUE(testsupport::writeFile(path, "earlier\n"));
    m_states[1].action = [](aFileHandle file) { aFile_Printf(file, "%s", "x"); };
    aLoggerHandle logger = aLogger_Create(1, pump, path.c_str());
    ASSERT_NE(nullptr, logger);
    EXPECT_EQ(0, m_states[1].calls.load()); // created stopped
    ASSERT_EQ(aErrNone, aLogger_Enable(logger));
    ASSERT_TRUE(awaitCalls(m_states[1], 3));
    EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
    EXPECT_EQ(nullptr, logger);
    // Read after the destroy, when the worker can add no more calls. With 5 calls the file must
    // hold the earlier line followed by xxxxx, which also shows that the logger appends and does
    // not truncate.
    const int calls = m_states[1].calls.load();
    const std::string text = testsupport::readFile(path);
    EXPECT_EQ("earlier\n" + std::string(calls, 'x'), text);
}

TEST_F(LoggerTest, EnableTwiceRunsOneWorkerAndItCanBeRestarted)
{
    aLoggerHandle logger = aLogger_Create(2, pump, m_dir.file("a.log").c_str());
    ASSERT_NE(nullptr, logger);
    EXPECT_EQ(aErrNone, aLogger_Enable(logger));
    EXPECT_EQ(aErrNone, aLogger_Enable(logger));
    ASSERT_TRUE(awaitCalls(m_states[2], 5));
    EXPECT_EQ(aErrNone, aLogger_Disable(logger));
    {
        std::lock_guard<std::mutex> lock(m_states[2].mutex);
        // The set gathers the id of each calling thread, so a second worker started by the second
        // enable would make its size 2.
        EXPECT_EQ(1u, m_states[2].threads.size());
    }
    const int stopped = m_states[2].calls.load();
    EXPECT_EQ(aErrNone, aLogger_Disable(logger));
    EXPECT_EQ(stopped, m_states[2].calls.load()); // joined: no call after disable returned

    EXPECT_EQ(aErrNone, aLogger_Enable(logger));
    // Needs at least two calls beyond the stopped count, so the restarted worker must have gone
    // round its loop more than once.
    EXPECT_TRUE(awaitCalls(m_states[2], stopped + 1));
    EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
}

TEST_F(LoggerTest, CallsFromTheWorkerDoNotStopOrFreeIt)
{
    aLoggerHandle logger = aLogger_Create(3, pump, m_dir.file("b.log").c_str());
    ASSERT_NE(nullptr, logger);
    std::atomic<int> disableResult{-1};
    std::atomic<int> destroyResult{-1};
    m_states[3].action = [&](aFileHandle) {
        // The results start at -1, so the two calls are made in the first callback and not
        // repeated in later ones.
        if (disableResult.load() == -1) {
            // A copy of the handle, so that whatever the destroy does to its argument, the test
            // still has logger for the real destroy below.
            aLoggerHandle self = logger;
            disableResult = aLogger_Disable(self);
            destroyResult = aLogger_Destroy(&self);
        }
    };
    ASSERT_EQ(aErrNone, aLogger_Enable(logger));
    ASSERT_TRUE(awaitCalls(m_states[3], 2)); // still running after its own disable
    EXPECT_EQ(aErrNone, disableResult.load());
    // A worker cannot destroy its own logger. The destroy has to come from another thread, as the
    // next line does, and it must come before the locals captured by the action go out of scope.
    EXPECT_EQ(aErrBusy, destroyResult.load());
    EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
    EXPECT_EQ(nullptr, logger);
}

TEST_F(LoggerTest, RefusesBadArgumentsAndHandles)
{
    // The directory missing/dir was not created, so the log file cannot be opened and no logger is
    // returned.
    EXPECT_EQ(nullptr, aLogger_Create(0, pump, m_dir.file("missing/dir/c.log").c_str()));
    EXPECT_EQ(nullptr, aLogger_Create(0, nullptr, m_dir.file("c.log").c_str()));
    EXPECT_EQ(nullptr, aLogger_Create(0, pump, nullptr));
    EXPECT_EQ(aErrParam, aLogger_Enable(nullptr));
    EXPECT_EQ(aErrParam, aLogger_Disable(nullptr));
    aLoggerHandle none = nullptr;
    // Destroying a null handle, or passing no handle variable, counts as success, while enable and
    // disable refuse null with aErrParam.
    EXPECT_EQ(aErrNone, aLogger_Destroy(&none));
    EXPECT_EQ(aErrNone, aLogger_Destroy(nullptr));

    // A stopped logger is destroyed without ever running its callback.
    aLoggerHandle idle = aLogger_Create(0, pump, m_dir.file("c.log").c_str());
    ASSERT_NE(nullptr, idle);
    EXPECT_EQ(aErrNone, aLogger_Disable(idle));
    EXPECT_EQ(aErrNone, aLogger_Destroy(&idle));
    EXPECT_EQ(nullptr, idle);
    EXPECT_EQ(0, m_states[0].calls.load());
}

} // namespace
