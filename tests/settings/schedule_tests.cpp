/*
 * Checks how the agent plans its next pass, measures the delay until then, recognises a first run
 * and sleeps through the first wait. Most tests are tables: a row gives the stored values and the
 * expected outcome, and one body runs it on an AgentFixture whose clock starts at a known moment.
 * Dates are FILETIME counts measured from now', the start moved up to the next whole second. The
 * order inside a body matters: loading a store clears gAgentState, so state fields, the log and
 * file wrappers are set only after it.
 */
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "device/board_context.h"
#include "platform/platform.h"
#include "settings/outcomes.h"
#include "settings/schedule.h"
#include "settings/settings.h"
#include "tests/settings/agent_fixture.h"

using settingstest::AgentFixture;
using settingstest::LocalTime;
using settingstest::MARCH_17_0300;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// FILETIME values of local times; the default start is 2003-03-10 14:22:05.300,
// so now' is 14:22:06.000 of that day.
constexpr uint64_t UNITS_PER_DAY = 864000000000ull;
constexpr uint64_t MARCH_10_0400 = 126917424000000000ull;      // 2003-03-10 04:00:00.000
// An eleven-hour step from 04:00, a 24th of a day being 36000000000 units.
constexpr uint64_t MARCH_10_1500 = MARCH_10_0400 + 11 * UNITS_PER_DAY / 24;
// A day on from 04:00 and an hour back, which is 03:00 on the 11th.
constexpr uint64_t MARCH_11_0300 = MARCH_10_0400 + UNITS_PER_DAY - UNITS_PER_DAY / 24;
constexpr uint64_t NOW_PRIME = 126917797260000000ull;          // 2003-03-10 14:22:06.000
constexpr uint64_t MARCH_12_0000 = 126919008000000000ull;      // 2003-03-12 00:00:00.000
constexpr uint64_t MARCH_17_030507 = 126923439070000000ull;    // 2003-03-17 03:05:07.000
constexpr uint64_t MARCH_17_040506 = 126923475060000000ull;    // 2003-03-17 04:05:06.000
constexpr uint64_t MARCH_17_142206 = 126923845260000000ull;    // 2003-03-17 14:22:06.000
// NOW_PRIME plus 4294967295 ms, which is 49 days 17:02:47.295: 14:22:06 on March 10 becomes
// 07:24:53.295 on April 29.
constexpr uint64_t APRIL_29_072453 = 126960746932950000ull;    // 2003-04-29 07:24:53.295
constexpr uint64_t NEW_YEAR_0000 = 127173888000000000ull;      // 2004-01-01 00:00:00.000
constexpr uint64_t NEW_YEAR_235959 = 127174751990000000ull;    // 2004-01-01 23:59:59.000
// A FILETIME unit is 100 ns, so a millisecond holds 10000 of them.
constexpr uint64_t UNITS_PER_MS = 10000;

// The log lines are compared whole, so these texts and the two builders below must match the
// agent's letter for letter, spelling and full stops included.
const std::string UPDATE_LINE = "KTXVR: Update Next refresh date in the registry.";
const std::string DELAY_LINE = "KTXVR: Get next refresh all pages delay.";
const std::string NEGATIVE_LINE = "KTXVR: Delay is lower than 0, use 0 milli-second.";

std::string ScheduledLine(const char* date) {
    return std::string("KTXVR: The next refresh is schedulled for the ") + date;
}

std::string DelayReportLine(const char* parts) { return std::string("KTXVR: Next refresh will be in: ") + parts; }

// The start of the clock and the stored values go in; the planned date comes out twice, as a
// FILETIME and as the text the log shows for it.
struct PlanCase {
    const char* name;
    platform::SystemTime start;
    std::string valueLines;
    uint64_t planned;
    const char* scheduledDate;
};

void PrintTo(const PlanCase& row, std::ostream* out) { *out << row.name; }

