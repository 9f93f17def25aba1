// Threads of the agent on std::thread, counted by the clock so that a virtual
// clock knows when none is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/clock.h"

namespace posix {

using platform::WAIT_OBJECT_0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// Runs hook when the calling thread ends: for a thread of Threads before
// waiting for it returns (its windows go with it, as on Windows), for any
// other thread at its exit.
void OnThreadEnd(std::function<void()> hook);

class Threads : public platform::ThreadApi {
public:
    explicit Threads(Clock& clock);
    ~Threads() override;

    platform::Handle CreateThread(platform::ThreadStartFunction start, void* parameter) override;
    // INFINITE waits without limit; other timeouts are real milliseconds
    // even on the virtual clock, which only moves with the agent's own waits.
    uint32_t WaitForSingleObject(platform::Handle thread, uint32_t timeoutMs) override;
    // The thread goes on running when its handle is closed.
    int CloseHandle(platform::Handle thread) override;
    uint32_t InterlockedExchange(volatile uint32_t* target, uint32_t value) override;

    // Threads started here that have not ended.
    uint32_t LiveThreads() const { return *live_; }
    // Why the latest thread that could not be started could not, empty when
    // every one started: the seam's result carries no reason.
    std::string StartFailure() const;

private:
    struct Record;

    Clock& clock_;
    std::shared_ptr<std::atomic<uint32_t>> live_;
    mutable std::mutex mutex_;
    std::unordered_map<platform::Handle, std::shared_ptr<Record>> handles_;
    std::string startFailure_;
};

}  // namespace posix
