// Service control manager, threads and named mutexes. The manager and
// CreateThread call back with the WINAPI convention; the trampolines here
// forward to the agent's plain functions.
#include "platform/win32/windows_seam.h"

#include <memory>

#include "platform/win32/win32_parts.h"

namespace win32 {
namespace {

// Windows passes no context to these callbacks, so the agent's functions are kept in globals. That
// allows for one service per process.
platform::ServiceMainFunction agentServiceMain = nullptr;
platform::ControlHandlerFunction agentControlHandler = nullptr;

// Runs on a thread that the dispatcher starts for the service, not on the one that called
// StartServiceCtrlDispatcher.
VOID WINAPI ServiceMainTrampoline(DWORD argc, LPSTR* argv) {
    agentServiceMain(static_cast<uint32_t>(argc), argv);
}

// Called on the dispatcher's thread, so a slow handler holds up the controls that follow.
VOID WINAPI ControlHandlerTrampoline(DWORD control) { agentControlHandler(static_cast<uint32_t>(control)); }

// ChangeServiceConfig2A first came with Windows 2000: looked up, so that the
// program still loads on NT 4.
using ChangeServiceConfig2Function = BOOL(WINAPI*)(SC_HANDLE service, DWORD infoLevel, LPVOID info);

// ADVAPI32 is already loaded, as this file calls other functions of it directly; the handle is
// therefore only looked up and needs no release.
ChangeServiceConfig2Function FindChangeServiceConfig2() {
    HMODULE advapi = ::GetModuleHandleA("ADVAPI32");
    if (advapi == nullptr) return nullptr;
    return reinterpret_cast<ChangeServiceConfig2Function>(
        reinterpret_cast<void*>(::GetProcAddress(advapi, "ChangeServiceConfig2A")));
}

class Service final : public platform::ServiceApi {
public:
    // Blocks until the service has stopped, and returns 0 at once if the process was not started
    // by the service control manager. The table ends with the null entry.
    int StartServiceCtrlDispatcher(const char* serviceName, platform::ServiceMainFunction serviceMain) override {
        // Must be set before the dispatcher is called, because the trampoline may run before that
        // call returns.
        agentServiceMain = serviceMain;
        SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(serviceName), ServiceMainTrampoline}, {nullptr, nullptr}};
        return ::StartServiceCtrlDispatcherA(table) ? 1 : 0;
    }

    platform::StatusHandle RegisterServiceCtrlHandler(const char* serviceName,
                                                      platform::ControlHandlerFunction handler) override {
        // Set before registering, since a control can arrive as soon as Windows knows the
        // trampoline.
        agentControlHandler = handler;
        return reinterpret_cast<platform::StatusHandle>(
            ::RegisterServiceCtrlHandlerA(serviceName, ControlHandlerTrampoline));
    }

    // Copied field by field, so the seam's record need not share the layout of SERVICE_STATUS.
    int SetServiceStatus(platform::StatusHandle handle, const platform::ServiceStatus* status) override {
        SERVICE_STATUS record{};
        record.dwServiceType = status->dwServiceType;
        record.dwCurrentState = status->dwCurrentState;
        record.dwControlsAccepted = status->dwControlsAccepted;
        record.dwWin32ExitCode = status->dwWin32ExitCode;
        record.dwServiceSpecificExitCode = status->dwServiceSpecificExitCode;
        record.dwCheckPoint = status->dwCheckPoint;
        record.dwWaitHint = status->dwWaitHint;
        return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record) ? 1 : 0;
    }

    // Asks only for the rights to connect and to query. *state is written on success alone; a
    // service that is not installed gives 0, the same as any other failure.
    int QueryServiceState(const char* serviceName, uint32_t* state) override {
        SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) return 0;
        SC_HANDLE found = ::OpenServiceA(manager, serviceName, SERVICE_QUERY_STATUS);
        SERVICE_STATUS record{};
        // The query is skipped if the service could not be opened; either way both handles are
        // closed before the result is looked at.
        BOOL ok = found != nullptr && ::QueryServiceStatus(found, &record);
        if (found != nullptr) ::CloseServiceHandle(found);
        ::CloseServiceHandle(manager);
        if (!ok) return 0;
        *state = record.dwCurrentState;
        return 1;
    }

    bool FailureActionsAvailable() override { return FindChangeServiceConfig2() != nullptr; }

    int ChangeServiceIdentity(const char* serviceName, const char* displayName, const char* description) override {
        SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) return 0;
        SC_HANDLE found = ::OpenServiceA(manager, serviceName, SERVICE_CHANGE_CONFIG);
        BOOL ok = found != nullptr &&
                  ::ChangeServiceConfigA(found, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, displayName);
        ChangeServiceConfig2Function change = FindChangeServiceConfig2();
        if (ok && change != nullptr) {
            SERVICE_DESCRIPTIONA text{};
            text.lpDescription = const_cast<char*>(description);
            ok = change(found, SERVICE_CONFIG_DESCRIPTION, &text);
        }
        if (found != nullptr) ::CloseServiceHandle(found);
        ::CloseServiceHandle(manager);
        return ok ? 1 : 0;
    }

    // The reset period is in seconds but the delays are in milliseconds. Returns 0 without
    // touching the service if the function is missing or more than three actions are given.
    int ChangeServiceFailureActions(const char* serviceName, uint32_t resetPeriodS,
                                    const platform::FailureAction* actions, uint32_t count) override {
        constexpr uint32_t MAX_ACTIONS = 3;
        ChangeServiceConfig2Function change = FindChangeServiceConfig2();
        if (change == nullptr || count > MAX_ACTIONS) return 0;
        SC_ACTION records[MAX_ACTIONS] = {};
        for (uint32_t i = 0; i < count; ++i) {
            records[i].Type = static_cast<SC_ACTION_TYPE>(actions[i].type);
            records[i].Delay = actions[i].delayMs;
        }
        // The reboot message and command stay null, which leaves those settings of the service as
        // they are.
        SERVICE_FAILURE_ACTIONSA failureActions{};
        failureActions.dwResetPeriod = resetPeriodS;
        // A count of 0 with a non-null array, as here, tells Windows to remove the configured
        // actions.
        failureActions.cActions = count;
        failureActions.lpsaActions = records;
        SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) return 0;
        // A restart action needs the right to start the service as well.
        SC_HANDLE found = ::OpenServiceA(manager, serviceName, SERVICE_CHANGE_CONFIG | SERVICE_START);
        BOOL ok = found != nullptr && change(found, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions);
        if (found != nullptr) ::CloseServiceHandle(found);
        ::CloseServiceHandle(manager);
        return ok ? 1 : 0;
    }
};