class UpdateNextRefreshDateTest : public ::testing::TestWithParam<PlanCase> {};

// The same date must turn up in three places: in memory through GetNextRefresh, in the settings
// key as eight bytes, and in the log.
TEST_P(UpdateNextRefreshDateTest, PlansStoresAndLogsTheNextPass) {
    AgentFixture agent(GetParam().start);
    agent.LoadStore(GetParam().valueLines);
    // Started only now because LoadStore closes the log and clears the state. It also keeps
    // anything logged during loading out of the exact list of lines expected below.
    agent.StartLog();

    EXPECT_EQ(UpdateNextRefreshDate(), 1u);

    EXPECT_EQ(GetNextRefresh(), GetParam().planned);
    uint8_t stored[8] = {};
    ASSERT_EQ(ReadBinaryValue(gAgentState.settingsKey, "HVNextRefresh", stored, sizeof(stored)), 1u);
    uint64_t storedDate = 0;
    // The value is stored lowest byte first, so it is put together from stored[7] down. The bytes
    // 00,b8,73,4c,31,ec,c2,01 become 0x01c2ec314c73b800, which is MARCH_17_0300.
    for (int i = 7; i >= 0; --i) storedDate = storedDate << 8 | stored[i];
    EXPECT_EQ(storedDate, GetParam().planned);
    EXPECT_THAT(agent.LogLines(), ElementsAre(UPDATE_LINE, ScheduledLine(GetParam().scheduledDate)));
}

// Both starts are defined before PLAN_CASES because objects at namespace scope are initialized in
// order of definition, and the rows copy them.
const platform::SystemTime MONDAY = testsupport::TestPlatform::DefaultStart();
// Half a second before midnight, so that rounding up to now' changes the second, the day and the
// year together.
const platform::SystemTime YEAR_END = LocalTime(2003, 12, 31, 23, 59, 59, 500);

