// The twin's clock: virtual jumps, the counter quantum, the stop time.
#include "platform/posix/clock.h"

#include <time.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_platform.h"

#include "platform/common/calendar.h"

namespace {


// The tests write their stop times and expected times as offsets from this moment; 14:22:15.300,
// for example, is 10 s or 10000000 us later. The 300 ms make carries visible: a sleep of 1500 ms
// has to end at 14:22:06.800.
const platform::SystemTime START = testsupport::LocalTime(2003, 3, 10, 14, 22, 5, 300);

// Goes through the clock's calendar fields, which end at milliseconds, so a smaller step of the
// clock is lost here. NowMicroseconds is the call to use for finer steps.
uint64_t LocalFileTime(posix::Clock& clock) {
    platform::SystemTime now = {};
    clock.GetLocalTime(&now);
    uint64_t fileTime = 0;
    EXPECT_EQ(calendar::SystemTimeToFileTime(now, &fileTime), 1);
    return fileTime;
}

// Expected times take the same conversion as the clock's reading, so two moments are compared as
// single numbers and not field by field.
uint64_t FileTime(const platform::SystemTime& time) {
    uint64_t fileTime = 0;
    EXPECT_EQ(calendar::SystemTimeToFileTime(time, &fileTime), 1);
    return fileTime;
}

TEST(VirtualClock, StartsAtTheGivenLocalTime) {
    auto clock = posix::Clock::MakeVirtual(START);
    ASSERT_TRUE(clock);
    EXPECT_TRUE(clock->IsVirtual());
    platform::SystemTime now = {};
    clock->GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2003);
    EXPECT_EQ(now.wMonth, 3);
    EXPECT_EQ(now.wDay, 10);
    // START is given without a day of the week, so this one comes from the date: 10 March 2003 was
    // a Monday, with Sunday counted as 0.
    EXPECT_EQ(now.wDayOfWeek, 1);
    EXPECT_EQ(now.wHour, 14);
    EXPECT_EQ(now.wMinute, 22);
    EXPECT_EQ(now.wSecond, 5);
    EXPECT_EQ(now.wMilliseconds, 300);
    // Microseconds count from the clock's creation, not from a calendar epoch.
    EXPECT_EQ(clock->NowMicroseconds(), 0u);
}

TEST(VirtualClock, RefusesAnInvalidStart) {
    // 2003 is no leap year, so 29 February does not exist. The refusal is an empty result, which
    // callers can test like a pointer.
    EXPECT_FALSE(posix::Clock::MakeVirtual(testsupport::LocalTime(2003, 2, 29, 0, 0, 0, 0)));
}

TEST(VirtualClock, SleepJumpsAtOnceAndIsCounted) {
    auto clock = posix::Clock::MakeVirtual(START);
    clock->Sleep(1500);
    EXPECT_EQ(clock->NowMicroseconds(), 1500000u);
    EXPECT_EQ(LocalFileTime(*clock), FileTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 6, 800)));
    // A whole week would hang the test if it were really slept.
    clock->Sleep(604800000);
    // 604800000 ms is 7 * 24 * 3600 * 1000, exactly seven days, so the day goes from 10 to 17 and
    // the time of day stays.
    EXPECT_EQ(LocalFileTime(*clock), FileTime(testsupport::LocalTime(2003, 3, 17, 14, 22, 6, 800)));
    // A sleep of zero counts as a call but adds no time: three calls, 1500 + 604800000 + 0 ms.
    clock->Sleep(0);
    EXPECT_EQ(clock->SleepCalls(), 3u);
    EXPECT_EQ(clock->SleptMilliseconds(), 604801500u);
}

TEST(VirtualClock, EveryCounterReadMovesTimeByOneQuantum) {
    auto clock = posix::Clock::MakeVirtual(START);
    uint64_t frequency = 0;
    ASSERT_EQ(clock->QueryPerformanceFrequency(&frequency), 1);
    // 10 MHz makes ten ticks per microsecond, which is the factor 10 between the quantum and the
    // counter difference below.
    EXPECT_EQ(frequency, 10000000u);

    uint64_t first = 0, second = 0;
    ASSERT_EQ(clock->QueryPerformanceCounter(&first), 1);
    ASSERT_EQ(clock->QueryPerformanceCounter(&second), 1);
    EXPECT_EQ(second - first, posix::Clock::COUNTER_QUANTUM_US * 10);
    // Two reads, two quanta: asking for the frequency before them moved nothing.
    EXPECT_EQ(clock->NowMicroseconds(), 2 * posix::Clock::COUNTER_QUANTUM_US);
    EXPECT_EQ(clock->NowMicroseconds(), 2 * posix::Clock::COUNTER_QUANTUM_US) << "reading the time must not move it";
    EXPECT_EQ(clock->CounterReads(), 2u);
    EXPECT_EQ(LocalFileTime(*clock), FileTime(START)) << "local time has millisecond fields: 200 us do not show";
    // With the two reads above this makes ten. At 100 us each they add up to 1 ms, the first step
    // that local time can show, from .300 to .301.
    for (int i = 0; i < 8; ++i) clock->QueryPerformanceCounter(&second);
    EXPECT_EQ(LocalFileTime(*clock), FileTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 5, 301)));
}

