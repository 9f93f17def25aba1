// Local time, its FILETIME conversion, Sleep, the performance counter, and
// the facts about the running system.
#include "platform/win32/windows_seam.h"

#include "platform/win32/win32_parts.h"
#include "platform/win32/win32_platform.h"

namespace win32 {
namespace {

SYSTEMTIME ToWindowsTime(const platform::SystemTime& time) {
    SYSTEMTIME record{};
    record.wYear = time.wYear;
    record.wMonth = time.wMonth;
    record.wDayOfWeek = time.wDayOfWeek;
    record.wDay = time.wDay;
    record.wHour = time.wHour;
    record.wMinute = time.wMinute;
    record.wSecond = time.wSecond;
    record.wMilliseconds = time.wMilliseconds;
    return record;
}

platform::SystemTime FromWindowsTime(const SYSTEMTIME& record) {
    return {record.wYear, record.wMonth, record.wDayOfWeek, record.wDay,
            record.wHour, record.wMinute, record.wSecond,    record.wMilliseconds};
}

// Holds no state. The leading :: in the calls is needed: without it a method would find its own
// name instead of the Windows function.
class Clock final : public platform::ClockApi {
public:
    void GetLocalTime(platform::SystemTime* time) override {
        SYSTEMTIME record{};
        ::GetLocalTime(&record);
        *time = FromWindowsTime(record);
    }

    // Windows refuses fields out of range; Wine moves some of them on instead
    // (29 February 2003 becomes 1 March), so a conversion that does not give
    // the same fields back is refused too.
    int SystemTimeToFileTime(const platform::SystemTime* time, uint64_t* fileTime) override {
        SYSTEMTIME record = ToWindowsTime(*time);
        FILETIME result{};
        // Both refusals by Windows and a failed comparison leave *fileTime as the caller had it.
        if (!::SystemTimeToFileTime(&record, &result)) return 0;
        SYSTEMTIME back{};
        if (!::FileTimeToSystemTime(&result, &back)) return 0;
        // The weekday is left out on purpose: Windows ignores it on the way in and computes it on
        // the way back, so a wrong wDayOfWeek does not make a valid date fail.
        if (back.wYear != record.wYear || back.wMonth != record.wMonth || back.wDay != record.wDay ||
            back.wHour != record.wHour || back.wMinute != record.wMinute || back.wSecond != record.wSecond ||
            back.wMilliseconds != record.wMilliseconds) {
            return 0;
        }
        *fileTime = static_cast<uint64_t>(result.dwHighDateTime) << 32 | result.dwLowDateTime;
        return 1;
    }

    int FileTimeToSystemTime(uint64_t fileTime, platform::SystemTime* time) override {
        // The low half comes first in FILETIME: 0x01C0000000000005 becomes 5 and 0x01C00000.
        // Building it by value also avoids a cast between types of different alignment.
        FILETIME value{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
        SYSTEMTIME record{};
        // Windows refuses values with the top bit set; *time is then left untouched.
        if (!::FileTimeToSystemTime(&value, &record)) return 0;
        *time = FromWindowsTime(record);
        return 1;
    }

    // 0 only gives up the rest of the time slice, and INFINITE never returns.
    void Sleep(uint32_t ms) override { ::Sleep(ms); }

    int QueryPerformanceFrequency(uint64_t* frequency) override {
        LARGE_INTEGER value{};
        // Unlike the conversions above, this and the counter below write their output on failure
        // too, as 0, so a caller that divides by the frequency must check the result first.
        BOOL ok = ::QueryPerformanceFrequency(&value);
        *frequency = ok ? static_cast<uint64_t>(value.QuadPart) : 0;
        return ok ? 1 : 0;
    }

    int QueryPerformanceCounter(uint64_t* counter) override {
        LARGE_INTEGER value{};
        BOOL ok = ::QueryPerformanceCounter(&value);
        *counter = ok ? static_cast<uint64_t>(value.QuadPart) : 0;
        return ok ? 1 : 0;
    }
};

class System final : public platform::SystemApi {
public:
    int GetVersionEx(platform::OsVersionInfo* info) override {
        OSVERSIONINFOA record{};
        // The size must match exactly; otherwise the call fails before anything in info is
        // written.
        if (info->dwOSVersionInfoSize != sizeof(record)) return 0;
        record.dwOSVersionInfoSize = sizeof(record);
        // Windows may report an older version to a program whose manifest does not declare support
        // for the running one.
        if (!::GetVersionExA(&record)) return 0;
        info->dwMajorVersion = record.dwMajorVersion;
        info->dwMinorVersion = record.dwMinorVersion;
        info->dwBuildNumber = record.dwBuildNumber;
        info->dwPlatformId = record.dwPlatformId;
        // The copy below takes its length from the source, so a shorter destination must stop the
        // build.
        static_assert(sizeof(info->szCSDVersion) == sizeof(record.szCSDVersion));
        CopyMemory(info->szCSDVersion, record.szCSDVersion, sizeof(record.szCSDVersion));
        return 1;
    }

    uint32_t InitialLogSwitch() override { return initialLogSwitch; }

    // Set by SystemFacility and handed out unchanged by InitialLogSwitch.
    uint32_t initialLogSwitch = 0;
};

}  // namespace

// Built on the first call and shared by all later ones; the language makes that first construction
// thread-safe.
platform::ClockApi& ClockFacility() {
    static Clock clock;
    return clock;
}

// Each call overwrites the switch in the one shared object, so the last caller's value holds for
// everyone who kept the reference. The assignment is not synchronized.
platform::SystemApi& SystemFacility(uint32_t initialLogSwitch) {
    static System system;
    system.initialLogSwitch = initialLogSwitch;
    return system;
}

// Time since the counter's own starting point, good for differences and not as a date. 0 means
// there is no usable counter.
uint64_t PerformanceCounterMicroseconds() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    // Testing for a positive frequency also keeps the divisions below from dividing by zero.
    if (!::QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
    ::QueryPerformanceCounter(&counter);
    uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
    // At 10,000,000 ticks per second, 25,000,005 ticks give 2 whole seconds (2,000,000) plus
    // 5,000,005 * 1,000,000 / 10,000,000 = 500,000, so 2,500,000; the fraction of a microsecond is
    // dropped.
    uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    // Split so that the product cannot overflow for any uptime.
    return ticks / perSecond * 1000000 + ticks % perSecond * 1000000 / perSecond;
}

}  // namespace win32