// The plan is now' plus the interval, with the time of day then replaced by the start time if that
// is valid. By default, March 10 14:22:06 plus seven days is March 17 14:22:06, and 03:00:00 makes
// it March 17 03:00. With an hour's interval the sum is 15:22:06 today: a start time of 15:00 is
// still after now' and stays, while 03:00 has passed and moves to March 11. A bad start time, like
// "None", leaves the sum as it is.
const PlanCase PLAN_CASES[] = {
    {"DefaultsGiveThreeInTheMorningAWeekOn", MONDAY, "", MARCH_17_0300, "03/17/2003 at 03:00:00.000"},
    {"NoneGivesNowPrimePlusTheInterval", MONDAY, "\"VireonStartTime\"=\"None\"", MARCH_17_142206,
     "03/17/2003 at 14:22:06.000"},
    {"SingleDigitFields", MONDAY, "\"VireonStartTime\"=\"3:5:7\"", MARCH_17_030507, "03/17/2003 at 03:05:07.000"},
    {"HourOutOfRangeKeepsNowPrimePlusTheInterval", MONDAY, "\"VireonStartTime\"=\"25:00:00\"", MARCH_17_142206,
     "03/17/2003 at 14:22:06.000"},
    {"SecondOutOfRangeKeepsNowPrimePlusTheInterval", MONDAY, "\"VireonStartTime\"=\"03:00:60\"", MARCH_17_142206,
     "03/17/2003 at 14:22:06.000"},
    {"NegativeHourKeepsNowPrimePlusTheInterval", MONDAY, "\"VireonStartTime\"=\"-1:00:00\"", MARCH_17_142206,
     "03/17/2003 at 14:22:06.000"},
    // 65539 would read as hour 3 if narrowed to 16 bits unchecked.
    {"HourBeyondSixteenBitsKeepsNowPrimePlusTheInterval", MONDAY, "\"VireonStartTime\"=\"65539:0:0\"",
     MARCH_17_142206, "03/17/2003 at 14:22:06.000"},
    {"TwoNumbersKeepNowPrimePlusTheInterval", MONDAY, "\"VireonStartTime\"=\"03:00\"", MARCH_17_142206,
     "03/17/2003 at 14:22:06.000"},
    {"TextWithoutNumbersKeepsNowPrimePlusTheInterval", MONDAY, "\"VireonStartTime\"=\"soon\"", MARCH_17_142206,
     "03/17/2003 at 14:22:06.000"},
    {"UnterminatedStartTimeIsReadWithinItsTenBytes", MONDAY,
     "\"VireonStartTime\"=hex(1):30,34,3a,30,35,3a,30,36,41,42", MARCH_17_040506, "03/17/2003 at 04:05:06.000"},
    // Under a day, a time of day already past on the day of now' + interval
    // moves on by whole days, never to a date before now'.
    {"StartTimeDropsTheMillisecondsOfTheInterval", MONDAY,
     "\"VireonInterval\"=dword:00000001\n\"VireonStartTime\"=\"04:00:00\"", MARCH_10_0400 + UNITS_PER_DAY,
     "03/11/2003 at 04:00:00.000"},
    {"AnHourWithATimeAlreadyPastGoesToTomorrow", MONDAY,
     "\"VireonInterval\"=dword:0036ee80\n\"VireonStartTime\"=\"03:00:00\"", MARCH_11_0300,
     "03/11/2003 at 03:00:00.000"},
    {"AnHourWithATimeStillAheadStaysToday", MONDAY,
     "\"VireonInterval\"=dword:0036ee80\n\"VireonStartTime\"=\"15:00:00\"", MARCH_10_1500,
     "03/10/2003 at 15:00:00.000"},
    {"ATimeOfDayEqualToNowPrimeIsNotAfterIt", MONDAY,
     "\"VireonInterval\"=dword:00000000\n\"VireonStartTime\"=\"14:22:06\"", NOW_PRIME + UNITS_PER_DAY,
     "03/11/2003 at 14:22:06.000"},
    // A day or more keeps its exact date, even when it lies before now' + interval.
    {"ADayKeepsItsExactDate", MONDAY, "\"VireonInterval\"=dword:05265c00\n\"VireonStartTime\"=\"03:00:00\"",
     MARCH_11_0300, "03/11/2003 at 03:00:00.000"},
    {"OneMillisecondInterval", MONDAY, "\"VireonInterval\"=dword:00000001\n\"VireonStartTime\"=\"None\"",
     NOW_PRIME + UNITS_PER_MS, "03/10/2003 at 14:22:06.001"},
    // 0xFFFFFFFF ms times 10000 needs more than 32 bits.
    {"LargestIntervalIsMultipliedIn64Bits", MONDAY, "\"VireonInterval\"=dword:ffffffff\n\"VireonStartTime\"=\"None\"",
     APRIL_29_072453, "04/29/2003 at 07:24:53.295"},
    {"NowPrimeCarriesIntoTheNextYear", YEAR_END, "\"VireonInterval\"=dword:00000000\n\"VireonStartTime\"=\"None\"",
     NEW_YEAR_0000, "01/01/2004 at 00:00:00.000"},
    {"StartTimeAppliesToTheDayOfNowPrime", YEAR_END,
     "\"VireonInterval\"=dword:00000000\n\"VireonStartTime\"=\"23:59:59\"", NEW_YEAR_235959,
     "01/01/2004 at 23:59:59.000"},
};

// The row's name becomes part of the test's name, so googletest needs it to be unique within the
// table and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Schedule, UpdateNextRefreshDateTest, ::testing::ValuesIn(PLAN_CASES),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST(UpdateNextRefreshDate, WritesTheDateToTheFileBeforeReturning) {
    AgentFixture agent;
    agent.LoadStore("");
    UpdateNextRefreshDate();
    // The line is read from the file while the settings key is still open, so the date cannot owe
    // its place there to the closing of the key.
    EXPECT_EQ(agent.StoredLine("HVNextRefresh"), "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01");
}

