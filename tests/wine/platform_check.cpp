// platform-check.exe: runs the Windows facilities of platform/win32 under Wine
// and checks the promises the seam makes to the agent, one group at a time.
// Prints one line per failed check and a closing "N passed, M failed" line;
// the exit status is 1 when any check failed.
//
//   platform-check.exe mutex NAME      prints whether a mutex of that name exists
//   platform-check.exe controls NAME   prints the controls a running service
//                                      takes (dwControlsAccepted, in hex)
//   platform-check.exe forge COUNT     posts to the agent's hidden window, as
//                                      any program on its desktop can: COUNT
//                                      ticks of each of its timers, then one
//                                      WM_CLOSE, then the programming tool's
//                                      start notification; prints what it posted
//   platform-check.exe messages PROGRAM  prints each message of PROGRAM's
//                                      message table: its id, a tab and its
//                                      text with "<details>" as %1, each line
//                                      break as " | "
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/windows_seam.h"

#include "agent/refresh_engine.h"
#include "agent/startup.h"

#include "platform/win32/win32_parts.h"
#include "platform/win32/win32_platform.h"

namespace {

// Drives the Windows implementation through the platform accessors that main installs first, then
// either answers a single command or runs the check groups in a fixed order. CHECK adds to the two
// shared counters here and never stops a group, so a group tests a handle again before relying on
// it where a null would do harm. The counters have no lock: thread functions leave what they saw
// in file-level variables, and the main thread checks those afterwards. The window group works the
// same way, with its window procedure, timer and closing thread meeting in such variables.
int passed = 0;
int failed = 0;

// A failure is only counted and printed; the caller goes on with its next line, so one broken
// promise does not hide the others.
void Check(bool condition, const char* what, int line) {
    if (condition) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL line %d: %s\n", line, what);
    }
}

// A macro, so that the printed text and line number are those of the check itself. Many conditions
// are the very calls that do the work, so CHECK must always evaluate its argument.
#define CHECK(condition) Check((condition), #condition, __LINE__)

using platform::Handle;

