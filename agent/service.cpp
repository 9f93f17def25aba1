#include "agent/service.h"

#include "agent/agent_state.h"
#include "agent/startup.h"
#include "platform/platform.h"

platform::ModuleInstance moduleInstance = nullptr;
platform::ServiceStatus serviceStatus = {};
platform::StatusHandle statusHandle = nullptr;
platform::Handle workerThread = nullptr;
volatile uint32_t workerRunning = 0;

namespace {

constexpr uint32_t SERVICE_TYPE = platform::SERVICE_WIN32_OWN_PROCESS | platform::SERVICE_INTERACTIVE_PROCESS;
constexpr uint32_t START_WAIT_HINT_MS = 300;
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
    workerThread = platform::Threads().CreateThread(WorkerThread, instance);
    return workerThread != nullptr ? 1 : 0;
}

uint32_t StopWorker() {
    if (platform::Threads().InterlockedExchange(&workerRunning, 1) == 0) return 1;
    platform::WindowHandle window = platform::Windows().FindWindow(AGENT_WINDOW_CLASS, AGENT_WINDOW_TITLE);
    if (window == nullptr) return 1;
    platform::Windows().SendMessage(window, platform::WM_CLOSE, 0, 0);
    platform::Threads().WaitForSingleObject(workerThread, platform::INFINITE);
    platform::Threads().CloseHandle(workerThread);
    workerThread = nullptr;
    platform::Threads().InterlockedExchange(&workerRunning, 0);
    return 1;
}

uint32_t WorkerThread(void* instance) {
    if (RegisterAgentWindowClass(instance) != 0) {
        AgentInit();
        gAgentState.windowInstance = instance;
        AgentRun();
        AgentClose();
    }
    platform::Threads().InterlockedExchange(&workerRunning, 0);
    return 0;
}