// A date put straight into the state and the delay it should give. negative tells whether the log
// also reports that the date lies before now', which a delay of 0 alone does not show.
struct DelayCase {
    const char* name;
    OsKind hostOsKind;
    uint64_t nextRefresh;
    uint32_t delayMs;
    bool negative;
    const char* reported;
};

void PrintTo(const DelayCase& row, std::ostream* out) { *out << row.name; }

class GetNextRefreshDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(GetNextRefreshDelayTest, MeasuresFromNowPrimeAndClampsToTheTimerLimit) {
    AgentFixture agent;
    agent.LoadStore("");
    // Both fields are set after LoadStore, which would otherwise clear the one and load the other.
    gAgentState.hostOsKind = GetParam().hostOsKind;
    gAgentState.nextRefresh = GetParam().nextRefresh;
    agent.StartLog();

    // A value no row expects, so a delay of 0 has to have been written by the call.
    uint32_t delay = 12345;
    EXPECT_EQ(GetNextRefreshDelay(&delay), 1u);

    EXPECT_EQ(delay, GetParam().delayMs);
    std::vector<std::string> expected = {DELAY_LINE};
    // The warning comes between the opening line and the report, and the report then shows the
    // delay after it was raised to 0.
    if (GetParam().negative) expected.push_back(NEGATIVE_LINE);
    expected.push_back(DelayReportLine(GetParam().reported));
    EXPECT_THAT(agent.LogLines(), ElementsAreArray(expected));
}

// More than the 2147483647 ms allowed on NT but less than 4294967295, so the same date is clamped
// on one kind of host and kept whole on the others.
constexpr uint64_t THIRTY_DAYS_MS = 2592000000ull;
constexpr uint64_t BEYOND_32_BITS_MS = (1ull << 32) + 5;

// The sign is judged in FILETIME units, before the division to milliseconds: one unit before now'
// logs the warning, while 9999 units after it gives 0 ms without one. In the row with one of each
// unit, 90061000 ms is 86400000 + 3600000 + 60000 + 1000. The report follows the clamped delay, so
// 30 days on NT reads as 2147483647 ms, or 24 days 20:31:23, with the remaining 647 ms dropped.
const DelayCase DELAY_CASES[] = {
    {"NeverPlanned", OS_NT, 0, 0, true, "0 day(s) 0 hour(s) 0 minute(s) and 0 second(s)."},
    {"OneUnitBeforeNowPrime", OS_NT, NOW_PRIME - 1, 0, true, "0 day(s) 0 hour(s) 0 minute(s) and 0 second(s)."},
    {"AtNowPrime", OS_NT, NOW_PRIME, 0, false, "0 day(s) 0 hour(s) 0 minute(s) and 0 second(s)."},
    {"LessThanAMillisecondAhead", OS_NT, NOW_PRIME + UNITS_PER_MS - 1, 0, false,
     "0 day(s) 0 hour(s) 0 minute(s) and 0 second(s)."},
    {"OneOfEachUnit", OS_NT, NOW_PRIME + 90061000 * UNITS_PER_MS, 90061000, false,
     "1 day(s) 1 hour(s) 1 minute(s) and 1 second(s)."},
    {"ThirtyDaysOnNtIsClamped", OS_NT, NOW_PRIME + THIRTY_DAYS_MS * UNITS_PER_MS, 2147483647, false,
     "24 day(s) 20 hour(s) 31 minute(s) and 23 second(s)."},
    {"ThirtyDaysElsewhereIsWhole", OS_OTHER, NOW_PRIME + THIRTY_DAYS_MS * UNITS_PER_MS, 2592000000u, false,
     "30 day(s) 0 hour(s) 0 minute(s) and 0 second(s)."},
    {"ThirtyDaysOnWindows9xIsWhole", OS_WIN9X, NOW_PRIME + THIRTY_DAYS_MS * UNITS_PER_MS, 2592000000u, false,
     "30 day(s) 0 hour(s) 0 minute(s) and 0 second(s)."},
    // Narrowing before the clamp would leave 5 ms.
    {"Beyond32BitsElsewhereIsClampedNotWrapped", OS_OTHER, NOW_PRIME + BEYOND_32_BITS_MS * UNITS_PER_MS, 0xFFFFFFFFu,
     false, "49 day(s) 17 hour(s) 2 minute(s) and 47 second(s)."},
    {"Beyond32BitsOnNtIsClampedNotWrapped", OS_NT, NOW_PRIME + BEYOND_32_BITS_MS * UNITS_PER_MS, 0x7FFFFFFFu, false,
     "24 day(s) 20 hour(s) 31 minute(s) and 23 second(s)."},
};