// Values are read back by index, which relies on the key holding just First at 0 and SecondValue
// at 1. The key is not deleted at the end; a later run sets the same two names again, so the
// indexes still hold.
void CheckRegistry() {
    auto& registry = platform::Registry();
    platform::RegKey key = nullptr;
    CHECK(registry.CreateKey(platform::HkeyLocalMachine(), "Software\\VireonPlatformCheck", "HALVA_VR_REG_KEY_CLASS",
                             platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS, &key) == 0);
    CHECK(key != nullptr);
    const uint32_t number = 0x12345678;
    CHECK(registry.SetValue(key, "First", platform::REG_DWORD, reinterpret_cast<const uint8_t*>(&number), 4) == 0);
    const char text[] = "03:00:00";
    CHECK(registry.SetValue(key, "SecondValue", platform::REG_SZ, reinterpret_cast<const uint8_t*>(text),
                            sizeof(text)) == 0);

    char name[32];
    // The length goes in as the buffer's room, terminator included, and comes out as the
    // characters of the name without it: 32 in, 5 out for "First". It has to be set again before
    // each call.
    uint32_t nameLength = sizeof(name);
    uint32_t type = 0;
    uint8_t data[16] = {};
    uint32_t dataLength = sizeof(data);
    CHECK(registry.EnumValue(key, 0, name, &nameLength, &type, data, &dataLength) == platform::ERROR_SUCCESS);
    CHECK(std::string(name) == "First");
    CHECK(nameLength == 5);
    CHECK(type == platform::REG_DWORD);
    CHECK(dataLength == 4);
    uint32_t readBack = 0;
    std::memcpy(&readBack, data, 4);
    CHECK(readBack == number);

    // Data size asked without a data buffer.
    nameLength = sizeof(name);
    // With no buffer to fill, the length comes back as the size of the stored data: 9 for
    // "03:00:00", its eight characters and the zero.
    dataLength = 0;
    CHECK(registry.EnumValue(key, 1, name, &nameLength, &type, nullptr, &dataLength) == platform::ERROR_SUCCESS);
    CHECK(std::string(name) == "SecondValue");
    CHECK(nameLength == 11);
    CHECK(type == platform::REG_SZ);
    CHECK(dataLength == sizeof(text));

    // A name that does not fit with its terminator.
    char shortName[11];
    // "SecondValue" has 11 characters and needs 12 bytes with its zero, so a buffer of 11 is one
    // short.
    nameLength = sizeof(shortName);
    CHECK(registry.EnumValue(key, 1, shortName, &nameLength, nullptr, nullptr, nullptr) == platform::ERROR_MORE_DATA);

    nameLength = sizeof(name);
    // Two values are stored, so index 2 is the first past the end.
    CHECK(registry.EnumValue(key, 2, name, &nameLength, nullptr, nullptr, nullptr) == platform::ERROR_NO_MORE_ITEMS);

    // Replacing a value keeps one value of that name.
    const uint32_t other = 7;
    CHECK(registry.SetValue(key, "First", platform::REG_DWORD, reinterpret_cast<const uint8_t*>(&other), 4) == 0);
    nameLength = sizeof(name);
    dataLength = sizeof(data);
    CHECK(registry.EnumValue(key, 0, name, &nameLength, &type, data, &dataLength) == platform::ERROR_SUCCESS);
    std::memcpy(&readBack, data, 4);
    CHECK(readBack == 7);
    nameLength = sizeof(name);
    // Index 2 still lies past the end; a second value named First would have turned up here.
    CHECK(registry.EnumValue(key, 2, name, &nameLength, nullptr, nullptr, nullptr) == platform::ERROR_NO_MORE_ITEMS);
    CHECK(registry.CloseKey(key) == 0);

    // Opening for reading finds the key and its values, and never creates one.
    platform::RegKey opened = nullptr;
    CHECK(registry.OpenKey(platform::HkeyLocalMachine(), "Software\\VireonPlatformCheck", &opened) == 0);
    CHECK(opened != nullptr);
    nameLength = sizeof(name);
    CHECK(registry.EnumValue(opened, 0, name, &nameLength, nullptr, nullptr, nullptr) == platform::ERROR_SUCCESS);
    CHECK(std::string(name) == "First");
    CHECK(registry.CloseKey(opened) == 0);
    // Starts from a value that is not null, so that the null found afterwards must have been
    // written by the failed call.
    platform::RegKey absent = reinterpret_cast<platform::RegKey>(1);
    CHECK(registry.OpenKey(platform::HkeyLocalMachine(), "Software\\VireonPlatformCheck\\Absent", &absent) ==
          platform::ERROR_FILE_NOT_FOUND);
    CHECK(absent == nullptr);
    // Asked a second time because a first call that created the key would make this one succeed.
    CHECK(registry.OpenKey(platform::HkeyLocalMachine(), "Software\\VireonPlatformCheck\\Absent", &absent) ==
          platform::ERROR_FILE_NOT_FOUND);

    // A key handle that was closed: the open fails and gives a null key.
    platform::RegKey missing = reinterpret_cast<platform::RegKey>(1);
    // key was closed above, and so was opened, which might have been given the same handle value.
    // No key may be opened and left open before this line, or the old handle could name a live
    // key.
    CHECK(registry.CreateKey(key, "Below", "", 0, platform::KEY_ALL_ACCESS, &missing) != 0);
    CHECK(missing == nullptr);
}

// The string is cut to the length the call returns, so a call that fails with 0 gives an empty
// path.
std::string SystemDirectory() {
    char buffer[platform::MAX_PATH];
    uint32_t length = platform::Files().GetSystemDirectory(buffer, sizeof(buffer));
    return std::string(buffer, length);
}

// CREATE_ALWAYS empties a file that is already there, and the 0 for sharing keeps others out until
// the handle is closed.
Handle CreateForWriting(const std::string& path) {
    return platform::Files().CreateFile(path.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                        platform::CREATE_ALWAYS,
                                        platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_SEQUENTIAL_SCAN);
}

// Shares nothing either, so the open fails while another handle to the file is held, not only when
// the file is missing.
Handle OpenForReading(const std::string& path) {
    return platform::Files().CreateFile(path.c_str(), platform::GENERIC_READ, 0, platform::OPEN_EXISTING,
                                        platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_SEQUENTIAL_SCAN);
}

