/*
 * Turns outcome codes into words, names and event types, and records what the agent did. For
 * starts, passes and restores the event, where one is due, goes out before the values are written
 * under gAgentState.settingsKey, so a failed write does not hold it back. The results of the
 * writes are joined with &, not &&, so a later write is still tried after an earlier one failed. A
 * completed pass is handed on to RecordPassHealth for its lost bits.
 */
#include "settings/outcomes.h"

#include <cstdio>
#include <iterator>

#include "agent/agent_state.h"
#include "platform/platform.h"
#include "settings/flash_health.h"
#include "settings/settings.h"

namespace {

using platform::EVENTLOG_ERROR_TYPE;
using platform::EVENTLOG_INFORMATION_TYPE;
using platform::EVENTLOG_WARNING_TYPE;

// Rows are found by their code, but OUTCOME_NONE must stay first: StartOutcomeFacts falls back on
// the first row for an unknown code.
constexpr OutcomeFacts START_OUTCOMES[] = {
    {OUTCOME_NONE, "none", "no start recorded", EVENTLOG_WARNING_TYPE, OutcomeKind::Attention},
    {OUTCOME_REFRESH_STARTED, "refresh-started", "refresh started", EVENTLOG_INFORMATION_TYPE, OutcomeKind::Working},
    {OUTCOME_RESTORED, "restored", "BIOS was corrupted and restored from the backup; refresh started",
     EVENTLOG_WARNING_TYPE, OutcomeKind::Working},
    {OUTCOME_RESTORE_FAILED, "restore-failed", "BIOS is corrupted and was not restored; the agent closed",
     EVENTLOG_ERROR_TYPE, OutcomeKind::Attention},
    {OUTCOME_NOT_NEEDED, "not-needed", "the board's BIOS needs no refresh; the agent closed",
     EVENTLOG_INFORMATION_TYPE, OutcomeKind::Idle},
    {OUTCOME_NOT_ADMITTED, "not-admitted", "the board is not refreshed (backup kept up to date); the agent closed",
     EVENTLOG_INFORMATION_TYPE, OutcomeKind::Idle},
    {OUTCOME_NO_EEPROM, "no-eeprom", "no EEPROM found on the board; the agent closed", EVENTLOG_ERROR_TYPE,
     OutcomeKind::Attention},
    {OUTCOME_ERASED, "erased", "the BIOS reads as erased (all 0xFF); the agent closed", EVENTLOG_ERROR_TYPE,
     OutcomeKind::Attention},
    {OUTCOME_TOOL_RUNNING, "tool-running", "the BIOS-programming tool was running; the agent closed",
     EVENTLOG_WARNING_TYPE, OutcomeKind::Attention},
    {OUTCOME_NO_GEOMETRY, "no-geometry", "the flash geometry could not be found; the agent closed",
     EVENTLOG_ERROR_TYPE, OutcomeKind::Attention},
    {OUTCOME_TIMER_FAILED, "timer-failed", "the refresh timer could not be set; the agent closed", EVENTLOG_ERROR_TYPE,
     OutcomeKind::Attention},
    {OUTCOME_DISABLED, "disabled", "HVEnable is not 1; the agent closed", EVENTLOG_INFORMATION_TYPE,
     OutcomeKind::NotApplicable},
    {OUTCOME_NO_BOARD, "no-board", "no board of the maker was found; the agent closed", EVENTLOG_INFORMATION_TYPE,
     OutcomeKind::NotApplicable},
    {OUTCOME_ANOTHER_INSTANCE, "another-instance", "another instance was already running; this one closed",
     EVENTLOG_WARNING_TYPE, OutcomeKind::Attention},
    {OUTCOME_FIRST_RUN_WAIT, "first-run-wait", "first run: waiting for the first planned pass",
     EVENTLOG_INFORMATION_TYPE, OutcomeKind::Working},
    {OUTCOME_REWRITE_FAILED, "rewrite-failed", "a unit and the whole-image rewrite after it failed; the agent closed",
     EVENTLOG_ERROR_TYPE, OutcomeKind::Attention},
    {OUTCOME_READ_FAILED, "read-failed", "the BIOS could not be read from the flash; the agent closed",
     EVENTLOG_ERROR_TYPE, OutcomeKind::Attention},
    {OUTCOME_NO_BACKUP, "no-backup", "the backup could not be written; the flash is not refreshed",
     EVENTLOG_ERROR_TYPE, OutcomeKind::Attention},
};

struct RestoreFacts {
    const char* name;
    const char* words;
};

// Indexed by the result code itself, so the order of the rows fixes what a stored number means.
// Row 0 also answers for codes out of range.
constexpr RestoreFacts RESTORE_RESULTS[] = {
    {"none", "no restore recorded"},
    {"restored", "restored from the backup"},
    {"no-backup", "no usable backup; the BIOS was left as it was"},
    {"write-failed", "writing the backup to the flash failed"},
};

}  // namespace