INSTANTIATE_TEST_SUITE_P(Schedule, GetNextRefreshDelayTest, ::testing::ValuesIn(DELAY_CASES),
                         [](const ::testing::TestParamInfo<DelayCase>& info) { return info.param.name; });

// A stored date the clock cannot convert loads as never planned.
TEST(GetNextRefreshDelay, StoredDateThatIsNoDateGivesZero) {
    AgentFixture agent;
    // The last byte is the highest one, and f0 there sets the top bit of the 64-bit value, beyond
    // what FILETIME conversion accepts. The result must be the same as in the row for a date of 0.
    agent.LoadStore("\"HVNextRefresh\"=hex:00,00,00,00,00,00,00,f0");
    gAgentState.hostOsKind = OS_NT;
    agent.StartLog();
    uint32_t delay = 12345;
    GetNextRefreshDelay(&delay);
    EXPECT_EQ(delay, 0u);
    EXPECT_THAT(agent.LogLines(), ElementsAre(DELAY_LINE, NEGATIVE_LINE,
                                              DelayReportLine("0 day(s) 0 hour(s) 0 minute(s) and 0 second(s).")));
}

// Watches the opening of files, and can refuse the backup file.
class WatchedFiles : public platform::FileApi {
public:
    // The arguments of one CreateFile call. The path is copied into a string, so it can be
    // compared after the caller's buffer is gone.
    struct Opening {
        std::string path;
        uint32_t access;
        uint32_t share;
        uint32_t disposition;
        uint32_t flags;
    };

    // inner is borrowed, not owned: it must outlive this object, as the host's own file facility
    // does in the test below.
    explicit WatchedFiles(platform::FileApi* inner) : inner_(inner) {}

    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override {
        return inner_->GetSystemDirectory(buffer, size);
    }
    platform::Handle CreateFile(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                                uint32_t flags) override {
        // Recorded before the refusal, so an opening that is turned away still counts as an
        // attempt.
        openings.push_back({path, access, share, disposition, flags});
        // The refusal never reaches inner_, so the file stays on the disk as it was and only the
        // opening fails.
        if (refuseBackup && std::string(path).ends_with("HVData.bin")) return platform::InvalidHandle();
        return inner_->CreateFile(path, access, share, disposition, flags);
    }
    uint32_t GetFileSize(platform::Handle file) override { return inner_->GetFileSize(file); }
    int GetFileTime(platform::Handle file, uint64_t* lastWrite) override { return inner_->GetFileTime(file, lastWrite); }
    int ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* countRead) override {
        return inner_->ReadFile(file, buffer, count, countRead);
    }
    int WriteFile(platform::Handle file, const void* buffer, uint32_t count, uint32_t* countWritten) override {
        return inner_->WriteFile(file, buffer, count, countWritten);
    }
    int FlushFileBuffers(platform::Handle file) override { return inner_->FlushFileBuffers(file); }
    int MoveFileReplace(const char* from, const char* to) override { return inner_->MoveFileReplace(from, to); }
    int DeleteFile(const char* path) override { return inner_->DeleteFile(path); }
    int CloseHandle(platform::Handle file) override {
        // Counts the closing of any handle, whichever file it belongs to; the test compares it
        // with the single opening it expects.
        ++closings;
        return inner_->CloseHandle(file);
    }

    bool refuseBackup = false;
    std::vector<Opening> openings;
    int closings = 0;