// Failures come back as marker texts, so a caller can compare the result with the contents it
// expects in a single check. "<missing>" stands for a failed open of whatever cause.
std::string ReadWhole(const std::string& path) {
    auto& files = platform::Files();
    Handle file = OpenForReading(path);
    if (file == platform::InvalidHandle()) return "<missing>";
    uint32_t size = files.GetFileSize(file);
    std::string contents(size, '\0');
    uint32_t done = 0;
    int ok = files.ReadFile(file, contents.data(), size, &done);
    files.CloseHandle(file);
    // A read that succeeds but brings fewer bytes than the file's size counts as a failure too.
    return ok && done == size ? contents : "<unreadable>";
}

void CheckFiles() {
    auto& files = platform::Files();
    std::string directory = SystemDirectory();
    CHECK(directory.size() > 3);
    CHECK(directory.find("system32") != std::string::npos || directory.find("SYSTEM32") != std::string::npos);
    char tooSmall[4];
    // The seam answers 0 for a buffer that is too small, where the Windows call itself returns the
    // size it needs. SystemDirectory depends on that, as it takes the result for a length within
    // its buffer.
    CHECK(files.GetSystemDirectory(tooSmall, sizeof(tooSmall)) == 0);

    std::string target = directory + "\\VireonCheck.bin";
    std::string temporary = directory + "\\VireonCheck.tmp";
    // Clears what a broken-off run may have left. The result goes unchecked because usually there
    // is nothing to delete.
    files.DeleteFile(target.c_str());
    CHECK(OpenForReading(target) == platform::InvalidHandle());

    Handle file = CreateForWriting(target);
    CHECK(file != platform::InvalidHandle());
    uint32_t written = 0;
    CHECK(files.WriteFile(file, "old", 3, &written) == 1);
    CHECK(written == 3);
    CHECK(files.CloseHandle(file) == 1);

    // The way to replace a file whole: write a second file beside it, flush it, close it, then
    // move it over the first. The handle shares nothing, so it must be closed before the move.
    file = CreateForWriting(temporary);
    CHECK(file != platform::InvalidHandle());
    CHECK(files.WriteFile(file, "newer", 5, &written) == 1);
    CHECK(files.FlushFileBuffers(file) == 1);
    CHECK(files.CloseHandle(file) == 1);
    CHECK(files.MoveFileReplace(temporary.c_str(), target.c_str()) == 1);
    // The texts differ in length, "old" and "newer", so leftovers of the old contents would show.
    CHECK(ReadWhole(target) == "newer");
    CHECK(ReadWhole(temporary) == "<missing>");

    // A file held open without sharing refuses a second open.
    file = OpenForReading(target);
    CHECK(file != platform::InvalidHandle());
    CHECK(files.GetFileSize(file) == 5);
    // The file's time is local, as the clock's: written a moment ago.
    uint64_t writtenAt = 0;
    CHECK(files.GetFileTime(file, &writtenAt) == 1);
    platform::SystemTime now = {};
    platform::Clock().GetLocalTime(&now);
    uint64_t nowFileTime = 0;
    platform::Clock().SystemTimeToFileTime(&now, &nowFileTime);
    // File times count units of 100 ns: the write may lie up to 2 seconds ahead of the clock
    // (20000000) or 60 seconds behind it (600000000). A time given in UTC would miss this window
    // wherever local time is hours away from it.
    CHECK(writtenAt <= nowFileTime + 20000000ull && writtenAt + 600000000ull >= nowFileTime);
    // file is still open here; this is the second open that has to fail.
    CHECK(OpenForReading(target) == platform::InvalidHandle());
    files.CloseHandle(file);

    CHECK(files.DeleteFile(target.c_str()) == 1);
    CHECK(files.DeleteFile(target.c_str()) == 0);
}

// The service manager answers for an installed service only; the event log
// takes a report (under WINEDEBUG=+eventlog Wine traces its text).
void CheckServiceAndEventLog() {
    // A value that is no service state, so the check after the failed query can tell that it was
    // left alone.
    uint32_t state = 0xFFFF;
    CHECK(platform::Service().QueryServiceState("VireonNoSuchService", &state) == 0);
    CHECK(state == 0xFFFF);
    CHECK(platform::Service().QueryServiceState("eventlog", &state) == 1);
    CHECK(state >= platform::SERVICE_STOPPED && state <= 7);
    CHECK(platform::EventLog().ReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 1, "Vireon platform check.") == 1);

    // Wine exports ChangeServiceConfig2A at every version setting.
    CHECK(platform::Service().FailureActionsAvailable());
    const platform::FailureAction actions[4] = {};
    CHECK(platform::Service().ChangeServiceFailureActions("VireonNoSuchService", 86400, actions, 3) == 0);
    // The service exists this time and the count is 4, which still lies within the array of four.
    CHECK(platform::Service().ChangeServiceFailureActions("eventlog", 86400, actions, 4) == 0);
}

