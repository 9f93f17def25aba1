// How a stop meets the worker. The control handler asks once; the worker
// looks at its steps of start-up. Process-wide and outside AgentState, which
// AgentInit clears: a stop may come before it runs. Changed only by atomic
// exchange, as workerRunning is.
#pragma once

#include <cstdint>

enum WorkerStopState : uint32_t {
    WORKER_BUSY = 0,        // starting or serving its window: a stop waits for it
    WORKER_ASLEEP = 1,      // in the first-run wait, running no agent code
    WORKER_STOP_ASKED = 2,  // asked to end; the stop waits for it
    WORKER_LEFT = 3,        // the stop found it asleep and went without it
};

extern volatile uint32_t workerStopState;

// A new worker starts busy with no stop asked.
void ResetWorkerStop();
// The control handler's one ask. 1 when the worker must be waited for; 0
// when it sleeps in the first-run wait, where the process may end under it.
uint32_t AskWorkerToStop();
// The worker's look: WORKER_BUSY, WORKER_STOP_ASKED or WORKER_LEFT.
uint32_t WorkerStopSeen();
// The first-run wait's Sleep, which a stop does not wait for. 1 when the
// sleep ran its course with no stop; 0 when a stop came before it (the
// worker closes as usual) or during it (WORKER_LEFT: the worker ends
// without another word, since the process may be ending around it).
uint32_t FirstRunSleep(uint32_t ms);
