// The platform seam: every call the agent makes to the operating system or to
// the board goes through one of these interfaces. platform/win32 implements them
// on the real Windows API, platform/posix on Linux, and sim/ supplies the board
// side (display devices, driver escape, device memory, ports) for the twin.
// The agent's code never includes an OS header.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace platform {

// Service control manager: dispatcher, control handler, status reports.
class ServiceApi {
public:
    virtual ~ServiceApi() = default;
    // Blocks until the service has stopped; 0 when the process was not started
    // by the service manager.
    virtual int StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) = 0;
    virtual StatusHandle RegisterServiceCtrlHandler(const char* serviceName, ControlHandlerFunction handler) = 0;
    virtual int SetServiceStatus(StatusHandle handle, const ServiceStatus* status) = 0;
    // The current state of an installed service (SERVICE_STOPPED,
    // SERVICE_RUNNING, ...), for the status program. 0 when the service is not
    // installed or no service manager can be asked.
    virtual int QueryServiceState(const char* serviceName, uint32_t* state) = 0;
    // Whether the system keeps failure actions for its services:
    // ChangeServiceConfig2A looked up in ADVAPI32 (Windows 2000 and later).
    virtual bool FailureActionsAvailable() = 0;
    // Sets what the manager does after a crash of the installed service
    // (ChangeServiceConfig2A, SERVICE_CONFIG_FAILURE_ACTIONS): up to three
    // actions in order, one crash each, the last repeated; the count of crashes starts
    // again after resetPeriodS seconds without one. No reboot message, no
    // command. 0 when they could not be set.
    virtual int ChangeServiceFailureActions(const char* serviceName, uint32_t resetPeriodS,
                                            const FailureAction* actions, uint32_t count) = 0;
    // Sets the installed service's display name (ChangeServiceConfigA) and,
    // where ChangeServiceConfig2A exists, its description. 0 when either
    // could not be set.
    virtual int ChangeServiceIdentity(const char* serviceName, const char* displayName,
                                      const char* description) = 0;
};

// Threads and the one atomic operation the agent uses.
class ThreadApi {
public:
    virtual ~ThreadApi() = default;
    // Default security and stack, runs at once; null on failure.
    virtual Handle CreateThread(ThreadStartFunction start, void* parameter) = 0;
    virtual uint32_t WaitForSingleObject(Handle thread, uint32_t timeoutMs) = 0;
    virtual int CloseHandle(Handle thread) = 0;
    // Sets *target to value and yields the previous value, atomically.
    virtual uint32_t InterlockedExchange(volatile uint32_t* target, uint32_t value) = 0;
};

// Named mutexes, used only as markers of a running program.
class MutexApi {
public:
    virtual ~MutexApi() = default;
    // Unowned, no security attributes. *lastError receives what GetLastError
    // would give: ERROR_ALREADY_EXISTS when the name was already taken (the
    // handle is valid then too), 0 on a fresh creation.
    virtual Handle CreateMutex(const char* name, uint32_t* lastError) = 0;
    // Null when no mutex of that name exists.
    virtual Handle OpenMutex(uint32_t desiredAccess, const char* name) = 0;
    virtual int CloseHandle(Handle mutex) = 0;
};

// One value of a SetValues call.
struct ValueWrite {
    const char* name;
    uint32_t type;
    const uint8_t* data;
    uint32_t size;
};

// The registry, reduced to what the agent uses. Results are Win32 error codes
// (ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ...).
class RegistryApi {
public:
    virtual ~RegistryApi() = default;
    // Creates the key when missing; *result is null on failure.
    virtual long CreateKey(RegKey root, const char* subKey, const char* keyClass, uint32_t options,
                           uint32_t access, RegKey* result) = 0;
    // Opens an existing key for reading and never creates one (the status
    // program's reads); *result is null and the result ERROR_FILE_NOT_FOUND
    // when it does not exist.
    virtual long OpenKey(RegKey root, const char* subKey, RegKey* result) = 0;
    // RegEnumValueA: *nameLength is the name buffer's capacity on entry and
    // the name's length (without terminator) on success; a name that does not
    // fit gives ERROR_MORE_DATA. type, data and dataLength may each be null;
    // with data null and dataLength given, the data size is reported.
    virtual long EnumValue(RegKey key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* type,
                           uint8_t* data, uint32_t* dataLength) = 0;
    // Creates or replaces the value. The change is durable before it returns.
    virtual long SetValue(RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) = 0;
    // The values of one key, in order, as SetValue would set them one by one,
    // up to the first that fails. A store that can makes them durable in one
    // save, so that a cut leaves all of them or none; the Windows registry
    // sets them one after the other.
    virtual long SetValues(RegKey key, const ValueWrite* values, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            long result = SetValue(key, values[i].name, values[i].type, values[i].data, values[i].size);
            if (result != ERROR_SUCCESS) return result;
        }
        return ERROR_SUCCESS;
    }
    virtual long CloseKey(RegKey key) = 0;
};