// The message table as the event viewer reads it: the program loaded as
// data, each id formatted with its insertion string.
int PrintMessages(const char* program) {
    HMODULE module = LoadLibraryExA(program, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        std::printf("cannot load %s as data (error %lu)\n", program, GetLastError());
        return 1;
    }
    // A writable array, since the insertion list holds plain char pointers. It has one entry, so a
    // message that used %2 would need a second one here.
    char details[] = "<details>";
    char* insertions[] = {details};
    int found = 0;
    // The ids are found by trying: each number from 1 to 999 is formatted, and one without a
    // message gives length 0 and is passed over. A message with an id of 1000 or more would not be
    // printed.
    for (DWORD id = 1; id < 1000; ++id) {
        char text[1024];
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
                                      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof(text),
                                      reinterpret_cast<va_list*>(insertions));
        if (length == 0) continue;
        std::string line(text, length);
        // The search goes on from the replaced place, and " | " contains no line break, so the
        // loop ends. A break at the end is replaced as well: "a\r\nb\r\n" prints as "a | b | ".
        for (size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at)) {
            line.replace(at, 2, " | ");
        }
        std::printf("%lu\t%s\n", id, line.c_str());
        ++found;
    }
    FreeLibrary(module);
    return found > 0 ? 0 : 1;
}