private:
    platform::FileApi* inner_;
};

// The twin's state folder is a Linux folder: the path is in that form.
std::string BackupPath() {
    char directory[platform::MAX_PATH] = {};
    // Asks the installed facility, which may be a WatchedFiles by then. That call is passed on
    // without being recorded, so working out the path does not disturb the list of openings.
    platform::Files().GetSystemDirectory(directory, sizeof(directory));
    return std::string(directory) + "/HVData.bin";
}

// backupExists and backupRefused are separate so that a file which is there but cannot be opened
// can be told from one that is missing. backupLookedFor is false where the stored index alone
// settles the answer.
struct FirstRunCase {
    const char* name;
    std::string valueLines;
    bool backupExists;
    bool backupRefused;
    uint32_t firstRun;
    bool backupLookedFor;
};

void PrintTo(const FirstRunCase& row, std::ostream* out) { *out << row.name; }

class IsFirstRunTest : public ::testing::TestWithParam<FirstRunCase> {};

TEST_P(IsFirstRunTest, NeedsNoIndexAndNoOpenableBackup) {
    AgentFixture agent;
    // UseStore opens the keys without running LoadSettings, so the answer has to come from the
    // store and the files.
    agent.UseStore(GetParam().valueLines);
    if (GetParam().backupExists) agent.CreateBackupFile();
    // Made after UseStore, which notes the host's facilities for the destructor to restore. Being
    // declared after agent, it is destroyed first, and the destructor swaps it out before closing
    // anything.
    WatchedFiles files(agent.host.facilities().files);
    files.refuseBackup = GetParam().backupRefused;
    agent.host.facilities().files = &files;
    agent.host.Install();

    EXPECT_EQ(IsFirstRun(&gAgentState), GetParam().firstRun);

    if (!GetParam().backupLookedFor) {
        // With an index stored the agent must not touch the disk at all, so not even a failed
        // opening is allowed.
        EXPECT_THAT(files.openings, IsEmpty());
        return;
    }
    ASSERT_EQ(files.openings.size(), 1u);
    const WatchedFiles::Opening& opening = files.openings[0];
    EXPECT_EQ(opening.path, BackupPath());
    EXPECT_EQ(opening.access, platform::GENERIC_READ | platform::GENERIC_WRITE);
    EXPECT_EQ(opening.share, platform::FILE_SHARE_READ);
    EXPECT_EQ(opening.disposition, platform::OPEN_EXISTING);
    EXPECT_EQ(opening.flags, platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_SEQUENTIAL_SCAN);
    bool opened = GetParam().backupExists && !GetParam().backupRefused;
    // A handle that was obtained must be given back exactly once, and a failed opening must not
    // lead to a closing.
    EXPECT_EQ(files.closings, opened ? 1 : 0);
    // Looking for the backup must neither create the file nor remove it.
    EXPECT_EQ(std::filesystem::exists(agent.host.StatePath("HVData.bin")), GetParam().backupExists);
}

