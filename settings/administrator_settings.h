// The values an administrator sets, under the settings key or the policy
// key: their names, kinds, defaults and the values 'vireon set' takes. The
// status reader and the settings commands both list them from here.
#pragma once

#include <cstdint>

#include "settings/flash_health.h"
#include "settings/settings.h"

enum class SettingKind {
    Number,        // REG_DWORD in [minimum, maximum]
    Milliseconds,  // REG_DWORD in [minimum, maximum]; "90s", "12h", "7d" taken too
    TimeOfDay,     // REG_SZ "HH:MM:SS" or "None"
    Progress,      // REG_DWORD the agent writes (not an administrator's)
    Date,          // REG_BINARY FILETIME the agent writes (not an administrator's)
};

struct SettingRule {
    const char* name;
    SettingKind kind;
    uint32_t defaultNumber;   // the numeric kinds
    const char* defaultText;  // TimeOfDay
    uint32_t minimum;
    uint32_t maximum;
    const char* range;     // the values taken, in words
    const char* whenRead;  // when the agent reads it: "at its next start"
};

// The shortest period a Windows timer keeps (USER_TIMER_MINIMUM) and the
// longest (USER_TIMER_MAXIMUM): the step timers' periods lie between.
constexpr uint32_t TIMER_MINIMUM_MS = 10;
constexpr uint32_t TIMER_MAXIMUM_MS = 0x7FFFFFFF;
// A shorter interval would start the passes one on another's heels.
constexpr uint32_t INTERVAL_MINIMUM_MS = 1000;
constexpr const char* READ_AT_START = "at its next start";

// The agent keeps the start time in 10 bytes, terminated when shorter.
constexpr uint32_t START_TIME_SIZE = 10;

// In the order status and 'vireon settings' list them.
constexpr SettingRule ADMINISTRATOR_SETTINGS[] = {
    {"HVEnable", SettingKind::Number, 0, nullptr, 0, 1, "0 or 1", READ_AT_START},
    {"VireonInterval", SettingKind::Milliseconds, DEFAULT_REFRESH_INTERVAL, nullptr, INTERVAL_MINIMUM_MS, 0xFFFFFFFF,
     "1000 to 4294967295 ms (1 s to about 49 days)", READ_AT_START},
    {"VireonStartTime", SettingKind::TimeOfDay, 0, DEFAULT_START_TIME, 0, 0, "HH:MM:SS or None", READ_AT_START},
    {"VireonPageTimer", SettingKind::Milliseconds, DEFAULT_PAGE_TIMER, nullptr, TIMER_MINIMUM_MS, TIMER_MAXIMUM_MS,
     "10 to 2147483647 ms", READ_AT_START},
    {"VireonSectorTimer", SettingKind::Milliseconds, DEFAULT_SECTOR_TIMER, nullptr, TIMER_MINIMUM_MS,
     TIMER_MAXIMUM_MS, "10 to 2147483647 ms", READ_AT_START},
    {"HVSettings", SettingKind::Number, DEFAULT_HV_SETTINGS, nullptr, 0, 1, "0 or 1", READ_AT_START},
    {LOG_SETTING_VALUE, SettingKind::Number, 0, nullptr, 0, 1, "0 or 1", READ_AT_START},
    {LOST_BITS_ALARM_VALUE, SettingKind::Number, DEFAULT_LOST_BITS_ALARM, nullptr, 0, 0xFFFFFFFF,
     "0 to 4294967295 bits", "at the end of each pass"},
};
