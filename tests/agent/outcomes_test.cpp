// What each start, pass and restore leaves for the operator: the outcome
// values under the settings key and the events of the source "Vireon".
#include <fstream>

#include "agent/startup.h"
#include "agent/verification.h"
#include "image/backup.h"
#include "settings/outcomes.h"
#include "tests/agent/engine_fixture.h"

namespace agent_test {
namespace {

using testing::HasSubstr;

// These are the two answers OnCreate gives for WM_CREATE: 0 lets window creation go on, while -1
// makes Windows destroy the window and the creating call fail.
constexpr intptr_t ACCEPTED = 0;
constexpr intptr_t REFUSED = -1;
const std::vector<std::string> ENABLED = {"\"HVEnable\"=dword:00000001"};

// Yields local time as a file time with no zone conversion. The tests compare it directly with the
// stored dates, so both sides have to be on the same local scale. The result stays 0 if the
// conversion writes nothing.
uint64_t Now() {
    platform::SystemTime now = {};
    platform::Clock().GetLocalTime(&now);
    uint64_t fileTime = 0;
    platform::Clock().SystemTimeToFileTime(&now, &fileTime);
    return fileTime;
}

class Outcomes : public EngineFixture {
protected:
    // A named mutex exists as long as a handle to it is open, so one left behind by the
    // ToolRunning case would make later tests in the same process see a running tool.
    ~Outcomes() override {
        if (tool != nullptr) platform::Mutexes().CloseHandle(tool);
    }

    // A missing value reads as 0xDEAD, which keeps "never written" apart from a stored 0;
    // ARestoreLeavesItsTimeAndResult relies on this before its first restore.
    uint32_t Dword(const char* name) { return ReadDwordValue(gAgentState.settingsKey, name, 0xDEAD); }
    // The tests read 0 as "no such date": no pass completed yet, or no pause in force.
    uint64_t Date(const char* name) { return ReadFileTimeValue(gAgentState.settingsKey, name); }
    std::vector<posix::EventLog::Event> Events() { return host.host().eventLog().Events(); }

    // Damages the BIOS on the part so that its checksum fails.
    void CorruptFlash() {
        // Opening with in and out together neither creates nor truncates the file, so it must
        // already exist, and only the byte at 0x200 changes. The stream is flushed and closed on
        // return, so a Locate that follows finds the damage on disk.
        std::fstream contents(host.StatePath("flash.bin"), std::ios::in | std::ios::out | std::ios::binary);
        contents.seekp(0x200);
        contents.put(static_cast<char>(0xA5));
    }

