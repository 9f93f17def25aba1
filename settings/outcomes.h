// What the agent did, kept for the operator under the settings key beside
// the progress values, and reported to the system's event log: the outcome
// of each start, each completed pass, each restore, and the units of a pass.
// The status program reads the same values and words.
#pragma once

#include <cstdint>
#include <span>

#include "platform/types.h"

// Values under the settings key.
constexpr const char* LAST_START_VALUE = "VireonLastStart";        // REG_BINARY FILETIME: when the start decided
constexpr const char* LAST_OUTCOME_VALUE = "VireonLastOutcome";    // REG_DWORD: a StartOutcome
constexpr const char* LAST_PASS_VALUE = "VireonLastPass";          // REG_BINARY FILETIME: the last completed pass
constexpr const char* LAST_RESTORE_VALUE = "VireonLastRestore";    // REG_BINARY FILETIME: the last restore
constexpr const char* RESTORE_RESULT_VALUE = "VireonRestoreResult";  // REG_DWORD: a RestoreResult
constexpr const char* UNIT_COUNT_VALUE = "VireonUnitCount";        // REG_DWORD: pages or sectors of a pass
// REG_DWORD: the messages to the hidden window that the agent ignored,
// since it did not ask for them (agent/message_guard.h).
constexpr const char* FORGED_MESSAGES_VALUE = "VireonForgedMessages";
// REG_BINARY FILETIME: when a stop notification paused the refresh; 0 once a
// start notification or a new start of the agent ends the pause.
constexpr const char* PAUSED_VALUE = "VireonPausedAt";

// Event ids of the source "Vireon", one per outcome and kind of event, so
// that a fleet's rules can pick each out; vireon_events.mc holds their texts.
// Never renumber, only add.
constexpr uint32_t EVENT_START_OUTCOME_BASE = 100;  // + the StartOutcome
constexpr uint32_t EVENT_PASS_COMPLETED = 200;
constexpr uint32_t EVENT_RESTORE_BASE = 300;        // + the RestoreResult
// A cut write's mark that the start set aside, leaving the flash as it is
// (another program's BIOS, another board's backup, a record it cannot read).
constexpr uint32_t EVENT_MARK_SET_ASIDE = 310;

// A volatile key under the settings key, gone at the next boot: which of the
// outcomes reported once per boot were reported (bit 1 << outcome).
constexpr const char* THIS_BOOT_KEY = "VireonThisBoot";
constexpr const char* REPORTED_THIS_BOOT_VALUE = "VireonReported";
// A burst of messages to the hidden window that the agent ignored
// (agent/message_guard.h).
constexpr uint32_t EVENT_FORGED_MESSAGES = 500;

// The stored numbers are part of the status program's documented output:
// never renumber, only add.
enum StartOutcome : uint32_t {
    OUTCOME_NONE = 0,  // no start recorded
    OUTCOME_REFRESH_STARTED = 1,
    OUTCOME_RESTORED = 2,
    OUTCOME_RESTORE_FAILED = 3,
    OUTCOME_NOT_NEEDED = 4,
    OUTCOME_NOT_ADMITTED = 5,
    OUTCOME_NO_EEPROM = 6,
    OUTCOME_ERASED = 7,
    OUTCOME_TOOL_RUNNING = 8,
    OUTCOME_NO_GEOMETRY = 9,
    OUTCOME_TIMER_FAILED = 10,
    OUTCOME_DISABLED = 11,
    OUTCOME_NO_BOARD = 12,
    OUTCOME_ANOTHER_INSTANCE = 13,
    OUTCOME_FIRST_RUN_WAIT = 14,
    OUTCOME_REWRITE_FAILED = 15,
    OUTCOME_READ_FAILED = 16,
    OUTCOME_NO_BACKUP = 17,
};

enum RestoreResult : uint32_t {
    RESTORE_NONE = 0,  // no restore recorded
    RESTORE_WRITTEN = 1,
    RESTORE_NO_BACKUP = 2,
    RESTORE_WRITE_FAILED = 3,
};

// How the operator should take an outcome. NotApplicable: a machine the
// agent has nothing to do on (no board of the maker, or switched off);
// reported once per boot at most.
enum class OutcomeKind { Working, Idle, Attention, NotApplicable };

struct OutcomeFacts {
    uint32_t code;
    const char* name;   // the --json form
    const char* words;  // plain words
    uint16_t eventType;
    OutcomeKind kind;
};

// The facts of a start outcome; an unknown code gives the row of code 0.
const OutcomeFacts& StartOutcomeFacts(uint32_t outcome);
// Every start outcome, in the order of their codes.
std::span<const OutcomeFacts> AllStartOutcomes();
uint32_t StartOutcomeEventId(uint32_t outcome);
uint32_t RestoreEventId(uint32_t result);
uint16_t RestoreEventType(uint32_t result);
// "restored", "no usable backup", ... and the --json name.
const char* RestoreResultWords(uint32_t result);
const char* RestoreResultName(uint32_t result);

// "YYYY-MM-DD hh:mm:ss" of a local FILETIME, or "never" for 0 or a count
// that is no date.
void FormatFileTime(uint64_t fileTime, char* text, uint32_t size);

// The local time now as a FILETIME.
uint64_t NowFileTime();
// One event of the source "Vireon", its text as its one insertion string.
void ReportAgentEvent(uint16_t type, uint32_t eventId, const char* text);

// Stores the outcome and the time now, and reports it (a NotApplicable one
// only at its first start of the boot). A second instance reports only: the
// values belong to the instance that runs.
uint32_t RecordStartOutcome(uint32_t outcome);
// After the last unit of a pass (or a whole-image rewrite that stands for
// it): the time now; the event names the units and the next planned pass.
// The pass's lost bits are kept and reported beside it (flash_health.h).
uint32_t RecordPassCompleted(uint32_t unitCount);
uint32_t RecordRestore(uint32_t result);
uint32_t RecordUnitCount(uint32_t unitCount);
// paused 1: the time now, as a stop notification pauses the refresh; 0: the
// pause is over (nothing is written when none was recorded).
uint32_t RecordRefreshPaused(uint32_t paused);