TEST(VirtualClock, ABusyWaitEndsAfterAFixedNumberOfReads) {
    auto clock = posix::Clock::MakeVirtual(START);
    uint64_t begin = 0, now = 0;
    clock->QueryPerformanceCounter(&begin);
    uint32_t reads = 0;
    // Nothing sleeps in this loop, so it ends only because each read moves the clock. 10000 ticks
    // are 1000 us, which is ten reads of 100 us; the read that set begin is not counted.
    do {
        clock->QueryPerformanceCounter(&now);
        ++reads;
    } while (now - begin < 10000);  // 1 ms at 10 MHz
    EXPECT_EQ(reads, 1000 / posix::Clock::COUNTER_QUANTUM_US);
}

TEST(VirtualClock, TwoRunsGiveTheSameTimes) {
    // Each run makes its own clock, so nothing carries over from the first to the second. The
    // sleeps grow from 0 to 49 * 37 = 1813 ms, and any influence of the host's time or scheduling
    // would make the two lists differ.
    auto run = [] {
        auto clock = posix::Clock::MakeVirtual(START);
        std::vector<uint64_t> seen;
        uint64_t counter = 0;
        for (uint32_t i = 0; i < 50; ++i) {
            clock->Sleep(i * 37);
            clock->QueryPerformanceCounter(&counter);
            seen.push_back(counter);
            seen.push_back(LocalFileTime(*clock));
        }
        return seen;
    };
    EXPECT_EQ(run(), run());
}

TEST(VirtualClock, StopTimeIsRefusedBeforeTheStartAndOnTheRealClock) {
    auto virtualClock = posix::Clock::MakeVirtual(START);
    // One millisecond before the start is already too early.
    EXPECT_FALSE(virtualClock->SetStopTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 5, 299), [] {}));
    // Hour 25 is no valid time, so this is refused for its form although it would lie after the
    // start.
    EXPECT_FALSE(virtualClock->SetStopTime(testsupport::LocalTime(2003, 3, 10, 25, 0, 0, 0), [] {}));
    EXPECT_FALSE(posix::Clock::MakeReal()->SetStopTime(testsupport::LocalTime(2003, 3, 10, 15, 0, 0, 0), [] {}));
}

// A Sleep across the stop time: the thread is held at it until the stop has
// reached a window, then it goes on to the end of its Sleep.
TEST(VirtualClock, ASleepAcrossTheStopTimeIsHeldThereUntilResumed) {
    auto clock = posix::Clock::MakeVirtual(START);
    // Tells the test thread that the callback has run. Without it the checks below could look at
    // the clock before the sleeper has reached the stop.
    std::promise<void> fired;
    std::atomic<int> stops{0};
    ASSERT_TRUE(clock->SetStopTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 15, 300), [&] {
        // A promise can be set only once and throws on a second try, so further calls would just
        // be counted, for the check at the end.
        if (++stops == 1) fired.set_value();
    }));
    std::atomic<bool> sleepReturned{false};
    // Sleep blocks at the stop time until ResumeAfterStop is called, so it needs a thread of its
    // own; on the test's thread nobody would be left to resume it.
    std::thread sleeper([&] {
        clock->Sleep(60000);
        sleepReturned = true;
    });
    fired.get_future().wait();
    EXPECT_EQ(clock->NowMicroseconds(), 10000000u) << "the clock stands at the stop time";
    EXPECT_FALSE(sleepReturned);
    // Has to come before the join, which would otherwise wait forever for a sleeper still held at
    // the stop.
    clock->ResumeAfterStop();
    sleeper.join();
    EXPECT_TRUE(sleepReturned);
    // 60 s in all: 10 s up to the stop and the other 50 s after it. Being held costs no virtual
    // time.
    EXPECT_EQ(clock->NowMicroseconds(), 60000000u);
    clock->Sleep(60000);
    EXPECT_EQ(stops, 1) << "the stop fires once";
}

TEST(VirtualClock, WithoutAStopCallbackNothingIsHeld) {
    auto clock = posix::Clock::MakeVirtual(START);
    // The stop lies 700 ms after the start, well inside the sleep of 5000 ms. The sleep runs on
    // the test's own thread, so being held there would hang the test.
    ASSERT_TRUE(clock->SetStopTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 6, 0), nullptr));
    clock->Sleep(5000);
    EXPECT_EQ(clock->NowMicroseconds(), 5000000u);
}

