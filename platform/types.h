// Types and constants of the platform seam. Values are those of the Windows
// API, so that platform/win32 passes them through unchanged and the twin
// keeps the same meaning.
#pragma once

#include <cstdint>

namespace platform {

using Handle = void*;           // files, mutexes, threads
using RegKey = void*;           // registry keys
using WindowHandle = void*;     // windows
using ModuleInstance = void*;   // module instance handles
using DeviceContext = void*;    // display device contexts
using StatusHandle = void*;     // service status handles

// CreateFileA's failure value, (HANDLE)-1.
inline Handle InvalidHandle() { return reinterpret_cast<Handle>(~static_cast<uintptr_t>(0)); }

using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
using ControlHandlerFunction = void (*)(uint32_t control);
using ThreadStartFunction = uint32_t (*)(void* parameter);
using WindowProc = intptr_t (*)(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The same seven 32-bit fields in the same order as the Windows SERVICE_STATUS. The checkpoint and
// the wait hint (milliseconds) matter only while a start or stop is pending.
struct ServiceStatus {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};

// One action of the service manager after a crash of the service
// (SC_ACTION): SC_ACTION_NONE or SC_ACTION_RESTART, after delayMs.
struct FailureAction {
    uint32_t type;
    uint32_t delayMs;
};

// The Win32 clock fills this with a positional initializer, and all fields have one type, so
// reordering them would swap values without a compile error.
struct SystemTime {
    uint16_t wYear;
    uint16_t wMonth;
    // 0 is Sunday.
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

struct OsVersionInfo {
    // Set by the caller before GetVersionEx, which on Win32 gives 0 for any other size: five
    // 4-byte fields and 128 characters make 148.
    uint32_t dwOSVersionInfoSize;  // 148
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char szCSDVersion[128];
};

struct DisplayDevice {
    // The size of the whole record: 4 + 32 + 128 + 4 + 128 + 128 = 424.
    uint32_t cb;  // 424
    char DeviceName[32];
    char DeviceString[128];
    uint32_t StateFlags;
    char DeviceID[128];
    char DeviceKey[128];
};

// Shorter than the Windows MSG, which also carries a time and a cursor position, so the two can't
// be cast into each other.
struct Message {
    WindowHandle window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Errors
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr long ERROR_MORE_DATA = 234;
constexpr long ERROR_NO_MORE_ITEMS = 259;
// Of another machine
constexpr long ERROR_BAD_NETPATH = 53;
constexpr long ERROR_BAD_NET_NAME = 67;
constexpr long ERROR_LOGON_FAILURE = 1326;
constexpr long ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr long ERROR_TIMEOUT = 1460;
constexpr long RPC_S_SERVER_UNAVAILABLE = 1722;
// How long a contact with another machine (RemoteApi) may wait for its answer.
constexpr uint32_t REMOTE_CONTACT_TIMEOUT_MS = 20000;

// System versions
constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

// Service manager
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
// A flag added to the process type: 0x10 | 0x100 = 0x110.
constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
// The accept values are bits to be combined (stop and shutdown give 5), while the control values
// below are plain codes. They must not be mixed: 4 accepts shutdown as a bit but means interrogate
// as a control.
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t SC_ACTION_NONE = 0;
constexpr uint32_t SC_ACTION_RESTART = 1;

constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t WAIT_OBJECT_0 = 0;  // the thread waited for has ended
constexpr uint32_t SYNCHRONIZE = 0x00100000;

// Registry
inline RegKey HkeyLocalMachine() { return reinterpret_cast<RegKey>(static_cast<uintptr_t>(0x80000002u)); }
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_OPTION_VOLATILE = 1;  // gone at the next boot (the twin's store keeps it)
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Window messages
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_CLOSE = 0x0010;
// GetMessage returns 0 for this one, which is what ends a message loop.
constexpr uint32_t WM_QUIT = 0x0012;
// wParam carries the timer's id.
constexpr uint32_t WM_TIMER = 0x0113;

// Files
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t FILE_SHARE_READ = 0x1;
// Empties a file that already exists, whereas OPEN_EXISTING fails when there is none.
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
// Also a possible low half of a real 64-bit size, so on its own it proves failure only for files
// under 4 GB.
constexpr uint32_t INVALID_FILE_SIZE = 0xFFFFFFFF;
// Counts the terminating zero, which leaves 259 characters for the path.
constexpr uint32_t MAX_PATH = 260;

// Event log
constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr const char* EVENT_SOURCE_NAME = "Vireon";

// Display devices
constexpr uint32_t DISPLAY_DEVICE_PRIMARY_DEVICE = 0x4;

}  // namespace platform