    // Stays null except in the ToolRunning case; held here rather than in the test body so that it
    // is released even when an ASSERT leaves the test early.
    platform::Handle tool = nullptr;
};

// What a case does to the located board before the window is created.
enum class Arrange { Nothing, ToolRunning, RomOfNoBytes, TimerFails, CorruptedWithoutBackup };

// The fields up to part are the setup; created, outcome and eventType are what OnCreate must
// return, store and report for it.
struct StartCase {
    const char* name;
    Arrange arrange;
    uint32_t deviceId;
    sim::PartKind part;
    intptr_t created;
    uint32_t outcome;
    uint16_t eventType;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

class StartOutcome : public Outcomes, public testing::WithParamInterface<StartCase> {};

TEST_P(StartOutcome, IsStoredWithItsTimeAndReported) {
    const StartCase& row = GetParam();
    Locate(row.deviceId, 0x80, row.part, ENABLED);
    uint32_t lastError = 0;
    switch (row.arrange) {
        case Arrange::Nothing:
            break;
        case Arrange::ToolRunning:
            // The mutex has to exist before OnCreate runs, since its presence is what makes the
            // start refuse with OUTCOME_TOOL_RUNNING.
            tool = platform::Mutexes().CreateMutex("CORVASH_MUTEX_NAME", &lastError);
            break;
        case Arrange::RomOfNoBytes:
            // Set after Locate, which fills in the board; the other way round the size would be
            // overwritten. A size of zero leads to OUTCOME_ERASED.
            gAgentState.board.romSize = 0;
            break;
        case Arrange::TimerFails:
            windows.failSetTimer = true;
            break;
        case Arrange::CorruptedWithoutBackup:
            CorruptFlash();
            // The board is located again so that the start works on the damaged contents. No start
            // ran before the damage, so there is no backup to restore from.
            Locate(row.deviceId, 0x80, row.part, ENABLED);
            break;
    }
    // The stored start time can't be known exactly, so it is bracketed by one reading before the
    // start and one after it.
    uint64_t before = Now();
    EXPECT_EQ(OnCreate(window), row.created);
    uint64_t after = Now();

    EXPECT_EQ(Dword(LAST_OUTCOME_VALUE), row.outcome);
    EXPECT_GE(Date(LAST_START_VALUE), before);
    EXPECT_LE(Date(LAST_START_VALUE), after);
    std::vector<posix::EventLog::Event> events = Events();
    // Has to be an ASSERT: calling back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(events.empty());
    // The start event is compared as the last one because a start can log others before it, such
    // as the result of a restore.
    EXPECT_EQ(events.back().eventId, 100 + row.outcome) << "one id per outcome";
    EXPECT_EQ(events.back().type, row.eventType);
    EXPECT_THAT(events.back().text, HasSubstr(StartOutcomeFacts(row.outcome).words));
}

// The row names become part of the test names, so they must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Starts, StartOutcome,
    testing::Values(StartCase{"RefreshStarted", Arrange::Nothing, DEVID_D, sim::PartKind::SerialA, ACCEPTED,
                              OUTCOME_REFRESH_STARTED, platform::EVENTLOG_INFORMATION_TYPE},
                    StartCase{"ToolRunning", Arrange::ToolRunning, DEVID_D, sim::PartKind::SerialA, REFUSED,
                              OUTCOME_TOOL_RUNNING, platform::EVENTLOG_WARNING_TYPE},
                    StartCase{"Erased", Arrange::RomOfNoBytes, DEVID_D, sim::PartKind::SerialA, REFUSED, OUTCOME_ERASED,
                              platform::EVENTLOG_ERROR_TYPE},
                    StartCase{"NotAdmitted", Arrange::Nothing, DEVID_B1, sim::PartKind::Parallel64K, REFUSED,
                              OUTCOME_NOT_ADMITTED, platform::EVENTLOG_INFORMATION_TYPE},
                    StartCase{"TimerFailed", Arrange::TimerFails, DEVID_D, sim::PartKind::SerialA, REFUSED,
                              OUTCOME_TIMER_FAILED, platform::EVENTLOG_ERROR_TYPE},
                    StartCase{"CorruptedWithoutBackup", Arrange::CorruptedWithoutBackup, DEVID_D,
                              sim::PartKind::SerialA, REFUSED, OUTCOME_RESTORE_FAILED, platform::EVENTLOG_ERROR_TYPE}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A machine without a board of the maker, or switched off, reports it at the
// first such start of a boot only; every other outcome at every start. Each
// start's outcome is stored all the same.
constexpr uint32_t NEW_BOOT = 0;

struct QuietCase {
    const char* name;
    std::vector<uint32_t> starts;  // outcomes, NEW_BOOT between boots
    std::vector<uint32_t> eventIds;
};

void PrintTo(const QuietCase& row, std::ostream* out) { *out << row.name; }

class OncePerBoot : public Outcomes, public testing::WithParamInterface<QuietCase> {};

TEST_P(OncePerBoot, QuietOutcomesAreReportedAtTheBootsFirstStart) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    // Only events logged from here on are compared, so whatever the setup reported does not count.
    size_t before = Events().size();
    for (uint32_t outcome : GetParam().starts) {
        if (outcome == NEW_BOOT) {
            // What the boot leaves of the volatile key: nothing.
            platform::RegKey bootKey = nullptr;
            // CreateKey opens the key if an earlier start in the row already made it, and creates
            // it otherwise, so a NEW_BOOT entry works in either position.
            platform::Registry().CreateKey(gAgentState.settingsKey, THIS_BOOT_KEY, nullptr, 0,
                                           platform::KEY_ALL_ACCESS, &bootKey);
            ASSERT_NE(bootKey, nullptr);
            // Clearing the value stands for the loss of the volatile key: with 0 stored, no quiet
            // outcome counts as reported, and the next one logs its event again.
            WriteDwordValue(bootKey, REPORTED_THIS_BOOT_VALUE, 0);
            platform::Registry().CloseKey(bootKey);
            continue;
        }
        RecordStartOutcome(outcome);
        // Checked inside the loop, so a start whose event is held back must still store its
        // outcome.
        EXPECT_EQ(Dword(LAST_OUTCOME_VALUE), outcome);
    }
    std::vector<uint32_t> ids;
    std::vector<posix::EventLog::Event> events = Events();
    for (size_t i = before; i < events.size(); ++i) ids.push_back(events[i].eventId);
    EXPECT_EQ(ids, GetParam().eventIds);
}

// The ids are 100 plus the outcome, so 112 is no board, 111 disabled and 108 tool running.
// EachQuietOutcomeOnce shows that the two quiet outcomes are remembered separately: four
// alternating starts give only 112 and 111. Remembering just the last one would give four events.
INSTANTIATE_TEST_SUITE_P(
    Boots, OncePerBoot,
    testing::Values(QuietCase{"NoBoardTwice", {OUTCOME_NO_BOARD, OUTCOME_NO_BOARD}, {112}},
                    QuietCase{"NoBoardAfterANewBoot", {OUTCOME_NO_BOARD, NEW_BOOT, OUTCOME_NO_BOARD}, {112, 112}},
                    QuietCase{"EachQuietOutcomeOnce",
                              {OUTCOME_NO_BOARD, OUTCOME_DISABLED, OUTCOME_NO_BOARD, OUTCOME_DISABLED},
                              {112, 111}},
                    QuietCase{"OthersEveryTime", {OUTCOME_TOOL_RUNNING, OUTCOME_TOOL_RUNNING}, {108, 108}},
                    QuietCase{"AnotherOutcomeBetweenDoesNotRepeatIt",
                              {OUTCOME_NO_BOARD, OUTCOME_TOOL_RUNNING, OUTCOME_NO_BOARD}, {112, 108}}),
    [](const testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

TEST_F(Outcomes, ARefreshStartedKeepsTheUnitsOfThePass) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    ASSERT_EQ(OnCreate(window), ACCEPTED);
    ASSERT_EQ(gAgentState.board.geometry.totalSize, 131072u);
    EXPECT_EQ(Dword(UNIT_COUNT_VALUE), gAgentState.board.geometry.sectorCount);
}

// A stop notification pauses the refresh until a start notification or the
// agent's next start; the status program tells the pause from the mark.
TEST_F(Outcomes, AStopNotificationMarksThePauseUntilAStartEndsIt) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    ASSERT_EQ(OnCreate(window), ACCEPTED);
    EXPECT_EQ(Date(PAUSED_VALUE), 0u);
    ASSERT_EQ(OnNotify(window, NOTIFY_VIREON_STOP), 1u);
    uint64_t paused = Date(PAUSED_VALUE);
    EXPECT_NE(paused, 0u);
    EXPECT_LE(paused, Now());
    ASSERT_EQ(OnNotify(window, NOTIFY_VIREON_START), 1u);
    EXPECT_EQ(Date(PAUSED_VALUE), 0u);

    ASSERT_EQ(OnNotify(window, NOTIFY_VIREON_STOP), 1u);
    ASSERT_NE(Date(PAUSED_VALUE), 0u);
    // Called directly in place of a whole second start, which shows that recording the outcome is
    // itself what clears the pause.
    RecordStartOutcome(OUTCOME_REFRESH_STARTED);
    EXPECT_EQ(Date(PAUSED_VALUE), 0u) << "a new start refreshes again";
}

TEST_F(Outcomes, APartRefreshedByPagesKeepsItsPageCount) {
    Locate(DEVID_A0, 0, sim::PartKind::Parallel32K, ENABLED);
    ASSERT_EQ(OnCreate(window), ACCEPTED);
    EXPECT_EQ(Dword(UNIT_COUNT_VALUE), gAgentState.board.geometry.pageCount) << "a part refreshed by pages";
    EXPECT_EQ(Dword(UNIT_COUNT_VALUE), 512u);
}

TEST_F(Outcomes, ARestoreLeavesItsTimeAndResult) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    // Without this start there would be no backup, and the second one would end in
    // RESTORE_NO_BACKUP as in the next test.
    ASSERT_EQ(OnCreate(window), ACCEPTED);  // the first start makes the backup
    EXPECT_EQ(Dword(RESTORE_RESULT_VALUE), 0xDEADu) << "no restore yet";
    CorruptFlash();

    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    uint64_t before = Now();
    EXPECT_EQ(OnCreate(window), ACCEPTED);
    EXPECT_EQ(Dword(RESTORE_RESULT_VALUE), RESTORE_WRITTEN);
    EXPECT_GE(Date(LAST_RESTORE_VALUE), before);
    EXPECT_EQ(Dword(LAST_OUTCOME_VALUE), OUTCOME_RESTORED);