TEST(VirtualClock, WhenTheLastThreadEndsTheClockJumpsToTheStopTime) {
    auto clock = posix::Clock::MakeVirtual(START);
    // A plain int is enough: the callback has run by the time the last ThreadEnded returns.
    int stops = 0;
    ASSERT_TRUE(clock->SetStopTime(testsupport::LocalTime(2003, 3, 17, 0, 0, 0, 0), [&] { ++stops; }));
    clock->ThreadStarted();
    clock->ThreadStarted();
    // One of the two threads is still counted, so the clock stays where it is.
    clock->ThreadEnded();
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(clock->NowMicroseconds(), 0u);
    clock->ThreadEnded();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(LocalFileTime(*clock), FileTime(testsupport::LocalTime(2003, 3, 17, 0, 0, 0, 0)));
}

TEST(VirtualClock, AnIdleLoopJumpsToItsDeadline) {
    auto clock = posix::Clock::MakeVirtual(START);
    std::mutex mutex;
    std::condition_variable wake;
    // AwaitDeadline takes a lock that is already held, together with its condition variable, as a
    // wait on a condition variable does.
    std::unique_lock<std::mutex> lock(mutex);
    // The deadline is a point on the NowMicroseconds scale, not a duration. The condition stays
    // false, so the call can return only by reaching the deadline.
    clock->AwaitDeadline(lock, wake, 250000, [] { return false; });
    EXPECT_EQ(clock->NowMicroseconds(), 250000u);
    // 100000 us already lies behind the clock's 250000, so the call returns without a jump.
    clock->AwaitDeadline(lock, wake, 100000, [] { return false; });
    EXPECT_EQ(clock->NowMicroseconds(), 250000u) << "time never goes back";
}

TEST(VirtualClock, AnIdleLoopStopsAtTheStopTimeAndWaitsForMessages) {
    auto clock = posix::Clock::MakeVirtual(START);
    std::mutex mutex;
    std::condition_variable wake;
    bool messageQueued = false;
    int stops = 0;
    // The stop callback stands for the service, which answers with a message.
    ASSERT_TRUE(clock->SetStopTime(testsupport::LocalTime(2003, 3, 10, 14, 22, 6, 300), [&] {
        ++stops;
        // This thread needs the mutex that the waiting test thread holds, so it can queue the
        // message only once AwaitDeadline has let the mutex go.
        std::thread([&] {
            std::lock_guard<std::mutex> guard(mutex);
            messageQueued = true;
            wake.notify_all();
        }).detach();
    }));
    std::unique_lock<std::mutex> lock(mutex);
    // Stop time and deadline are the same moment, 1000000 us after the start. The stop comes
    // first, and the call returns because the message makes the condition true.
    clock->AwaitDeadline(lock, wake, 1000000, [&] { return messageQueued; });
    EXPECT_TRUE(messageQueued);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(clock->NowMicroseconds(), 1000000u) << "a deadline at the stop time is not reached";
    // After the stop, an idle loop no longer moves the clock.
    messageQueued = false;
    // The lock is still held here, so the flag cannot change before AwaitDeadline waits. The
    // message alone has to end that wait, as the deadline of 5000000 us is not jumped to.
    std::thread([&] {
        std::lock_guard<std::mutex> guard(mutex);
        messageQueued = true;
        wake.notify_all();
    }).detach();
    clock->AwaitDeadline(lock, wake, 5000000, [&] { return messageQueued; });
    EXPECT_EQ(clock->NowMicroseconds(), 1000000u);
    EXPECT_EQ(stops, 1);
}

TEST(RealClock, FollowsTheSystem) {
    auto clock = posix::Clock::MakeReal();
    EXPECT_FALSE(clock->IsVirtual());
    platform::SystemTime now = {};
    clock->GetLocalTime(&now);
    time_t seconds = time(nullptr);
    tm local = {};
    localtime_r(&seconds, &local);
    // tm counts years from 1900 and months from 0, SystemTime uses the calendar's own numbers. The
    // milliseconds are left at 0, which the tolerance below allows for.
    uint64_t expected = FileTime(testsupport::LocalTime(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                                      static_cast<uint16_t>(local.tm_mday), static_cast<uint16_t>(local.tm_hour),
                                      static_cast<uint16_t>(local.tm_min), static_cast<uint16_t>(local.tm_sec), 0));
    uint64_t got = FileTime(now);
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    uint64_t difference = got > expected ? got - expected : expected - got;
    EXPECT_LT(difference, 5 * calendar::FILETIME_PER_SECOND);

    uint64_t first = 0, second = 0;
    clock->QueryPerformanceCounter(&first);
    clock->Sleep(2);
    clock->QueryPerformanceCounter(&second);
    // Only a lower bound: a real sleep may last longer than asked, by as much as the system likes.
    EXPECT_GE(second - first, 20000u) << "2 ms at 10 MHz";
    EXPECT_GE(clock->NowMicroseconds(), 2000u);
    EXPECT_EQ(clock->SleepCalls(), 1u);
}

}  // namespace
