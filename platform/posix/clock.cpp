/*
 * Runs either on the system's clocks or on a count of microseconds that moves when a thread
 * sleeps, reads the counter, idles in a window loop or is the last to end. Advance, AwaitDeadline
 * and ThreadEnded are where virtual time can meet the stop time; each hands over to ReachStop,
 * which fires the callback. Time, stop state and thread count share mutex_, which ReachStop
 * releases while the callback runs.
 */
#include "platform/posix/clock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/common/calendar.h"

namespace posix {

Clock::Clock(bool isVirtual, uint64_t startFileTime)
    : virtual_(isVirtual), startFileTime_(startFileTime), realStart_(std::chrono::steady_clock::now()) {}

std::unique_ptr<Clock> Clock::MakeReal() { return std::unique_ptr<Clock>(new Clock(false, 0)); }

std::unique_ptr<Clock> Clock::MakeVirtual(const platform::SystemTime& start) {
    uint64_t startFileTime = 0;
    if (!calendar::SystemTimeToFileTime(start, &startFileTime)) return nullptr;
    return std::unique_ptr<Clock>(new Clock(true, startFileTime));
}

uint64_t Clock::NowMicroseconds() {
    if (!virtual_) {
        auto elapsed = std::chrono::steady_clock::now() - realStart_;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return nowUs_;
}

bool Clock::SetStopTime(const platform::SystemTime& until, std::function<void()> onStop) {
    uint64_t untilFileTime = 0;
    if (!virtual_ || !calendar::SystemTimeToFileTime(until, &untilFileTime) || untilFileTime < startFileTime_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // FILETIME counts 100 ns units, so ten make a microsecond: a stop one second after the start
    // is 10000000 units and becomes 1000000.
    stopTimeUs_ = (untilFileTime - startFileTime_) / 10;
    onStop_ = std::move(onStop);
    return true;
}

void Clock::ReachStop(std::unique_lock<std::mutex>& lock) {
    nowUs_ = std::max(nowUs_, *stopTimeUs_);
    // Set before the lock is released, so StopPending turns false and no other thread fires the
    // callback a second time.
    stopReached_ = true;
    // The callback runs from a copy and without the lock, so it may itself call ResumeAfterStop or
    // StopCompleted, which take mutex_.
    std::function<void()> onStop = onStop_;
    lock.unlock();
    if (onStop) onStop();
    lock.lock();
}

void Clock::ResumeAfterStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opens the gate only from Closed: a call before the stop is ignored, and a completed stop is
    // not undone.
    if (stopReached_ && gate_ == StopGate::Closed) {
        gate_ = StopGate::Resumed;
        gateChanged_.notify_all();
    }
}

void Clock::StopCompleted() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = StopGate::Completed;
    gateChanged_.notify_all();
}

void Clock::ThreadStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++liveThreads_;
}

void Clock::ThreadEnded() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (liveThreads_ > 0) --liveThreads_;
    // The count reaching zero triggers a pending stop at once; the guard above keeps an unmatched
    // call from wrapping the count.
    if (liveThreads_ == 0 && StopPending()) ReachStop(lock);
}

void Clock::Advance(uint64_t us) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t target = nowUs_ + us;
    // With the time at 900, a step of 300 and a stop at 1000, the thread is held at 1000 and goes
    // on to 1200 only once resumed.
    if (StopPending() && target >= *stopTimeUs_) {
        ReachStop(lock);
        if (onStop_) {
            gateChanged_.wait(lock, [this] { return gate_ != StopGate::Closed; });
            if (gate_ == StopGate::Completed) {
                lock.unlock();
                // Signals are blocked in every thread of the service, so
                // this never returns; the end of the process takes it down.
                for (;;) pause();
            }
        }
    }
    // Other threads may have moved the time further during the wait, and it must not go back.
    nowUs_ = std::max(nowUs_, target);
}

void Clock::AwaitDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                          std::optional<uint64_t> deadlineUs, const std::function<bool()>& ready) {
    if (!virtual_) {
        if (deadlineUs) {
            wake.wait_until(lock, realStart_ + std::chrono::microseconds(*deadlineUs), ready);
        } else {
            wake.wait(lock, ready);
        }
        return;
    }
    std::unique_lock<std::mutex> clockLock(mutex_);
    if (deadlineUs && *deadlineUs <= nowUs_) return;
    // A deadline equal to the stop time loses to the stop.
    bool stopFirst = StopPending() && (!deadlineUs || *deadlineUs >= *stopTimeUs_);
    if (deadlineUs && !stopFirst && !stopReached_) {
        nowUs_ = *deadlineUs;
        return;
    }
    if (stopFirst) ReachStop(clockLock);
    // Kept through the wait, mutex_ would block every other thread that reads or moves the virtual
    // clock. Past the stop no deadline ends this wait, only ready().
    clockLock.unlock();
    wake.wait(lock, ready);
}

platform::SystemTime LocalSystemTime(const timespec& moment) {
    tm local = {};
    localtime_r(&moment.tv_sec, &local);
    platform::SystemTime time = {};
    time.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    time.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    time.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    time.wDay = static_cast<uint16_t>(local.tm_mday);
    time.wHour = static_cast<uint16_t>(local.tm_hour);
    time.wMinute = static_cast<uint16_t>(local.tm_min);
    // A leap second reads as the 59th.
    time.wSecond = static_cast<uint16_t>(std::min(local.tm_sec, 59));
    time.wMilliseconds = static_cast<uint16_t>(moment.tv_nsec / 1000000);
    return time;
}

void Clock::GetLocalTime(platform::SystemTime* time) {
    if (virtual_) {
        calendar::FileTimeToSystemTime(startFileTime_ + NowMicroseconds() * 10, time);
        return;
    }
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    *time = LocalSystemTime(now);
}

int Clock::SystemTimeToFileTime(const platform::SystemTime* time, uint64_t* fileTime) {
    return calendar::SystemTimeToFileTime(*time, fileTime);
}

int Clock::FileTimeToSystemTime(uint64_t fileTime, platform::SystemTime* time) {
    return calendar::FileTimeToSystemTime(fileTime, time);
}

void Clock::Sleep(uint32_t ms) {
    ++sleepCalls_;
    sleptMilliseconds_ += ms;
    if (virtual_) {
        Advance(static_cast<uint64_t>(ms) * 1000);
        return;
    }
    // 1500 ms gives 1 s and 500000000 ns; after a signal the loop sleeps on for what is left.
    timespec remaining = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int Clock::QueryPerformanceFrequency(uint64_t* frequency) {
    *frequency = COUNTER_FREQUENCY;
    return 1;
}

int Clock::QueryPerformanceCounter(uint64_t* counter) {
    ++counterReads_;
    if (virtual_) {
        // Each read costs 100 us, or 1000 ticks at 10 MHz, so a loop that polls the counter for a
        // timeout comes to an end.
        Advance(COUNTER_QUANTUM_US);
        *counter = NowMicroseconds() * (COUNTER_FREQUENCY / 1000000);
        return 1;
    }
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *counter = static_cast<uint64_t>(now.tv_sec) * COUNTER_FREQUENCY + static_cast<uint64_t>(now.tv_nsec) / 100;
    return 1;
}

}  // namespace posix
