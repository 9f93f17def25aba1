#include "platform/posix/threads.h"

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

namespace posix {

namespace {

// The hooks of the calling thread; what is left runs at the thread's exit.
struct ThreadEndHooks {
    std::vector<std::function<void()>> hooks;
    void Run() {
        while (!hooks.empty()) {
            // The newest hook runs first. It is taken off the list before the call, so a hook may
            // register another, which this loop then runs too.
            std::function<void()> hook = std::move(hooks.back());
            hooks.pop_back();
            hook();
        }
    }
    ~ThreadEndHooks() { Run(); }
};

thread_local ThreadEndHooks threadEndHooks;

}  // namespace

void OnThreadEnd(std::function<void()> hook) { threadEndHooks.hooks.push_back(std::move(hook)); }

struct Threads::Record {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

Threads::Threads(Clock& clock) : clock_(clock), live_(std::make_shared<std::atomic<uint32_t>>(0)) {}

Threads::~Threads() = default;

platform::Handle Threads::CreateThread(platform::ThreadStartFunction start, void* parameter) {
    if (start == nullptr) return nullptr;
    auto record = std::make_shared<Record>();
    // Both counts go up before the thread exists, so that neither can miss a running one; a failed
    // start takes them back below.
    clock_.ThreadStarted();
    ++*live_;
    // The thread gets copies instead of this object, which may be destroyed while it runs. The
    // clock is a bare pointer and must outlive the thread.
    Clock* clock = &clock_;
    std::shared_ptr<std::atomic<uint32_t>> live = live_;
    try {
        std::thread([record, start, parameter, clock, live] {
            start(parameter);
            // Left to the thread_local destructor, the hooks would run after done is set, and a
            // waiter could return too early.
            threadEndHooks.Run();
            // The clock, then the count: once the count or a waiter shows the
            // thread ended, nothing here touches the platform any more.
            clock->ThreadEnded();
            --*live;
            std::lock_guard<std::mutex> lock(record->mutex);
            record->done = true;
            record->ended.notify_all();
        }).detach();
    } catch (const std::system_error& failure) {
        --*live_;
        clock_.ThreadEnded();
        std::lock_guard<std::mutex> lock(mutex_);
        startFailure_ = failure.code().message();
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The record's address serves as the handle, so it is read before the pointer is moved into
    // the table.
    platform::Handle handle = record.get();
    handles_.emplace(handle, std::move(record));
    return handle;
}

uint32_t Threads::WaitForSingleObject(platform::Handle thread, uint32_t timeoutMs) {
    std::shared_ptr<Record> record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(thread);
        if (found == handles_.end()) return WAIT_FAILED;
        record = found->second;
    }
    // A thread held at the stop time goes on once another waits for it: the
    // stop has reached the service, which waits for the worker to finish
    // its step of start-up.
    clock_.ResumeAfterStop();
    std::unique_lock<std::mutex> lock(record->mutex);
    auto isDone = [&] { return record->done; };
    if (timeoutMs == platform::INFINITE) {
        record->ended.wait(lock, isDone);
        return WAIT_OBJECT_0;
    }
    return record->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), isDone) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

int Threads::CloseHandle(platform::Handle thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.erase(thread) == 1 ? 1 : 0;
}

std::string Threads::StartFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startFailure_;
}

uint32_t Threads::InterlockedExchange(volatile uint32_t* target, uint32_t value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

}  // namespace posix
