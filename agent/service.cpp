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

void SetState(uint32_t state) {
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = 0;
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
    serviceStatus.dwControlsAccepted = platform::SERVICE_ACCEPT_STOP;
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
    SetState(StartWorker(moduleInstance) == 1 ? platform::SERVICE_RUNNING : platform::SERVICE_STOPPED);
    platform::Service().SetServiceStatus(statusHandle, &serviceStatus);
}

void ServiceCtrlHandler(uint32_t control) {
    if (control == platform::SERVICE_CONTROL_STOP) {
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