// An index of 0 still counts as stored; what matters is that a usable value exists, not its size.
// The number 0x12345678 is the exception, since the agent takes it to mean that nothing was found.
const FirstRunCase FIRST_RUN_CASES[] = {
    {"NothingStored", "", false, false, 1, true},
    {"IndexStored", "\"HVIndex\"=dword:00000000", false, false, 0, false},
    {"IndexHoldingTheSentinelCountsAsMissing", "\"HVIndex\"=dword:12345678", false, false, 1, true},
    {"IndexOfAnotherTypeCountsAsMissing", "\"HVIndex\"=\"0\"", false, false, 1, true},
    {"BackupPresent", "", true, false, 0, true},
    {"BackupThatCannotBeOpenedCountsAsAbsent", "", true, true, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Schedule, IsFirstRunTest, ::testing::ValuesIn(FIRST_RUN_CASES),
                         [](const ::testing::TestParamInfo<FirstRunCase>& info) { return info.param.name; });

// waits says whether the first-run wait takes place, and planned whether it had to work out a date
// first. They differ when a date is already stored: the agent then waits for that date and plans
// nothing.
struct WaitCase {
    const char* name;
    uint32_t deviceId;
    std::string valueLines;
    bool backupExists;
    bool waits;
    uint64_t plannedDate;   // nextRefresh after the call
    uint64_t sleptMs;
    bool planned;           // a date was planned and stored by the call
    uint32_t sleeps;        // a date beyond the longest timer takes more than one
    OsKind hostOsKind = OS_NT;
};

void PrintTo(const WaitCase& row, std::ostream* out) { *out << row.name; }

class WaitForFirstRefreshTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForFirstRefreshTest, SleepsOnlyOnAFirstRunOfFamilyCOrD) {
    AgentFixture agent;
    agent.LoadStore(GetParam().valueLines);
    gAgentState.hostOsKind = GetParam().hostOsKind;
    gAgentState.board.deviceId = GetParam().deviceId;
    if (GetParam().backupExists) agent.CreateBackupFile();
    // Both copies of the date are noted before the call, so that rows which plan nothing can show
    // that neither one changed.
    const uint64_t storedBefore = ReadFileTimeValue(gAgentState.settingsKey, "HVNextRefresh");
    const uint64_t loadedDate = GetNextRefresh();

    EXPECT_EQ(WaitForFirstRefresh(&gAgentState), 1u);

    // The number of sleeps is checked beside their total because a date already past still makes
    // one call, of 0 ms, while a run that does not wait makes none.
    EXPECT_EQ(agent.host.clock().SleepCalls(), GetParam().sleeps);
    EXPECT_EQ(agent.host.clock().SleptMilliseconds(), GetParam().sleptMs);
    const uint64_t storedAfter = ReadFileTimeValue(gAgentState.settingsKey, "HVNextRefresh");
    // plannedDate is compared only in rows that plan; in the others the loaded date and the stored
    // one must stand as they were.
    if (GetParam().planned) {
        EXPECT_EQ(GetNextRefresh(), GetParam().plannedDate);
        EXPECT_EQ(storedAfter, GetParam().plannedDate);
    } else {
        EXPECT_EQ(GetNextRefresh(), loadedDate);
        EXPECT_EQ(storedAfter, storedBefore);
    }
    // The wait is what the operator sees of the start until the first pass.
    EXPECT_EQ(ReadDwordValue(gAgentState.settingsKey, LAST_OUTCOME_VALUE, OUTCOME_NONE),
              GetParam().waits ? OUTCOME_FIRST_RUN_WAIT : OUTCOME_NONE);
}