// Window manager: one class, one hidden window, its message loop and timers.
class WindowApi {
public:
    virtual ~WindowApi() = default;
    // Class style 0, no extra bytes, no icon, cursor, brush or menu. 0 on failure.
    virtual uint16_t RegisterClass(const char* className, WindowProc procedure, ModuleInstance instance) = 0;
    // Style 0, at 0,0, size 0x0, no parent, no menu, no creation data. The
    // procedure receives WM_CREATE on the calling thread before this returns;
    // a result of -1 refuses the window and gives null.
    virtual WindowHandle CreateWindow(const char* className, const char* title, ModuleInstance instance) = 0;
    // All windows of the calling thread, all messages. 0 on WM_QUIT, -1 on error.
    virtual int GetMessage(Message* message) = 0;
    virtual int TranslateMessage(const Message* message) = 0;
    virtual intptr_t DispatchMessage(const Message* message) = 0;
    virtual intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Periodic; setting an id that is already set replaces it and restarts
    // its period. 0 on failure.
    virtual uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs) = 0;
    virtual int KillTimer(WindowHandle window, uintptr_t id) = 0;
    virtual int PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // From another thread: returns after the window's thread has handled it.
    virtual intptr_t SendMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    virtual void PostQuitMessage(int exitCode) = 0;
    virtual WindowHandle FindWindow(const char* className, const char* title) = 0;
};

// Files in the system directory.
class FileApi {
public:
    virtual ~FileApi() = default;
    // Length of the path written (without terminator), 0 on failure.
    virtual uint32_t GetSystemDirectory(char* buffer, uint32_t size) = 0;
    // CreateFileA without security attributes or template. kInvalidHandle on failure.
    virtual Handle CreateFile(const char* path, uint32_t desiredAccess, uint32_t shareMode,
                              uint32_t creationDisposition, uint32_t flagsAndAttributes) = 0;
    // INVALID_FILE_SIZE on failure.
    virtual uint32_t GetFileSize(Handle file) = 0;
    // The time of the last write as a FILETIME of local time. 0 on failure.
    virtual int GetFileTime(Handle file, uint64_t* lastWrite) = 0;
    virtual int ReadFile(Handle file, void* buffer, uint32_t count, uint32_t* countRead) = 0;
    virtual int WriteFile(Handle file, const void* buffer, uint32_t count, uint32_t* countWritten) = 0;
    // Data on the disk before it returns.
    virtual int FlushFileBuffers(Handle file) = 0;
    // Renames from over to in one step (MoveFileExA with replace and write-through).
    virtual int MoveFileReplace(const char* from, const char* to) = 0;
    virtual int DeleteFile(const char* path) = 0;
    virtual int CloseHandle(Handle file) = 0;
};

// One clock for everything: local wall-clock time, its FILETIME conversion,
// Sleep and the performance counter.
class ClockApi {
public:
    virtual ~ClockApi() = default;
    virtual void GetLocalTime(SystemTime* time) = 0;
    // 0 when a field is out of range (month, day of that month, hour, minute,
    // second, milliseconds); the day of the week is ignored.
    virtual int SystemTimeToFileTime(const SystemTime* time, uint64_t* fileTime) = 0;
    // 0 for values of 0x8000000000000000 and above.
    virtual int FileTimeToSystemTime(uint64_t fileTime, SystemTime* time) = 0;
    virtual void Sleep(uint32_t ms) = 0;
    virtual int QueryPerformanceFrequency(uint64_t* frequency) = 0;
    virtual int QueryPerformanceCounter(uint64_t* counter) = 0;
};

// Facts about the running system.
class SystemApi {
public:
    virtual ~SystemApi() = default;
    // GetVersionExA on a record whose size field is 148.
    virtual int GetVersionEx(OsVersionInfo* info) = 0;
    // Whether the log starts switched on. The service keeps it off; the twin
    // switches it on for diagnosis.
    virtual uint32_t InitialLogSwitch() = 0;
};

// Display devices, device contexts and the display escape.
class DisplayApi {
public:
    virtual ~DisplayApi() = default;
    // EnumDisplayDevicesA looked up in USER32 (GetModuleHandleA + GetProcAddress).
    virtual bool EnumDisplayDevicesAvailable() = 0;
    // No parent device, flags 0. 0 when there is no device at that index.
    virtual int EnumDisplayDevices(uint32_t index, DisplayDevice* device) = 0;
    // CreateDCA(driver, device, no output, no init data); null on failure.
    virtual DeviceContext CreateDC(const char* driver, const char* device) = 0;
    virtual int ExtEscape(DeviceContext dc, int escape, int inputSize, const void* input, int outputSize,
                          void* output) = 0;
    virtual int DeleteDC(DeviceContext dc) = 0;
};