// Local time, so it can step back when the clock is changed. The 0 that fileTime starts from is
// what FormatFileTime shows as "never".
uint64_t NowFileTime() {
    platform::SystemTime now = {};
    platform::Clock().GetLocalTime(&now);
    uint64_t fileTime = 0;
    platform::Clock().SystemTimeToFileTime(&now, &fileTime);
    return fileTime;
}

// Test platforms of single layers install no event log.
void ReportAgentEvent(uint16_t type, uint32_t eventId, const char* text) {
    if (platform::CurrentPlatform().eventLog != nullptr) platform::EventLog().ReportEvent(type, eventId, text);
}

const OutcomeFacts& StartOutcomeFacts(uint32_t outcome) {
    for (const OutcomeFacts& facts : START_OUTCOMES) {
        if (facts.code == outcome) return facts;
    }
    return START_OUTCOMES[0];
}

std::span<const OutcomeFacts> AllStartOutcomes() { return START_OUTCOMES; }

// Takes the code from the row found, so an unknown outcome gets the event id of OUTCOME_NONE and
// not one outside the table.
uint32_t StartOutcomeEventId(uint32_t outcome) { return EVENT_START_OUTCOME_BASE + StartOutcomeFacts(outcome).code; }

uint32_t RestoreEventId(uint32_t result) {
    return EVENT_RESTORE_BASE + (result < std::size(RESTORE_RESULTS) ? result : 0);
}

// Even a successful restore is a warning, since the BIOS had been corrupted; other results,
// unknown ones included, are errors.
uint16_t RestoreEventType(uint32_t result) {
    return result == RESTORE_WRITTEN ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE;
}

const char* RestoreResultWords(uint32_t result) {
    return RESTORE_RESULTS[result < std::size(RESTORE_RESULTS) ? result : 0].words;
}

const char* RestoreResultName(uint32_t result) {
    return RESTORE_RESULTS[result < std::size(RESTORE_RESULTS) ? result : 0].name;
}

// Zero and a time that cannot be converted both give "never". A date such as 2024-03-05 07:09:02
// needs 20 bytes with its terminator; a smaller buffer gets it cut short.
void FormatFileTime(uint64_t fileTime, char* text, uint32_t size) {
    platform::SystemTime time = {};
    if (fileTime == 0 || platform::Clock().FileTimeToSystemTime(fileTime, &time) == 0) {
        std::snprintf(text, size, "never");
        return;
    }
    std::snprintf(text, size, "%04u-%02u-%02u %02u:%02u:%02u", time.wYear, time.wMonth, time.wDay, time.wHour,
                  time.wMinute, time.wSecond);
}