// Each sleep is measured afresh from the next whole second. For the date 60 days on, two sleeps of
// 2147483647 ms end on April 29 at 07:24:52.594; from 07:24:53 there are 923707000 ms left, and
// the three add up to 5218674294. In the row with the wait switched off, HVSettings is 2, so a
// value other than zero is not enough to turn the wait on.
const WaitCase WAIT_CASES[] = {
    {"FamilyDWithNothingStored", DEVID_D, "", false, true, MARCH_17_0300, 563874000, true, 1},
    {"FamilyCWithNothingStored", DEVID_C, "", false, true, MARCH_17_0300, 563874000, true, 1},
    {"FamilyDStoredDateStands", DEVID_D, "\"HVNextRefresh\"=hex:00,c0,15,53,2a,e8,c2,01", false, true, MARCH_12_0000,
     121074000, false, 1},
    {"FamilyDStoredDateInThePastSleepsZero", DEVID_D, "\"HVNextRefresh\"=hex:00,80,d8,d3,ce,e5,c2,01", false, true, 0,
     0, false, 1},
    // 30 days: the longest sleep, then the rest from the next whole second,
    // 0.647 s later than the first sleep's end (it began at 14:22:05.300).
    {"FamilyDLongIntervalSleepsOnNtUntilItsDate", DEVID_D,
     "\"VireonInterval\"=dword:9a7ec800\n\"VireonStartTime\"=\"None\"", false, true,
     NOW_PRIME + THIRTY_DAYS_MS * UNITS_PER_MS, 2147483647 + 444517000ull, true, 2},
    // A stored 2003-05-10 00:00:00, 60 days on: beyond two of the longest sleeps.
    {"FamilyDStoredDateBeyondTwoLongestSleepsOnNt", DEVID_D, "\"HVNextRefresh\"=hex:00,00,75,19,87,16,c3,01", false,
     true, 0, 5218674294ull, false, 3},
    // Elsewhere the delay is 0xFFFFFFFF ms, which Sleep takes as for ever: the
    // sleeps are the same pieces.
    {"FamilyDStoredDateBeyondTwoLongestSleepsElsewhere", DEVID_D, "\"HVNextRefresh\"=hex:00,00,75,19,87,16,c3,01",
     false, true, 0, 5218674294ull, false, 3, OS_OTHER},
    {"FamilyBReturnsAtOnce", DEVID_B0, "", false, false, 0, 0, false, 0},
    {"FamilyAReturnsAtOnce", DEVID_A1, "", false, false, 0, 0, false, 0},
    {"WaitSwitchedOff", DEVID_D, "\"HVSettings\"=dword:00000002", false, false, 0, 0, false, 0},
    {"IndexStored", DEVID_D, "\"HVIndex\"=dword:00000000", false, false, 0, 0, false, 0},
    {"BackupPresent", DEVID_D, "", true, false, 0, 0, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Schedule, WaitForFirstRefreshTest, ::testing::ValuesIn(WAIT_CASES),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// The whole first-run wait on the virtual clock: plan, store, report, sleep
// until the planned moment.
TEST(WaitForFirstRefresh, FamilyDSleepsOnTheClockUntilThePlannedPass) {
    AgentFixture agent;
    agent.LoadStore("");
    gAgentState.hostOsKind = OS_NT;
    gAgentState.board.deviceId = DEVID_D;
    agent.StartLog();

    // The result is not checked here, as the table above does that; this test follows the traces
    // the call leaves in the file, the log and the clock.
    WaitForFirstRefresh(&gAgentState);

    EXPECT_EQ(agent.StoredLine("HVNextRefresh"), "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01");
    // The order shows the steps: the date is planned and logged before the delay is measured from
    // it. The 563874 seconds from now' to 03:00 on March 17 are 6 days, 12 hours, 37 minutes and
    // 54 seconds.
    EXPECT_THAT(agent.LogLines(),
                ElementsAre(UPDATE_LINE, ScheduledLine("03/17/2003 at 03:00:00.000"), DELAY_LINE,
                            DelayReportLine("6 day(s) 12 hour(s) 37 minute(s) and 54 second(s).")));
    // now' rounded the start up to a whole second, so the sleep ends 0.7 s early.
    platform::SystemTime after = {};
    platform::Clock().GetLocalTime(&after);
    EXPECT_EQ(after.wDay, 17);
    EXPECT_EQ(after.wHour, 2);
    EXPECT_EQ(after.wMinute, 59);
    EXPECT_EQ(after.wSecond, 59);
    // The sleep is a whole number of seconds, so the 300 ms of the starting time are still there
    // at the end.
    EXPECT_EQ(after.wMilliseconds, 300);
}

}  // namespace
