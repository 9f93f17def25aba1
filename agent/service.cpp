#include "agent/service.h"

#include "agent/agent_state.h"
#include "agent/startup.h"
#include "agent/worker_stop.h"
#include "platform/platform.h"

platform::ModuleInstance moduleInstance = nullptr;
platform::ServiceStatus serviceStatus = {};
platform::StatusHandle statusHandle = nullptr;
platform::Handle workerThread = nullptr;
volatile uint32_t workerRunning = 0;
volatile uint32_t stopSent = 0;

namespace {

constexpr uint32_t SERVICE_TYPE = platform::SERVICE_WIN32_OWN_PROCESS | platform::SERVICE_INTERACTIVE_PROCESS;
constexpr uint32_t START_WAIT_HINT_MS = 300;
// How often a stop that waits for a worker still in its start-up looks
// again for the window the worker may have made meanwhile.
constexpr uint32_t START_UP_LOOK_MS = 20;
// A shutdown ends the agent as a stop does: between two units, with its
// progress stored, never inside a unit that the power-on self test would find
// half written.
constexpr uint32_t CONTROLS_ACCEPTED = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;

// After a crash the manager starts the service again, twice, a minute
// apart; a day without a crash starts the count again.
constexpr uint32_t FAILURE_RESET_PERIOD_S = 86400;
constexpr platform::FailureAction FAILURE_ACTIONS[] = {
    {platform::SC_ACTION_RESTART, 60000},
    {platform::SC_ACTION_RESTART, 60000},
    {platform::SC_ACTION_NONE, 0},
};

void SetState(uint32_t state) {
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = 0;
}

// Set at every start, since the outside installer may not set them. NT 4
// keeps no failure actions: there the service runs without them. The display
// name and description likewise, for a service installed by hand (sc create);
// NT 4 keeps no description.
void SetFailureActions() {
    platform::Service().ChangeServiceIdentity(SERVICE_NAME, SERVICE_DISPLAY_NAME, SERVICE_DESCRIPTION);
    if (!platform::Service().FailureActionsAvailable()) return;
    platform::Service().ChangeServiceFailureActions(SERVICE_NAME, FAILURE_RESET_PERIOD_S, FAILURE_ACTIONS,
                                                    sizeof(FAILURE_ACTIONS) / sizeof(FAILURE_ACTIONS[0]));
}

}  // namespace

int WinMain(platform::ModuleInstance instance, platform::ModuleInstance, char*, int) {
    moduleInstance = instance;
    platform::OsVersionInfo version = {};
    version.dwOSVersionInfoSize = sizeof(platform::OsVersionInfo);
    platform::System().GetVersionEx(&version);
    // Windows 95, 98 and Me have no service manager: do nothing at all there.
    if (version.dwPlatformId != platform::VER_PLATFORM_WIN32_NT) return 0;
    platform::Service().StartServiceCtrlDispatcher(SERVICE_NAME, ServiceMain);
    return 0;
}

void ServiceMain(uint32_t, char**) {
    serviceStatus.dwServiceType = SERVICE_TYPE;
    serviceStatus.dwCurrentState = platform::SERVICE_START_PENDING;
    serviceStatus.dwControlsAccepted = CONTROLS_ACCEPTED;
    serviceStatus.dwWin32ExitCode = 0;
    serviceStatus.dwServiceSpecificExitCode = 0;
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = START_WAIT_HINT_MS;

    statusHandle = platform::Service().RegisterServiceCtrlHandler(SERVICE_NAME, ServiceCtrlHandler);
    if (statusHandle == nullptr) {
        // Without a handle the report cannot reach the manager.
        SetState(platform::SERVICE_STOPPED);
        return;
    }
    uint32_t started = StartWorker(moduleInstance);
    SetState(started == 1 ? platform::SERVICE_RUNNING : platform::SERVICE_STOPPED);
    platform::Service().SetServiceStatus(statusHandle, &serviceStatus);
    // Only while the process goes on: after a stopped report it may end at any moment.
    if (started == 1) SetFailureActions();
}

void ServiceCtrlHandler(uint32_t control) {
    if (control == platform::SERVICE_CONTROL_STOP || control == platform::SERVICE_CONTROL_SHUTDOWN) {
        StopWorker();
        SetState(platform::SERVICE_STOPPED);
        serviceStatus.dwWin32ExitCode = 0;
    }
    platform::Service().SetServiceStatus(statusHandle, &serviceStatus);
}

uint32_t StartWorker(platform::ModuleInstance instance) {
    platform::Threads().InterlockedExchange(&workerRunning, 1);
    ResetWorkerStop();
    workerThread = platform::Threads().CreateThread(WorkerThread, instance);
    return workerThread != nullptr ? 1 : 0;
}

// The process ends once the stop is reported, so the stop waits for the
// worker wherever it runs agent code: in its window, or still starting (it
// sees the stop at its next step). Only asleep in the first-run wait is it
// left, as it runs nothing there.
uint32_t StopWorker() {
    if (platform::Threads().InterlockedExchange(&workerRunning, 1) == 0) return 1;
    if (AskWorkerToStop() == 0) return 1;
    for (;;) {
        platform::WindowHandle window = platform::Windows().FindWindow(AGENT_WINDOW_CLASS, AGENT_WINDOW_TITLE);
        if (window != nullptr) {
            // The window takes a WM_CLOSE only when the agent asked for it.
            platform::Threads().InterlockedExchange(&stopSent, 1);
            platform::Windows().SendMessage(window, platform::WM_CLOSE, 0, 0);
            platform::Threads().WaitForSingleObject(workerThread, platform::INFINITE);
            break;
        }
        // A worker that looked for the stop just before it came makes its
        // window next: found at the next look, and closed.
        if (platform::Threads().WaitForSingleObject(workerThread, START_UP_LOOK_MS) == platform::WAIT_OBJECT_0) break;
    }
    platform::Threads().CloseHandle(workerThread);
    workerThread = nullptr;
    platform::Threads().InterlockedExchange(&workerRunning, 0);
    return 1;
}

uint32_t WorkerThread(void* instance) {
    // A stop before the start-up began: nothing to start, nothing to close.
    if (RegisterAgentWindowClass(instance) != 0 && WorkerStopSeen() == WORKER_BUSY) {
        AgentInit();
        gAgentState.windowInstance = instance;
        AgentRun();
        if (WorkerStopSeen() != WORKER_LEFT) AgentClose();
    }
    platform::Threads().InterlockedExchange(&workerRunning, 0);
    return 0;
}
