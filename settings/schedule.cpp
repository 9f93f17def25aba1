#include "settings/schedule.h"

#include <cstdio>

#include "agent/agent_state.h"
#include "agent/worker_stop.h"
#include "image/backup.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/system_files.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

namespace {

constexpr uint64_t UNITS_PER_MS = 10000;
constexpr uint64_t UNITS_PER_SECOND = 1000 * UNITS_PER_MS;
constexpr uint64_t UNITS_PER_DAY = 86400 * UNITS_PER_SECOND;
constexpr uint32_t MS_PER_DAY = 86400000;
constexpr uint32_t MS_PER_HOUR = 3600000;
constexpr uint32_t MS_PER_MINUTE = 60000;
constexpr uint32_t MS_PER_SECOND = 1000;
// The longest timer period each kind of system accepts.
constexpr uint64_t NT_DELAY_LIMIT = 0x7FFFFFFF;
constexpr uint64_t OTHER_DELAY_LIMIT = 0xFFFFFFFF;
constexpr uint32_t LONGEST_SLEEP_MS = 0x7FFFFFFF;

// The local time with its milliseconds dropped, one second on: always a
// whole second, strictly later than the reading.
uint64_t NextWholeSecond() {
    platform::SystemTime now = {};
    platform::Clock().GetLocalTime(&now);
    now.wMilliseconds = 0;
    uint64_t fileTime = 0;
    platform::Clock().SystemTimeToFileTime(&now, &fileTime);
    return fileTime + UNITS_PER_SECOND;
}

bool FitsTimeField(int value) { return value >= 0 && value <= 0xFFFF; }

// Moves next to the configured time of day on its own calendar day. A start
// time that does not give three numbers forming a valid time leaves next as
// it is.
uint64_t ApplyStartTime(uint64_t next) {
    platform::SystemTime fields = {};
    if (platform::Clock().FileTimeToSystemTime(next, &fields) == 0) return next;

    // The stored text need not be terminated; read it from a terminated copy.
    char text[sizeof(AgentState::startTime) + 1] = {};
    GetStartTime(text, sizeof(AgentState::startTime));
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (std::sscanf(text, "%d:%d:%d", &hour, &minute, &second) != 3) return next;
    if (!FitsTimeField(hour) || !FitsTimeField(minute) || !FitsTimeField(second)) return next;

    fields.wHour = static_cast<uint16_t>(hour);
    fields.wMinute = static_cast<uint16_t>(minute);
    fields.wSecond = static_cast<uint16_t>(second);
    fields.wMilliseconds = 0;
    uint64_t planned = 0;
    if (platform::Clock().SystemTimeToFileTime(&fields, &planned) == 0) return next;
    return planned;
}

// Signed: a date already passed gives a negative count.
int64_t UnitsUntilNextRefresh() { return static_cast<int64_t>(GetNextRefresh() - NextWholeSecond()); }

}  // namespace

uint32_t NextRefreshIsDue() { return UnitsUntilNextRefresh() < static_cast<int64_t>(UNITS_PER_MS) ? 1 : 0; }

uint32_t GetNextRefreshDelay(uint32_t* delayMs) {
    LogMessage("KTXVR: Get next refresh all pages delay.");
    int64_t difference = UnitsUntilNextRefresh();
    if (difference < 0) {
        LogMessage("KTXVR: Delay is lower than 0, use 0 milli-second.");
        difference = 0;
    }
    uint64_t ms = static_cast<uint64_t>(difference) / UNITS_PER_MS;
    uint64_t limit = gAgentState.hostOsKind == OS_NT ? NT_DELAY_LIMIT : OTHER_DELAY_LIMIT;
    if (ms > limit) ms = limit;
    uint32_t delay = static_cast<uint32_t>(ms);
    *delayMs = delay;

    uint32_t days = delay / MS_PER_DAY;
    uint32_t hours = delay % MS_PER_DAY / MS_PER_HOUR;
    uint32_t minutes = delay % MS_PER_DAY % MS_PER_HOUR / MS_PER_MINUTE;
    uint32_t seconds = delay % MS_PER_DAY % MS_PER_HOUR % MS_PER_MINUTE / MS_PER_SECOND;
    LogFormatted("KTXVR: Next refresh will be in: %d day(s) %d hour(s) %d minute(s) and %d second(s).", days, hours,
                 minutes, seconds);
    return 1;
}

uint32_t UpdateNextRefreshDate() {
    LogMessage("KTXVR: Update Next refresh date in the registry.");
    uint64_t now = NextWholeSecond();
    uint64_t next = now + static_cast<uint64_t>(GetRefreshInterval()) * UNITS_PER_MS;
    if (HasStartTime() == 1) {
        next = ApplyStartTime(next);
        // With an interval under a day the time of day may already have passed
        // on that day; a pass planned there would start at once, pass after pass.
        while (next <= now) next += UNITS_PER_DAY;
    }
    SetNextRefresh(static_cast<uint32_t>(next), static_cast<uint32_t>(next >> 32));

    platform::SystemTime fields = {};
    platform::Clock().FileTimeToSystemTime(next, &fields);
    LogFormatted("KTXVR: The next refresh is schedulled for the %.2d/%.2d/%.4d at %.2d:%.2d:%.2d.%.3d", fields.wMonth,
                 fields.wDay, fields.wYear, fields.wHour, fields.wMinute, fields.wSecond, fields.wMilliseconds);
    return 1;
}

uint32_t IsFirstRun(AgentState* state) {
    if (ReadDwordValue(state->settingsKey, "HVIndex", FIRST_RUN_SENTINEL) != FIRST_RUN_SENTINEL) return 0;

    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, BACKUP_FILE_NAME);
    platform::Handle backup = platform::Files().CreateFile(
        path, platform::GENERIC_READ | platform::GENERIC_WRITE, platform::FILE_SHARE_READ, platform::OPEN_EXISTING,
        platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_SEQUENTIAL_SCAN);
    if (backup == platform::InvalidHandle()) return 1;
    platform::Files().CloseHandle(backup);
    return 0;
}

uint32_t WaitForFirstRefresh(AgentState* state) {
    if (state->board.deviceId != DEVID_C && state->board.deviceId != DEVID_D) return 1;
    if (state->waitOnFirstRun == 0) return 1;
    if (IsFirstRun(state) == 0) return 1;

    uint8_t scratch[8];
    if (ReadBinaryValue(state->settingsKey, "HVNextRefresh", scratch, sizeof(scratch)) == 0) UpdateNextRefreshDate();
    uint32_t delay = 0;
    GetNextRefreshDelay(&delay);
    RecordStartOutcome(OUTCOME_FIRST_RUN_WAIT);
    // The delay is cut to the longest timer: a later date takes more than one
    // sleep, and a clock set back meanwhile leaves more to wait. A piece never
    // reaches 0xFFFFFFFF, which Sleep takes as for ever.
    while (FirstRunSleep(delay < LONGEST_SLEEP_MS ? delay : LONGEST_SLEEP_MS) == 1 && NextRefreshIsDue() == 0) {
        GetNextRefreshDelay(&delay);
    }
    return 1;
}
