#include "agent/worker_stop.h"

#include "platform/platform.h"

volatile uint32_t workerStopState = WORKER_BUSY;

namespace {

uint32_t Exchange(uint32_t value) { return platform::Threads().InterlockedExchange(&workerStopState, value); }

}  // namespace

void ResetWorkerStop() { Exchange(WORKER_BUSY); }

uint32_t AskWorkerToStop() { return Exchange(WORKER_STOP_ASKED) == WORKER_ASLEEP ? 0 : 1; }

// Only the worker writes anything but WORKER_STOP_ASKED, and the handler
// asks once, only telling asleep from not: putting back what was read keeps
// a stop that came between the two exchanges.
uint32_t WorkerStopSeen() {
    uint32_t seen = Exchange(WORKER_BUSY);
    if (seen != WORKER_BUSY) Exchange(seen);
    return seen;
}

uint32_t FirstRunSleep(uint32_t ms) {
    uint32_t before = Exchange(WORKER_ASLEEP);
    if (before != WORKER_BUSY) {
        Exchange(before);
        return 0;
    }
    platform::Clock().Sleep(ms);
    // Still asleep: no stop came. A stop asked meanwhile went without the worker.
    if (Exchange(WORKER_BUSY) == WORKER_ASLEEP) return 1;
    Exchange(WORKER_LEFT);
    return 0;
}