// What a new thread is to run; owned by the thread once it starts.
struct ThreadStart {
    platform::ThreadStartFunction start;
    void* parameter;
};

DWORD WINAPI ThreadTrampoline(LPVOID record) {
    // Takes ownership first, so the record is freed when the start function returns. Its result
    // becomes the thread's exit code.
    std::unique_ptr<ThreadStart> what(static_cast<ThreadStart*>(record));
    return what->start(what->parameter);
}

class Threads final : public platform::ThreadApi {
public:
    platform::Handle CreateThread(platform::ThreadStartFunction start, void* parameter) override {
        auto what = std::make_unique<ThreadStart>(ThreadStart{start, parameter});
        HANDLE thread = ::CreateThread(nullptr, 0, ThreadTrampoline, what.get(), 0, nullptr);
        // Ownership passes over only if the thread exists; otherwise the record is freed here. The
        // thread may already have deleted it by now, so release() may drop the pointer but nothing
        // here may read through it.
        if (thread != nullptr) what.release();
        return thread;
    }

    uint32_t WaitForSingleObject(platform::Handle thread, uint32_t timeoutMs) override {
        return ::WaitForSingleObject(thread, timeoutMs);
    }

    int CloseHandle(platform::Handle thread) override { return ::CloseHandle(thread) ? 1 : 0; }

    // Stores value and returns what was there before, as one atomic step.
    uint32_t InterlockedExchange(volatile uint32_t* target, uint32_t value) override {
        static_assert(sizeof(LONG) == sizeof(uint32_t));
        return static_cast<uint32_t>(
            ::_InterlockedExchange(reinterpret_cast<volatile LONG*>(target), static_cast<LONG>(value)));
    }
};

class Mutexes final : public platform::MutexApi {
public:
    // The mutex is created without being owned. If the name exists already, the call still gives a
    // valid handle, and only *lastError, then ERROR_ALREADY_EXISTS, shows it.
    platform::Handle CreateMutex(const char* name, uint32_t* lastError) override {
        HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name);
        // Read at once: the next call would overwrite it.
        DWORD error = ::GetLastError();
        if (lastError != nullptr) *lastError = error;
        return mutex;
    }

    // Never creates the mutex: null means that it could not be opened, for instance because no
    // process holds one of that name.
    platform::Handle OpenMutex(uint32_t desiredAccess, const char* name) override {
        return ::OpenMutexA(desiredAccess, FALSE, name);
    }

    int CloseHandle(platform::Handle mutex) override { return ::CloseHandle(mutex) ? 1 : 0; }
};

}  // namespace

platform::ServiceApi& ServiceManager() {
    static Service service;
    return service;
}

platform::ThreadApi& ThreadFacility() {
    static Threads threads;
    return threads;
}

platform::MutexApi& MutexFacility() {
    static Mutexes mutexes;
    return mutexes;
}

}  // namespace win32
