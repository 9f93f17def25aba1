// The twin's one clock: local wall-clock time, its FILETIME conversion,
// Sleep, the performance counter and the deadlines of the window loops.
//
// The real clock follows the system. The virtual clock starts at a given local
// date and time and moves only forward: Sleep jumps at once, every counter
// read moves it by COUNTER_QUANTUM_US, and an idle window loop jumps it to its
// next timer deadline, so that days of work run in seconds and a run gives the
// same results every time.
//
// A virtual clock may carry a stop time. Reaching it fires the stop callback
// once (the service delivers the stop control then). A thread whose Sleep or
// counter read reaches it is held there until the stop has either reached a
// window or a wait for the thread (ResumeAfterStop: the thread goes on, so
// that the work in hand is finished before the window closes or the start-up
// sees the stop) or ended the service (StopCompleted:
// the thread stays parked until the process ends, as it would still be
// asleep when a real stop arrives). When no thread of the agent is left, the
// clock jumps straight to the stop time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ctime>

#include "platform/platform.h"

namespace posix {

// A moment of the system's real-time clock as local wall-clock time.
platform::SystemTime LocalSystemTime(const timespec& moment);

class Clock : public platform::ClockApi {
public:
    static constexpr uint64_t COUNTER_FREQUENCY = 10000000;
    static constexpr uint64_t COUNTER_QUANTUM_US = 100;

    static std::unique_ptr<Clock> MakeReal();
    // Null when start is not a valid local date and time.
    static std::unique_ptr<Clock> MakeVirtual(const platform::SystemTime& start);

    bool IsVirtual() const { return virtual_; }
    // Microseconds since the clock's start, read without moving it.
    uint64_t NowMicroseconds();

    // Virtual clock only, once, before any thread uses the clock: the stop
    // time (a local date and time after the start) and what to do when it is
    // reached. The callback must not block. False when refused.
    bool SetStopTime(const platform::SystemTime& until, std::function<void()> onStop);
    // The stop has been queued to a window: a thread held at the stop time goes on.
    void ResumeAfterStop();
    // The service has stopped: a thread held at the stop time stays parked.
    void StopCompleted();

    // Threads of the agent, counted so that the clock knows when none is left.
    void ThreadStarted();
    void ThreadEnded();

    // For an event loop with nothing to deliver, called with lock held (the
    // loop's own mutex, which guards what ready() reads). Real clock: waits on
    // wake until deadlineUs (none: without limit) or until ready(). Virtual
    // clock: jumps to deadlineUs at once, unless the stop time comes first or
    // has passed; then it waits on wake until ready().
    void AwaitDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::optional<uint64_t> deadlineUs, const std::function<bool()>& ready);

    // Test counters.
    uint32_t SleepCalls() const { return sleepCalls_; }
    uint64_t SleptMilliseconds() const { return sleptMilliseconds_; }
    uint64_t CounterReads() const { return counterReads_; }

    void GetLocalTime(platform::SystemTime* time) override;
    int SystemTimeToFileTime(const platform::SystemTime* time, uint64_t* fileTime) override;
    int FileTimeToSystemTime(uint64_t fileTime, platform::SystemTime* time) override;
    void Sleep(uint32_t ms) override;
    int QueryPerformanceFrequency(uint64_t* frequency) override;
    int QueryPerformanceCounter(uint64_t* counter) override;

private:
    enum class StopGate { Closed, Resumed, Completed };

    Clock(bool isVirtual, uint64_t startFileTime);
    // Virtual clock: moves the time on by us, stopping at the stop time.
    void Advance(uint64_t us);
    // Called with lock held and the stop time not yet reached: sets the time
    // to it and runs the callback without the lock.
    void ReachStop(std::unique_lock<std::mutex>& lock);
    bool StopPending() const { return stopTimeUs_.has_value() && !stopReached_; }

    const bool virtual_;
    const uint64_t startFileTime_;  // virtual clock: FILETIME of the start
    const std::chrono::steady_clock::time_point realStart_;

    std::mutex mutex_;
    std::condition_variable gateChanged_;
    uint64_t nowUs_ = 0;  // virtual clock: time since the start
    std::optional<uint64_t> stopTimeUs_;
    std::function<void()> onStop_;
    bool stopReached_ = false;
    StopGate gate_ = StopGate::Closed;
    uint32_t liveThreads_ = 0;

    std::atomic<uint32_t> sleepCalls_{0};
    std::atomic<uint64_t> sleptMilliseconds_{0};
    std::atomic<uint64_t> counterReads_{0};
};

}  // namespace posix
