// Broken-down local time and its 100-nanosecond count since 1601-01-01, with
// the field checks of the Windows conversions. The count is of local
// wall-clock time, never UTC. Used by every clock of the twin and by tools.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace calendar {

constexpr uint64_t FILETIME_PER_MILLISECOND = 10000;
constexpr uint64_t FILETIME_PER_SECOND = 1000 * FILETIME_PER_MILLISECOND;
constexpr uint64_t FILETIME_PER_DAY = 86400 * FILETIME_PER_SECOND;
// FileTimeToSystemTime refuses counts from this value on.
constexpr uint64_t FILETIME_LIMIT = 0x8000000000000000ull;

// 1 and *fileTime set when every field is in range (year 1601 on, month
// 1-12, the day valid for that month, hour 0-23, minute and second 0-59,
// milliseconds 0-999, and the count below FILETIME_LIMIT); else 0 and
// *fileTime unchanged. The day of the week is not looked at.
int SystemTimeToFileTime(const platform::SystemTime& time, uint64_t* fileTime);

// 1 and every field of *time set, the day of the week included; 0 for
// counts of FILETIME_LIMIT and above, *time unchanged.
int FileTimeToSystemTime(uint64_t fileTime, platform::SystemTime* time);

}  // namespace calendar