namespace {

// Whether this outcome is to be reported now: always, but for a NotApplicable
// one already reported since the boot. Without the boot's key it is reported.
bool FirstReportThisBoot(const OutcomeFacts& facts) {
    if (facts.kind != OutcomeKind::NotApplicable || gAgentState.settingsKey == nullptr) return true;
    platform::RegKey bootKey = nullptr;
    // A volatile key is not kept on disk and is gone after Windows restarts, which is what limits
    // the marks inside it to one boot.
    platform::Registry().CreateKey(gAgentState.settingsKey, THIS_BOOT_KEY, nullptr, platform::REG_OPTION_VOLATILE,
                                   platform::KEY_ALL_ACCESS, &bootKey);
    if (bootKey == nullptr) return true;
    // One bit per outcome code, so a code that gets here must be below 32. Code 5 would set 0x20;
    // when it comes again, the bit is found and the event is held back.
    uint32_t bit = 1u << facts.code;
    uint32_t reported = ReadDwordValue(bootKey, REPORTED_THIS_BOOT_VALUE, 0);
    if ((reported & bit) == 0) WriteDwordValue(bootKey, REPORTED_THIS_BOOT_VALUE, reported | bit);
    platform::Registry().CloseKey(bootKey);
    // Judged by the value read before the write: if the mark could not be stored, the outcome is
    // reported again next time.
    return (reported & bit) == 0;
}

}  // namespace

uint32_t RecordStartOutcome(uint32_t outcome) {
    const OutcomeFacts& facts = StartOutcomeFacts(outcome);
    char text[160];
    std::snprintf(text, sizeof(text), "Vireon start: %s.", facts.words);
    if (FirstReportThisBoot(facts)) ReportAgentEvent(facts.eventType, StartOutcomeEventId(outcome), text);
    // The settings describe the instance already running: going on would overwrite its start time
    // and outcome and clear its pause.
    if (outcome == OUTCOME_ANOTHER_INSTANCE) return 1;
    platform::RegKey key = gAgentState.settingsKey;
    uint32_t stored = WriteFileTimeValue(key, LAST_START_VALUE, NowFileTime());
    stored &= RecordRefreshPaused(0);
    // Stored as given, even when the event named OUTCOME_NONE because the table does not know the
    // code.
    return stored & WriteDwordValue(key, LAST_OUTCOME_VALUE, outcome);
}

uint32_t RecordPassCompleted(uint32_t unitCount) {
    // nextRefresh must already hold the coming pass's time, as the event quotes it; 0 would read
    // "next pass never".
    char next[32];
    FormatFileTime(gAgentState.nextRefresh, next, sizeof(next));
    char text[160];
    std::snprintf(text, sizeof(text), "Vireon refresh pass completed: %u units written; next pass %s.", unitCount,
                  next);
    ReportAgentEvent(EVENTLOG_INFORMATION_TYPE, EVENT_PASS_COMPLETED, text);
    // Taken once, so that the last pass's date and the date in its history record agree.
    uint64_t now = NowFileTime();
    uint32_t stored = WriteFileTimeValue(gAgentState.settingsKey, LAST_PASS_VALUE, now);
    return stored & RecordPassHealth(now);
}

uint32_t RecordRestore(uint32_t result) {
    char text[160];
    std::snprintf(text, sizeof(text), "Vireon restore of the corrupted BIOS: %s.", RestoreResultWords(result));
    ReportAgentEvent(RestoreEventType(result), RestoreEventId(result), text);
    platform::RegKey key = gAgentState.settingsKey;
    uint32_t stored = WriteFileTimeValue(key, LAST_RESTORE_VALUE, NowFileTime());
    return stored & WriteDwordValue(key, RESTORE_RESULT_VALUE, result);
}

uint32_t RecordUnitCount(uint32_t unitCount) {
    return WriteDwordValue(gAgentState.settingsKey, UNIT_COUNT_VALUE, unitCount);
}

// A nonzero paused stores the present time, anew at each call. Zero clears the date, but when none
// is stored it skips the write and returns 1.
uint32_t RecordRefreshPaused(uint32_t paused) {
    platform::RegKey key = gAgentState.settingsKey;
    if (paused != 0) return WriteFileTimeValue(key, PAUSED_VALUE, NowFileTime());
    return ReadFileTimeValue(key, PAUSED_VALUE) == 0 ? 1 : WriteFileTimeValue(key, PAUSED_VALUE, 0);
}