    std::vector<posix::EventLog::Event> events = Events();
    // At least three events: one from the first start, then the restore's result and the outcome
    // of the second start. The restore's is therefore next to last, and the last is 102, the
    // outcome 2 for restored.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2].eventId, 301u);
    EXPECT_EQ(events[events.size() - 2].text, "Vireon restore of the corrupted BIOS: restored from the backup.");
    EXPECT_EQ(events.back().eventId, 102u);
    EXPECT_EQ(events.back().type, platform::EVENTLOG_WARNING_TYPE);
}

TEST_F(Outcomes, ACorruptedBiosWithoutABackupIsARestoreThatFoundNone) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    CorruptFlash();
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    EXPECT_EQ(OnCreate(window), REFUSED);
    EXPECT_EQ(Dword(RESTORE_RESULT_VALUE), RESTORE_NO_BACKUP);
    EXPECT_NE(Date(LAST_RESTORE_VALUE), 0u);
    // This is the first event of the test, as nothing was started before the refused start.
    EXPECT_EQ(Events().front().type, platform::EVENTLOG_ERROR_TYPE);
}

// The checks before the window: each stop leaves its outcome; a second
// instance leaves the running one's values alone.
TEST_F(Outcomes, StartUpStopsBeforeTheWindowAreRecorded) {
    // With no values in the store HVEnable is missing, which counts as disabled.
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, {});
    EXPECT_EQ(AgentRun(), 0u);
    EXPECT_EQ(Dword(LAST_OUTCOME_VALUE), OUTCOME_DISABLED);
    AgentClose();

