// The phase driver and the engine's one retry helper and bounded wait: the order of phases,
// where a flow stops, and the limits every retry and wait keeps.
#include "PhaseDriver.h"
#include "RecordingSink.h"
#include "Retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how a flow of phases is driven and how a single operation is retried or waited for, with
// lambdas as the steps so that no device is needed. The phase tests hand named steps to runPhases
// with an EventReporter over a RecordingSink, then compare the returned Outcome, the steps that
// ran and the events recorded. The retry and wait tests script the answers and count the calls.
// Where pauses matter they measure real time: a lower bound for a wait that must happen, a loose
// upper bound for one that must not.
TEST(PhaseDriver, RunsInOrderStopsAtTheFirstFailureAndPassesOverSkippedPhases)
{
    RecordingSink sink;
    EventReporter events(sink, EventDevice{0x1234, {}});
    std::vector<std::string> ran;
    const auto step = [&](const char* name, Outcome outcome) {
        // ran is captured by reference and must outlive the phases; name and outcome are copied,
        // because the inner lambda runs after step has returned.
        return [&ran, name, outcome] {
            ran.push_back(name);
            return outcome;
        };
    };
    const Outcome result =
        runPhases(events, {
                              {"first", step("first", Outcome::ok())},
                              {"skipped", step("skipped", Outcome::ok()), [] { return false; }},
                              {"failing", step("failing", Outcome::failed(aErrTimeout, "why"))},
                              {"never", step("never", Outcome::ok())},
                          });
    EXPECT_EQ(result.code, aErrTimeout);
    EXPECT_EQ(result.reason, "why");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "failing"}));
    // A skipped phase leaves no event, not even a start. The number after an ended phase is its
    // result as an int: 0 for aErrNone, 18 for aErrTimeout.
    EXPECT_EQ(sink.phases(), (std::vector<std::string>{"started first", "ended first 0",
                                                       "started failing", "ended failing 18"}));
    const auto ended = sink.ofKind(UpdaterEvent::Kind::PhaseEnded);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1].text, "why");
    EXPECT_EQ(ended[1].device.serialNumber, 0x1234u);
}

TEST(PhaseDriver, AFailureWithoutACodeStillFails)
{
    // A phase that reports a failure with aErrNone must not let the flow go on.
    RecordingSink sink;
    EventReporter events(sink, EventDevice{});
    bool after = false;
    const Outcome result = runPhases(
        events, {{"bad", [] { return Outcome::failed(aErrNone, "x"); }}, {"after", [&] {
                                                                              after = true;
                                                                              return Outcome::ok();
                                                                          }}});
    // The outcome is tested as a bool because the step's code is aErrNone, which alone would read
    // as success.
    EXPECT_FALSE(result);
    EXPECT_FALSE(after);
}

// One scripted run of retryUnder. calls is the number of attempts that must be made and can be
// less than attempts holds: the final-failure case scripts three, and the stop at the second
// leaves calls at 2.
struct RetryCase {
    const char* name;
    std::vector<Attempt> attempts; // what each attempt answers, in order
    uint32_t limit;
    aErr expected;
    size_t calls;
};

TEST(Retry, StopsOnSuccessOnAFinalFailureOrAtTheLimit)
{
    const RetryCase cases[] = {
        {"first succeeds", {Attempt::done()}, 5, aErrNone, 1},
        {"second succeeds", {Attempt::retry(aErrPacket), Attempt::done()}, 5, aErrNone, 2},
        {"final failure is not retried",
         {Attempt::retry(aErrPacket), Attempt::stop(aErrConnection), Attempt::done()},
         5,
         aErrConnection,
         2},
        {"limit reached: the last code",
         {Attempt::retry(aErrPacket), Attempt::retry(aErrTimeout), Attempt::done()},
         2,
         aErrTimeout,
         2},
        {"no attempts allowed", {Attempt::done()}, 0, aErrParam, 0},
    };
    for (const RetryCase& c : cases) {
        size_t calls = 0;
        std::vector<uint32_t> numbers;
        const aErr e = retryUnder(RetryRule{c.limit, 0}, [&](uint32_t n) {
            numbers.push_back(n);
            // In the cases that end early the next scripted answer is Attempt::done(), so going
            // one attempt too far would return aErrNone and raise calls.
            return c.attempts[calls++];
        });
        EXPECT_EQ(e, c.expected) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
        for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1) << c.name;
    }
}

TEST(Retry, PausesAfterEveryFailedAttemptThatMayBeRetried)
{
    // Three failures 30 ms apart take at least 90 ms; a final failure takes no pause.
    uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(retryUnder(RetryRule{3, 30}, [](uint32_t) { return Attempt::retry(aErrTimeout); }),
              aErrTimeout);
    // 90 ms is three pauses of 30, so a pause also follows the last attempt, after which no other
    // comes.
    EXPECT_GE(aTime_GetMSTicks() - start, 90u);

    start = aTime_GetMSTicks();
    EXPECT_EQ(retryUnder(RetryRule{3, 5000}, [](uint32_t) { return Attempt::stop(aErrIO); }),
              aErrIO);
    // A single 5000 ms pause would already break this bound.
    EXPECT_LT(aTime_GetMSTicks() - start, 5000u);
}

TEST(Await, EndsWhenTheConditionHoldsOrAtTheBound)
{
    int polls = 0;
    EXPECT_TRUE(awaitUnder(
        WaitRule{10000, 5}, [] { return true; }, [&] { ++polls; }));
    EXPECT_EQ(polls, 0) << "a condition that holds is not waited for";

    int looks = 0;
    EXPECT_TRUE(awaitUnder(
        WaitRule{10000, 1}, [&] { return ++looks == 3; }, [&] { ++polls; }));
    // The looks go false, poll, false, poll, true: three looks with two polls between them. polls
    // was still 0 from the case above.
    EXPECT_EQ(polls, 2);

    const uint64_t start = aTime_GetMSTicks();
    polls = 0;
    EXPECT_FALSE(awaitUnder(
        WaitRule{60, 10}, [] { return false; }, [&] { ++polls; }));
    EXPECT_GE(aTime_GetMSTicks() - start, 60u);
    // How many polls fit into 60 ms depends on scheduling, so only one is required.
    EXPECT_GE(polls, 1);
}

} // namespace