// The controls a running service takes, as the manager reports them.
int PrintAcceptedControls(const char* serviceName) {
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    // Asks for no more than the right to query status, and for nothing at all when the manager
    // could not be opened.
    SC_HANDLE service = manager != nullptr ? ::OpenServiceA(manager, serviceName, SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    BOOL queried = service != nullptr && ::QueryServiceStatus(service, &status);
    // status is already filled in, so both handles can go before the result is looked at,
    // whichever step failed.
    if (service != nullptr) ::CloseServiceHandle(service);
    if (manager != nullptr) ::CloseServiceHandle(manager);
    if (!queried) {
        std::printf("unknown\n");
        return 1;
    }
    std::printf("0x%lx\n", status.dwControlsAccepted);
    return 0;
}

// A named mutex lives as long as some handle to it is open. The group opens three, closes them,
// and finds the name gone at the end; one handle left open would make that last check fail.
void CheckMutexes() {
    auto& mutexes = platform::Mutexes();
    const char* name = "VIREON_CHECK_MUTEX";
    CHECK(mutexes.OpenMutex(platform::SYNCHRONIZE, name) == nullptr);
    // 99 is neither of the answers expected below, so the 0 after the first creation must have
    // been written by the call.
    uint32_t error = 99;
    Handle first = mutexes.CreateMutex(name, &error);
    CHECK(first != nullptr);
    CHECK(error == 0);
    Handle second = mutexes.CreateMutex(name, &error);
    CHECK(second != nullptr);
    CHECK(error == platform::ERROR_ALREADY_EXISTS);
    Handle opened = mutexes.OpenMutex(platform::SYNCHRONIZE, name);
    CHECK(opened != nullptr);
    CHECK(mutexes.CloseHandle(opened) == 1);
    CHECK(mutexes.CloseHandle(second) == 1);
    CHECK(mutexes.CloseHandle(first) == 1);
    CHECK(mutexes.OpenMutex(platform::SYNCHRONIZE, name) == nullptr);
}

void CheckClock() {
    auto& clock = platform::Clock();
    // The third field is the day of the week. It goes in as 0 though the date is a Monday, since
    // the conversion works from the date alone; the way back has to fill in 1.
    platform::SystemTime time{2003, 3, 0, 10, 14, 22, 5, 300};
    uint64_t fileTime = 0;
    CHECK(clock.SystemTimeToFileTime(&time, &fileTime) == 1);
    // 2003-03-10 is day 146,895 after 1601-01-01.
    const uint64_t expected = (146895ull * 86400 + 14 * 3600 + 22 * 60 + 5) * 10000000 + 300 * 10000;
    CHECK(fileTime == expected);
    platform::SystemTime back{};
    CHECK(clock.FileTimeToSystemTime(fileTime, &back) == 1);
    CHECK(back.wYear == 2003 && back.wMonth == 3 && back.wDay == 10 && back.wHour == 14 && back.wMinute == 22 &&
          back.wSecond == 5 && back.wMilliseconds == 300);
    CHECK(back.wDayOfWeek == 1);  // a Monday

    // Each row is wrong in one field only: 29 February outside a leap year, 31 April, month 13,
    // day 0, hour 24, minute 60, second 60, millisecond 1000.
    const platform::SystemTime outOfRange[] = {
        {2003, 2, 0, 29, 0, 0, 0, 0}, {2003, 4, 0, 31, 0, 0, 0, 0}, {2003, 13, 0, 1, 0, 0, 0, 0},
        {2003, 1, 0, 0, 0, 0, 0, 0},  {2003, 1, 0, 1, 24, 0, 0, 0}, {2003, 1, 0, 1, 0, 60, 0, 0},
        {2003, 1, 0, 1, 0, 0, 60, 0}, {2003, 1, 0, 1, 0, 0, 0, 1000},
    };
    uint64_t untouched = 42;
    for (const platform::SystemTime& bad : outOfRange) CHECK(clock.SystemTimeToFileTime(&bad, &untouched) == 0);
    // Checked before the leap day below, whose conversion succeeds and overwrites the variable.
    CHECK(untouched == 42);
    platform::SystemTime leapDay{2004, 2, 0, 29, 0, 0, 0, 0};
    CHECK(clock.SystemTimeToFileTime(&leapDay, &untouched) == 1);
    // Windows takes file times below 2 to the 63rd; this is the first value past them.
    CHECK(clock.FileTimeToSystemTime(0x8000000000000000ull, &back) == 0);

    platform::SystemTime now{};
    clock.GetLocalTime(&now);
    CHECK(now.wYear >= 2020 && now.wMonth >= 1 && now.wMonth <= 12);

    uint64_t frequency = 0;
    CHECK(clock.QueryPerformanceFrequency(&frequency) == 1);
    CHECK(frequency > 0);
    uint64_t before = 0;
    uint64_t after = 0;
    clock.QueryPerformanceCounter(&before);
    clock.Sleep(20);
    clock.QueryPerformanceCounter(&after);
    // frequency / 100 is 10 ms of counts, half the time slept, which leaves room for a sleep that
    // ends early.
    CHECK(after - before >= frequency / 100);
    uint64_t micros = win32::PerformanceCounterMicroseconds();
    clock.Sleep(5);
    // 4000 of the 5000 microseconds slept, with the same kind of allowance.
    CHECK(win32::PerformanceCounterMicroseconds() >= micros + 4000);
}

void CheckSystem() {
    platform::OsVersionInfo info{};
    // The caller states the structure's size before the call, as Windows tells the forms of this
    // structure apart by it.
    info.dwOSVersionInfoSize = 148;
    CHECK(platform::System().GetVersionEx(&info) == 1);
    CHECK(info.dwPlatformId == platform::VER_PLATFORM_WIN32_NT);
    CHECK(info.dwMajorVersion >= 5);
    CHECK(platform::System().InitialLogSwitch() == 0);
}

// The value passes through two exchanges: the thread puts in 9 and sees 5, then the main thread
// puts in 0 and gets the 9 back.
volatile uint32_t exchangeTarget = 5;
uint32_t threadSaw = 0;

uint32_t ExchangeThread(void* parameter) {
    threadSaw = platform::Threads().InterlockedExchange(&exchangeTarget, *static_cast<uint32_t*>(parameter));
    return 0;
}

void CheckThreads() {
    auto& threads = platform::Threads();
    uint32_t value = 9;
    Handle thread = threads.CreateThread(ExchangeThread, &value);
    CHECK(thread != nullptr);
    // value lives on this function's stack and the thread reads it through a pointer, so the wait
    // without limit must come before the function can return. It also makes threadSaw ready to
    // read.
    CHECK(threads.WaitForSingleObject(thread, platform::INFINITE) == 0);
    CHECK(threads.CloseHandle(thread) == 1);
    CHECK(threadSaw == 5);
    CHECK(threads.InterlockedExchange(&exchangeTarget, 0) == 9);
    CHECK(exchangeTarget == 0);
}

// The remote group: a call that outlasts its time is given up while it
// still runs, one that ends in time gives its result; this machine's own
// name reaches its registry and service manager (as Wine allows), a name not
// on the network and a file taken for a folder are refused.
volatile uint32_t slowCallEnded = 0;

// Still running when CallWithin has given up on it, so it touches static data only; a pointer to
// the caller's stack could be stale by then.
long SlowCall(void*) {
    ::Sleep(3000);
    slowCallEnded = 1;
    return platform::ERROR_SUCCESS;
}

// May read the caller's variable, because its call is waited for without limit.
long QuickCall(void* context) { return *static_cast<long*>(context); }

void CheckRemote() {
    CHECK(win32::CallWithin(SlowCall, nullptr, 200) == platform::ERROR_TIMEOUT);
    // The call sleeps 3000 ms and was given 200. Had CallWithin waited for its end after all, this
    // would already be 1.
    CHECK(slowCallEnded == 0);
    long answer = 42;
    CHECK(win32::CallWithin(QuickCall, &answer, platform::INFINITE) == 42);

    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof(name);
    CHECK(::GetComputerNameA(name, &length) != 0);
    // Gives the name its network form, two backslashes in front.
    std::string machine = std::string("\\\\") + name;
    auto& remote = platform::Remote();
    platform::RegKey root = nullptr;
    CHECK(remote.ConnectRegistry(machine.c_str(), &root) == platform::ERROR_SUCCESS);
    CHECK(root != nullptr);
    platform::RegKey key = nullptr;
    // CHECK does not stop the group, so a failed connection has to be kept away from OpenKey and
    // CloseKey here.
    if (root != nullptr) {
        CHECK(platform::Registry().OpenKey(root, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", &key) ==
              platform::ERROR_SUCCESS);
        if (key != nullptr) platform::Registry().CloseKey(key);
        platform::Registry().CloseKey(root);
    }
    uint32_t state = 0;
    CHECK(remote.QueryServiceState(machine.c_str(), "VireonNoSuchService", &state) ==
          platform::ERROR_SERVICE_DOES_NOT_EXIST);
    root = reinterpret_cast<platform::RegKey>(1);
    CHECK(remote.ConnectRegistry("\\\\vireon-no-such-host", &root) != platform::ERROR_SUCCESS);
    CHECK(root == nullptr);
    CHECK(remote.ProbeFolder(SystemDirectory().c_str()) == platform::ERROR_SUCCESS);
    std::string file = SystemDirectory() + "\\VireonCheckProbe.txt";
    Handle probe = CreateForWriting(file);
    CHECK(probe != platform::InvalidHandle());
    // The handle shares nothing, so it is closed before the folder probe looks at the same path.
    if (probe != platform::InvalidHandle()) platform::Files().CloseHandle(probe);
    // A file in a folder's place and a path that does not exist must give different errors, as
    // this line and the next one show.
    CHECK(remote.ProbeFolder(file.c_str()) == ERROR_DIRECTORY);
    CHECK(remote.ProbeFolder((SystemDirectory() + "\\VireonNoSuchFolder").c_str()) == platform::ERROR_FILE_NOT_FOUND);
    platform::Files().DeleteFile(file.c_str());
}

// The window group: a refused creation, then a window whose timer ticks three
// times, a posted notification, and a close sent from another thread.
constexpr const char* kClassName = "VIREON_CHECK_CLASS";
// Lies between WM_USER (0x400) and 0x7FFF, the range Windows leaves to a window class for its own
// messages.
constexpr uint32_t kNotifyMessage = 0x1634;
constexpr uintptr_t kTimerId = 1;

// What the window procedure answers to WM_CREATE. CheckWindows sets it before each creation: -1
// makes Windows give the window up, 0 lets it stand.
intptr_t createAnswer = 0;
int ticks = 0;
int notifications = 0;
uintptr_t notifiedCode = 0;
volatile uint32_t closeHandled = 0;
platform::WindowHandle closerFound = nullptr;
uint32_t closeHandledWhenSendReturned = 0;

// SendMessage to a window of another thread returns only after that window's procedure has. What
// closeHandled holds right afterwards therefore shows whether the close was waited for.
uint32_t CloserThread(void*) {
    closerFound = platform::Windows().FindWindow(kClassName, "");
    if (closerFound != nullptr) platform::Windows().SendMessage(closerFound, platform::WM_CLOSE, 0, 0);
    closeHandledWhenSendReturned = closeHandled;
    return 0;
}

// Created in the window procedure at the third tick, then waited for and closed by CheckWindows
// after its message loop.
Handle closer = nullptr;

intptr_t CheckWindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto& windows = platform::Windows();
    switch (message) {
        case platform::WM_CREATE:
            return createAnswer;
        case platform::WM_TIMER:
            // Only ticks of this timer are counted, and the comparison is with exactly 3, so a
            // single closing thread is started.
            if (wParam == kTimerId && ++ticks == 3) {
                windows.KillTimer(window, kTimerId);
                closer = platform::Threads().CreateThread(CloserThread, nullptr);
            }
            return 0;
        case kNotifyMessage:
            ++notifications;
            notifiedCode = wParam;
            return 0;
        case platform::WM_CLOSE:
            platform::Clock().Sleep(50);  // the sender must wait for this
            closeHandled = 1;
            // Puts the quit message in the queue that makes GetMessage return 0 and ends the loop
            // in CheckWindows. The window itself is not destroyed.
            windows.PostQuitMessage(0);
            return 0;
        default:
            return windows.DefWindowProc(window, message, wParam, lParam);
    }
}

// Everything the window procedure does happens on this thread, inside the calls made here:
// WM_CREATE during CreateWindow, the rest while the loop fetches and dispatches. The closing
// thread's send is answered there too, so the loop has to run for that thread to end.
void CheckWindows() {
    auto& windows = platform::Windows();
    CHECK(windows.RegisterClass(kClassName, CheckWindowProc, nullptr) != 0);
    CHECK(windows.RegisterClass(kClassName, CheckWindowProc, nullptr) == 0);

    createAnswer = -1;
    CHECK(windows.CreateWindow(kClassName, "", nullptr) == nullptr);
    // The refused window must be gone, or the later search by class might find it instead of the
    // real one.
    CHECK(windows.FindWindow(kClassName, "") == nullptr);

    createAnswer = 0;
    platform::WindowHandle window = windows.CreateWindow(kClassName, "", nullptr);
    CHECK(window != nullptr);
    CHECK(windows.FindWindow(kClassName, "") == window);
    CHECK(windows.FindWindow("NO_SUCH_CLASS", "") == nullptr);

    // A long period replaced by a short one: the ticks come at the short one.
    CHECK(windows.SetTimer(window, kTimerId, 600000) != 0);
    // Setting a timer under an id already in use replaces it. Were the 600000 ms kept, the first
    // tick would take ten minutes.
    CHECK(windows.SetTimer(window, kTimerId, 20) != 0);
    // Posted before the loop starts, so it waits in the queue and is handled once the loop runs.
    CHECK(windows.PostMessage(window, kNotifyMessage, 2, 0) == 1);

    platform::Message message{};
    int result;
    int loops = 0;
    // The limit of 10000 messages ends a loop whose quit message never comes, or one where
    // GetMessage keeps failing with -1. result is then not 0 and the check below fails.
    while ((result = windows.GetMessage(&message)) != 0 && loops < 10000) {
        ++loops;
        windows.TranslateMessage(&message);
        windows.DispatchMessage(&message);
    }
    CHECK(result == 0);
    CHECK(ticks == 3);
    CHECK(notifications == 1);
    CHECK(notifiedCode == 2);
    CHECK(closer != nullptr);
    if (closer != nullptr) {
        // The closing thread writes its findings after its send returns, which may be later than
        // the end of the loop, so they are read only after this wait.
        platform::Threads().WaitForSingleObject(closer, platform::INFINITE);
        platform::Threads().CloseHandle(closer);
    }
    CHECK(closerFound == window);
    // The handler sleeps 50 ms before it sets the flag; a message merely posted would have left 0
    // here.
    CHECK(closeHandledWhenSendReturned == 1);
    // The window still exists, but no timer was set under this id.
    CHECK(windows.KillTimer(window, kTimerId + 1) == 0);
}

void CheckBoardSide() {
    auto& memory = platform::DeviceMemory();
    static uint8_t cell[4] = {0x11, 0x22, 0x33, 0x44};
    uint32_t address = memory.BufferAddress(cell, sizeof(cell));
    // The board side works with 32-bit addresses; for a buffer of the program's own, that is its
    // pointer cut to 32 bits.
    CHECK(address == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cell)));
    // The address counts bytes: 2 past the start is the third one, 0x33.
    CHECK(memory.ReadByte(address + 2) == 0x33);
    memory.WriteByte(address + 1, 0xA5);
    CHECK(cell[1] == 0xA5);
    // A window that was never mapped: address 0 plus a register offset.
    CHECK(memory.ReadByte(0x1E4E) == 0xFF);
    // The write has no result to check. It passes when the program is still running afterwards.
    memory.WriteByte(0x1E4E, 0);

    // Wine has no driver that answers the board maker's escape.
    auto& display = platform::Display();
    CHECK(display.EnumDisplayDevicesAvailable());
    platform::DeviceContext dc = display.CreateDC("DISPLAY", nullptr);
    CHECK(dc != nullptr);
    if (dc != nullptr) {
        uint8_t packet[2064] = {};
        uint8_t reply[2052] = {};
        // ExtEscape gives 0 for an escape the driver does not know and a negative number for an
        // error; either will do here.
        CHECK(display.ExtEscape(dc, 0x8009, sizeof(packet), packet, sizeof(reply), reply) <= 0);
        CHECK(display.DeleteDC(dc) == 1);
    }
    platform::DisplayDevice device{};
    device.cb = sizeof(device);
    // Far past the last display device, so that the enumeration ends with 0.
    CHECK(display.EnumDisplayDevices(1000, &device) == 0);
}

