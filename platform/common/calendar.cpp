#include "platform/common/calendar.h"

namespace calendar {

namespace {

constexpr uint16_t FIRST_YEAR = 1601;
// The last year whose first day still lies below FILETIME_LIMIT; the count
// check narrows it further.
constexpr uint16_t LAST_YEAR = 30828;

bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
    constexpr uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

// Days from 1601-01-01 to the given date of the proleptic Gregorian calendar.
// 1601 starts a 400-year cycle, which keeps the arithmetic unsigned.
uint64_t DaysSince1601(uint32_t year, uint32_t month, uint32_t day) {
    uint64_t years = year - FIRST_YEAR;
    uint64_t days = years * 365 + years / 4 - years / 100 + years / 400;
    for (uint32_t m = 1; m < month; ++m) days += DaysInMonth(year, m);
    return days + day - 1;
}

}  // namespace

int SystemTimeToFileTime(const platform::SystemTime& time, uint64_t* fileTime) {
    if (time.wYear < FIRST_YEAR || time.wYear > LAST_YEAR) return 0;
    if (time.wMonth < 1 || time.wMonth > 12) return 0;
    if (time.wDay < 1 || time.wDay > DaysInMonth(time.wYear, time.wMonth)) return 0;
    if (time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59 || time.wMilliseconds > 999) return 0;
    uint64_t milliseconds = DaysSince1601(time.wYear, time.wMonth, time.wDay) * 86400000ull +
                            time.wHour * 3600000ull + time.wMinute * 60000ull + time.wSecond * 1000ull +
                            time.wMilliseconds;
    uint64_t count = milliseconds * FILETIME_PER_MILLISECOND;
    if (count >= FILETIME_LIMIT) return 0;
    *fileTime = count;
    return 1;
}

int FileTimeToSystemTime(uint64_t fileTime, platform::SystemTime* time) {
    if (fileTime >= FILETIME_LIMIT) return 0;
    uint64_t days = fileTime / FILETIME_PER_DAY;
    uint64_t milliseconds = fileTime % FILETIME_PER_DAY / FILETIME_PER_MILLISECOND;

    // Whole 400-year cycles of 146097 days, then 100-year cycles (at most
    // three: the fourth century ends on a leap day), 4-year cycles and years.
    uint64_t cycles400 = days / 146097;
    uint64_t rest = days % 146097;
    uint64_t cycles100 = rest / 36524 < 3 ? rest / 36524 : 3;
    rest -= cycles100 * 36524;
    uint64_t cycles4 = rest / 1461;
    rest %= 1461;
    uint64_t years = rest / 365 < 3 ? rest / 365 : 3;
    rest -= years * 365;

    uint32_t year = static_cast<uint32_t>(FIRST_YEAR + cycles400 * 400 + cycles100 * 100 + cycles4 * 4 + years);
    uint32_t month = 1;
    while (rest >= DaysInMonth(year, month)) {
        rest -= DaysInMonth(year, month);
        ++month;
    }

    time->wYear = static_cast<uint16_t>(year);
    time->wMonth = static_cast<uint16_t>(month);
    time->wDay = static_cast<uint16_t>(rest + 1);
    // 1601-01-01 was a Monday; Sunday is 0.
    time->wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);
    time->wHour = static_cast<uint16_t>(milliseconds / 3600000);
    time->wMinute = static_cast<uint16_t>(milliseconds / 60000 % 60);
    time->wSecond = static_cast<uint16_t>(milliseconds / 1000 % 60);
    time->wMilliseconds = static_cast<uint16_t>(milliseconds % 1000);
    return 1;
}

}  // namespace calendar