// One-byte access to the board's memory windows, at the 32-bit addresses the
// driver hands out. Each call is exactly one access, in program order.
class DeviceMemoryApi {
public:
    virtual ~DeviceMemoryApi() = default;
    virtual uint8_t ReadByte(uint32_t address) = 0;
    virtual void WriteByte(uint32_t address, uint8_t value) = 0;
    // The 32-bit address under which the driver can reach one of the agent's
    // buffers (the 9x packets carry such addresses). 0 when it has none.
    virtual uint32_t BufferAddress(const void* buffer, uint32_t length) = 0;
};

// The processor's port instructions of the Windows 9x path.
class PortApi {
public:
    virtual ~PortApi() = default;
    virtual void DisableInterrupts() = 0;
    virtual void EnableInterrupts() = 0;
    virtual void OutDword(uint16_t port, uint32_t value) = 0;
    virtual uint32_t InDword(uint16_t port) = 0;
    virtual void OutByte(uint16_t port, uint8_t value) = 0;
    virtual uint8_t InByte(uint16_t port) = 0;
};

// The system's event log, where fleet tools collect what a service reports.
class EventLogApi {
public:
    virtual ~EventLogApi() = default;
    // One event of the source "Vireon": type EVENTLOG_INFORMATION_TYPE,
    // EVENTLOG_WARNING_TYPE or EVENTLOG_ERROR_TYPE, its id, one line of text.
    // 0 when it could not be reported.
    virtual int ReportEvent(uint16_t type, uint32_t eventId, const char* text) = 0;
};

// Another machine of the network, reached as its administrators reach it.
// machine is its name behind two backslashes. Each call answers within a
// bounded time: one that gets no answer gives ERROR_TIMEOUT. Results are
// Win32 error codes.
class RemoteApi {
public:
    virtual ~RemoteApi() = default;
    // The machine's HKEY_LOCAL_MACHINE (RegConnectRegistryA), to open keys
    // under as under the local root and to close with RegistryApi::CloseKey.
    // *result is null on failure.
    virtual long ConnectRegistry(const char* machine, RegKey* result) = 0;
    // The state of a service on the machine (OpenSCManagerA(machine));
    // ERROR_SERVICE_DOES_NOT_EXIST when it is not installed there.
    virtual long QueryServiceState(const char* machine, const char* serviceName, uint32_t* state) = 0;
    // Whether a folder can be reached (GetFileAttributesA): ERROR_SUCCESS
    // when it is there and is a folder.
    virtual long ProbeFolder(const char* path) = 0;
};

// The facilities in force for the process, set once at start (tests put
// their own in place).
struct Platform {
    ServiceApi* service = nullptr;
    ThreadApi* threads = nullptr;
    MutexApi* mutexes = nullptr;
    RegistryApi* registry = nullptr;
    WindowApi* windows = nullptr;
    FileApi* files = nullptr;
    ClockApi* clock = nullptr;
    SystemApi* system = nullptr;
    DisplayApi* display = nullptr;
    DeviceMemoryApi* deviceMemory = nullptr;
    PortApi* ports = nullptr;
    EventLogApi* eventLog = nullptr;
    RemoteApi* remote = nullptr;  // the status program's, on Windows
};

void InstallPlatform(const Platform& facilities);
const Platform& CurrentPlatform();

inline ServiceApi& Service() { return *CurrentPlatform().service; }
inline ThreadApi& Threads() { return *CurrentPlatform().threads; }
inline MutexApi& Mutexes() { return *CurrentPlatform().mutexes; }
inline RegistryApi& Registry() { return *CurrentPlatform().registry; }
inline WindowApi& Windows() { return *CurrentPlatform().windows; }
inline FileApi& Files() { return *CurrentPlatform().files; }
inline ClockApi& Clock() { return *CurrentPlatform().clock; }
inline SystemApi& System() { return *CurrentPlatform().system; }
inline DisplayApi& Display() { return *CurrentPlatform().display; }
inline DeviceMemoryApi& DeviceMemory() { return *CurrentPlatform().deviceMemory; }
inline PortApi& Ports() { return *CurrentPlatform().ports; }
inline EventLogApi& EventLog() { return *CurrentPlatform().eventLog; }
inline RemoteApi& Remote() { return *CurrentPlatform().remote; }

}  // namespace platform