// Found by its class and empty title, as the service's own stop finds it.
int PostForgedMessages(const char* countText) {
    // atoi gives 0 for text that is no number, and the test below turns that away just as it does
    // a missing window.
    int count = std::atoi(countText);
    auto& windows = platform::Windows();
    platform::WindowHandle window = windows.FindWindow(AGENT_WINDOW_CLASS, AGENT_WINDOW_TITLE);
    if (window == nullptr || count <= 0) {
        std::printf("no window of class %s\n", AGENT_WINDOW_CLASS);
        return 1;
    }
    int posted = 0;
    for (int i = 0; i < count; ++i) {
        // PostMessage gives 1 for a message it queued, so the sum is the number of messages that
        // went out.
        posted += windows.PostMessage(window, platform::WM_TIMER, STEP_TIMER_ID, 0);
        posted += windows.PostMessage(window, platform::WM_TIMER, RESTART_TIMER_ID, 0);
    }
    posted += windows.PostMessage(window, platform::WM_CLOSE, 0, 0);
    // Posted messages are taken in order: its log line says that the window
    // has taken all of the above.
    posted += windows.PostMessage(window, AGENT_NOTIFY_MESSAGE, 0, NOTIFY_VIREON_START);
    std::printf("posted %d\n", posted);
    // Two ticks per round, the close and the notification: a COUNT of 3 must come to 8.
    return posted == 2 * count + 2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the commands and the groups, because they fetch their platform objects from
    // what is installed here.
    win32::InstallWindowsPlatform(win32::DisplayDriverBoard(), 0);
    // A command counts only with exactly one argument after it. Anything else, such as "mutex"
    // without a name, falls through to the full run of checks.
    if (argc == 3 && std::strcmp(argv[1], "mutex") == 0) {
        Handle mutex = platform::Mutexes().OpenMutex(platform::SYNCHRONIZE, argv[2]);
        std::printf("%s\n", mutex != nullptr ? "present" : "absent");
        if (mutex != nullptr) platform::Mutexes().CloseHandle(mutex);
        // The status is 0 whether or not the mutex exists; the printed word is the answer.
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "controls") == 0) return PrintAcceptedControls(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "forge") == 0) return PostForgedMessages(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "messages") == 0) return PrintMessages(argv[2]);
    CheckRegistry();
    CheckFiles();
    CheckMutexes();
    CheckServiceAndEventLog();
    CheckClock();
    CheckSystem();
    CheckThreads();
    CheckRemote();
    CheckWindows();
    CheckBoardSide();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