    PlugBoard(*absent);
    host.WriteStore(StoreFor(KEY_PATH, ENABLED));
    AgentInit();
    EXPECT_EQ(AgentRun(), 0u);
    EXPECT_EQ(Dword(LAST_OUTCOME_VALUE), OUTCOME_NO_BOARD);
    const uint64_t noBoardTime = Date(LAST_START_VALUE);
    AgentClose();

    AgentInit();
    uint32_t lastError = 0;
    // Holding the instance mutex here plays the part of the running agent. It is released only
    // after AgentRun has returned.
    platform::Handle running = platform::Mutexes().CreateMutex("VIREON_MUTEX_NAME", &lastError);
    EXPECT_EQ(AgentRun(), 0u);
    platform::Mutexes().CloseHandle(running);
    EXPECT_EQ(Dword(LAST_OUTCOME_VALUE), OUTCOME_NO_BOARD) << "the running instance's outcome stands";
    EXPECT_EQ(Date(LAST_START_VALUE), noBoardTime);
    EXPECT_THAT(Events().back().text, HasSubstr("another instance was already running"));
    AgentClose();
}

TEST_F(Outcomes, TheLastUnitOfAPassRecordsThePass) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED);
    ASSERT_EQ(OnCreate(window), ACCEPTED);
    uint32_t count = gAgentState.board.geometry.sectorCount;
    // Two units remain: the first timer step writes unit count - 2 and must not record a pass, the
    // second writes count - 1 and completes it.
    SetRefreshIndex(count - 2);
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_EQ(Date(LAST_PASS_VALUE), 0u) << "not the last unit";
    uint64_t before = Now();
    OnTimer(window, STEP_TIMER_ID);
    EXPECT_GE(Date(LAST_PASS_VALUE), before);
    EXPECT_LE(Date(LAST_PASS_VALUE), Now());

    char next[32];
    FormatFileTime(GetNextRefresh(), next, sizeof(next));
    EXPECT_EQ(Events().back().eventId, EVENT_PASS_COMPLETED);
    EXPECT_EQ(Events().back().text, "Vireon refresh pass completed: " + std::to_string(count) +
                                        " units written; next pass " + next + ".");
    // The event text is built from GetNextRefresh itself and would match whatever date that
    // returned; this literal pins the date.
    EXPECT_STREQ(next, "2003-03-17 03:00:00");
}

TEST_F(Outcomes, ARewriteThatFailsLeavesTheCloseForTheOperator) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, ENABLED, [](sim::BoardDescription& d) {
        d.partFaults.protectionStuck = true;
    });
    // OnCreate is not called here, so the test prepares by hand what the rewrite needs: the image
    // in the buffer, the geometry and a backup file. The image is read first because
    // WriteBackupFile saves that buffer.
    ReadFlash(&gAgentState.board, gAgentState.ImageBuffer, 0, gAgentState.board.romSize);
    gAgentState.board.geometry = FlashGeometry{256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
    ASSERT_EQ(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer), 1u);
    EXPECT_EQ(RefreshNextSector(window, 4), 0u);
    EXPECT_EQ(Dword(LAST_OUTCOME_VALUE), OUTCOME_REWRITE_FAILED);
    EXPECT_EQ(Date(LAST_PASS_VALUE), 0u);
    EXPECT_EQ(Events().back().type, platform::EVENTLOG_ERROR_TYPE);
}

TEST(OutcomeWords, EveryCodeHasItsOwnRowAndUnknownCodesReadAsNone) {
    // Relies on the codes running without gaps from OUTCOME_NONE to OUTCOME_NO_BACKUP. A code
    // added after the last one needs this bound moved, or its row goes unchecked.
    for (uint32_t code = OUTCOME_NONE; code <= OUTCOME_NO_BACKUP; ++code) {
        EXPECT_EQ(StartOutcomeFacts(code).code, code);
    }
    EXPECT_EQ(StartOutcomeFacts(999).code, OUTCOME_NONE);
    EXPECT_STREQ(RestoreResultName(RESTORE_WRITE_FAILED), "write-failed");
    EXPECT_STREQ(RestoreResultName(77), "none");
    char text[32];
    FormatFileTime(0, text, sizeof(text));
    EXPECT_STREQ(text, "never");
}

}  // namespace
}  // namespace agent_test
