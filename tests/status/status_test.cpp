// The status program's reading of a state folder: which key, running or not,
// the files, the pass, the outcomes, healthy or attention needed, and the
// JSON form monitoring relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "agent/service.h"
#include "agent/startup.h"
#include "device/board_context.h"
#include "image/backup.h"
#include "image/kept_backups.h"
#include "settings/outcomes.h"
#include "settings/settings.h"
#include "status/status.h"
#include "tests/status/status_files.h"
#include "tests/support/test_platform.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using statustest::Backup;
using statustest::PutLe32;
using statustest::RawCopy;

// The three paths leave out the root: Store writes it in front, CreateKey takes it as a separate
// argument, and the expected settingsKey strings add it again.
constexpr const char* PELLIN_KEY = "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0";
constexpr const char* OSTRAV_KEY = "SYSTEM\\CurrentControlSet\\Services\\Ostrav\\Device0";
constexpr const char* STANDARD_KEY = "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0";
// 2003-03-10 14:22:05 and 2003-03-17 03:00:00 as stored FILETIMEs.
constexpr const char* MARCH_10 = "hex:80,e4,c2,6c,10,e7,c2,01";
// The bytes are stored lowest first: read from the last to the first they give 0x01C2EC314C73B800.
// MARCH_10 read the same way is the 0x01C2E7106CC2E480 that later tests write as a number.
constexpr const char* MARCH_17 = "hex:00,b8,73,4c,31,ec,c2,01";

// Sets up a state folder and a registry for each test, with the instance mutex as the sign of a
// living agent. GoogleTest builds a new fixture for each test and each row, so nothing carries
// over between them. Tests arrange the registry, files and mutex first and read the status after
// that, since a status is a snapshot of that moment.
class Status : public testing::Test {
protected:
    // Takes pairs of a key path and its value lines, already in registry file syntax, and writes
    // them as one store text. The empty line before each header sets the sections apart, and each
    // value gets its CRLF here, so callers pass lines without an ending.
    void Store(const std::vector<std::pair<std::string, std::vector<std::string>>>& keys) {
        std::string text = "Windows Registry Editor Version 5.00\r\n";
        for (const auto& [path, values] : keys) {
            text += "\r\n[HKEY_LOCAL_MACHINE\\" + path + "]\r\n";
            for (const std::string& value : values) text += value + "\r\n";
        }
        host.WriteStore(text);
    }

    // The agent of this folder, refreshing: enabled, started, its mutex held.
    void Refreshing() {
        // Index 2 of 4 units puts the pass at its third sector, and outcome 1 is a started
        // refresh. Most later tests change one thing on this state, so a change here shows up in
        // their expected attention lists and in the full JSON text.
        Store({{PELLIN_KEY,
                {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000002", "\"VireonUnitCount\"=dword:00000004",
                 std::string("\"VireonLastStart\"=") + MARCH_10, "\"VireonLastOutcome\"=dword:00000001",
                 std::string("\"HVNextRefresh\"=") + MARCH_17}}});
        // Both files are made for the same chip and with the same serial number, so the status
        // finds a readable header and two valid images.
        testsupport::WriteFileBytes(host.StatePath("HVData.bin"), Backup(DEVID_D));
        testsupport::WriteFileBytes(host.StatePath("VRData.bin"), RawCopy(DEVID_D));
        HoldMutex();
    }

    // The status takes a held mutex of this name as a running agent. The member is overwritten
    // without closing an earlier handle, so a test that calls this or Refreshing again must close
    // the old one first.
    void HoldMutex() {
        uint32_t lastError = 0;
        mutex = platform::Mutexes().CreateMutex(INSTANCE_MUTEX_NAME, &lastError);
    }

    // The body runs before the members are destroyed, so the mutex is closed while host still
    // exists.
    ~Status() override {
        if (mutex != nullptr) platform::Mutexes().CloseHandle(mutex);
    }

    testsupport::TestPlatform host;
    // Null means that no mutex is held. Whoever closes the handle early must set this back to
    // null, or the destructor closes it a second time.
    platform::Handle mutex = nullptr;
};

TEST_F(Status, ARefreshingAgentIsHealthy) {
    Refreshing();
    status::AgentStatus found = status::ReadAgentStatus(false);
    // The attention list decides health: empty here, it goes with EXIT_HEALTHY, and with one entry
    // in the fault tests it goes with EXIT_ATTENTION.
    EXPECT_THAT(found.attention, IsEmpty());
    EXPECT_EQ(status::ExitCode(found), status::EXIT_HEALTHY);
    EXPECT_EQ(found.settingsKey, std::string("HKEY_LOCAL_MACHINE\\") + PELLIN_KEY);
    EXPECT_TRUE(found.enabled);
    EXPECT_TRUE(found.running);
    EXPECT_TRUE(found.boardKnown);
    EXPECT_EQ(found.chipId, DEVID_D);
    EXPECT_EQ(found.serialNumber, "SN-STATUS-01");
    EXPECT_TRUE(found.backup.present && found.backup.whole && found.backup.valid);
    // 84 bytes of header and 131072 of flash make the 131156 bytes that the JSON test expects as
    // well.
    EXPECT_EQ(found.backup.size, BACKUP_HEADER_SIZE + MAX_FLASH_SIZE);
    EXPECT_NE(found.backup.time, 0u);
    EXPECT_TRUE(found.rawCopy.present && found.rawCopy.whole && found.rawCopy.valid);
    // The index counts from 0 and names the unit to be done next, while the text form counts from
    // 1: index 2 is shown as unit 3 of 4.
    EXPECT_EQ(found.unitIndex, 2u);
    EXPECT_EQ(found.unitCount, 4u);
    EXPECT_TRUE(found.bySectors);

    std::string text = status::FormatText(found);
    EXPECT_THAT(text, HasSubstr("Vireon status: healthy\n"));
    EXPECT_THAT(text, HasSubstr("  pass:          unit 3 of 4 sectors next\n"));
    EXPECT_THAT(text, HasSubstr("  next pass:     2003-03-17 03:00:00\n"));
    EXPECT_THAT(text, HasSubstr("  last start:    2003-03-10 14:22:05, refresh started\n"));
    EXPECT_THAT(text, HasSubstr("  last restore:  never\n"));
}

// What makes a status need attention, one fault at a time on a healthy agent.
struct FaultCase {
    const char* name;
    // Runs after Refreshing and before the status is read. It takes the base class because
    // StatusFault is declared only further down, and it gets host as an argument because the
    // member is protected and a lambda outside the class cannot reach it.
    void (*fault)(Status& test, testsupport::TestPlatform& host);
    // The whole attention list expected, as its single entry.
    const char* reason;
};

void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

// Status is already a GoogleTest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base. The helpers are public so that the lambdas of the
// table can call them.
class StatusFault : public Status, public testing::WithParamInterface<FaultCase> {
public:
    // Ends the agent as far as a status can tell. The null keeps the fixture's destructor from
    // closing the handle again.
    void Release() {
        platform::Mutexes().CloseHandle(mutex);
        mutex = nullptr;
    }
    void Outcome(uint32_t code) {
        platform::RegKey key = nullptr;
        // Refreshing has already made this key, so the call opens it and the other values stay;
        // only the outcome is replaced.
        platform::Registry().CreateKey(platform::HkeyLocalMachine(), PELLIN_KEY, "", 0, platform::KEY_ALL_ACCESS, &key);
        WriteDwordValue(key, LAST_OUTCOME_VALUE, code);
        platform::Registry().CloseKey(key);
    }
};

TEST_P(StatusFault, NeedsAttention) {
    Refreshing();
    GetParam().fault(*this, host);
    status::AgentStatus found = status::ReadAgentStatus(false);
    // ElementsAre wants exactly this one entry, so a fault that drags a second reason along fails
    // the test too.
    EXPECT_THAT(found.attention, ElementsAre(GetParam().reason));
    EXPECT_EQ(status::ExitCode(found), status::EXIT_ATTENTION);
    // The reason has to follow directly on the heading line, marked with an exclamation mark.
    EXPECT_THAT(status::FormatText(found), HasSubstr("Vireon status: ATTENTION NEEDED\n  ! " +
                                                     std::string(GetParam().reason) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StatusFault,
    testing::Values(
        FaultCase{"NotRunning", [](Status& t, testsupport::TestPlatform&) { static_cast<StatusFault&>(t).Release(); },
                  "the agent is not running (its mutex is not held)"},
        FaultCase{"ShortBackup",
                  [](Status&, testsupport::TestPlatform& host) {
                      // One byte less than header and image together is enough: the file is there
                      // and its header is intact, but it is not whole.
                      std::vector<uint8_t> backup = Backup(DEVID_D);
                      backup.resize(backup.size() - 1);
                      testsupport::WriteFileBytes(host.StatePath("HVData.bin"), backup);
                  },
                  "the backup HVData.bin is missing, short or not valid"},
        FaultCase{"DamagedBackupImage",
                  [](Status&, testsupport::TestPlatform& host) {
                      // Length and header stay as they were, so only a check of the image's
                      // content can tell this file from a good one. An XOR with a value other than
                      // zero changes the byte whatever it held.
                      std::vector<uint8_t> backup = Backup(DEVID_D);
                      backup[BACKUP_HEADER_SIZE + 0x100] ^= 0x5A;
                      testsupport::WriteFileBytes(host.StatePath("HVData.bin"), backup);
                  },
                  "the backup HVData.bin is missing, short or not valid"},
        FaultCase{"NoBackup",
                  [](Status&, testsupport::TestPlatform& host) { std::remove(host.StatePath("HVData.bin").c_str()); },
                  "the backup HVData.bin is missing, short or not valid"},
        FaultCase{"RestoreFailed",
                  [](Status& t, testsupport::TestPlatform&) {
                      // The mutex is released as well, yet the expected list has no line about an
                      // agent that is not running: the outcome already says that the agent closed,
                      // and why.
                      static_cast<StatusFault&>(t).Release();
                      static_cast<StatusFault&>(t).Outcome(OUTCOME_RESTORE_FAILED);
                  },
                  "last start: BIOS is corrupted and was not restored; the agent closed"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The agent holds its files unshared only for an instant: a status waits a
// little (on the virtual clock) for a file another handle holds, but not for
// a file that is not there.
TEST_F(Status, WaitsForAHeldFileButNotForAMissingOne) {
    struct Case {
        const char* name;
        bool hold;  // HVData.bin held unshared, else both files removed
        // The exact time the status may spend waiting, in milliseconds of the virtual clock.
        uint64_t waitedMs;
    };
    // The case that removes the files comes first; Refreshing writes both again at the start of
    // the second round, so the held case begins with a complete folder.
    for (const Case& c : {Case{"missing", false, 0}, Case{"held", true, 400}}) {
        Refreshing();
        platform::Handle held = platform::InvalidHandle();
        if (c.hold) {
            // The 0 after the access rights is the share mode: no other handle may open the file
            // while this one is open.
            held = platform::Files().CreateFile(host.StatePath("HVData.bin").c_str(),
                                                platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                                platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
            ASSERT_NE(held, platform::InvalidHandle()) << c.name;
        } else {
            // Both files go, so that a wait for either one would show in the measured time.
            std::remove(host.StatePath("HVData.bin").c_str());
            std::remove(host.StatePath("VRData.bin").c_str());
        }
        uint64_t before = host.clock().NowMicroseconds();
        status::AgentStatus found = status::ReadAgentStatus(false);
        // The clock counts microseconds, so the difference is divided by 1000. An exact comparison
        // works because the virtual clock does not follow real time.
        EXPECT_EQ((host.clock().NowMicroseconds() - before) / 1000, c.waitedMs) << c.name;
        // A file that stays held through the whole wait is reported like a missing one. The raw
        // copy tells the cases apart: nobody holds it, so it is still read while the backup is
        // held.
        EXPECT_FALSE(found.backup.present) << c.name;
        EXPECT_EQ(found.rawCopy.present, c.hold) << c.name;
        if (held != platform::InvalidHandle()) platform::Files().CloseHandle(held);
        // The next round's Refreshing stores a new handle in the same member, so this one has to
        // be closed first.
        platform::Mutexes().CloseHandle(mutex);
        mutex = nullptr;
    }
}

TEST_F(Status, ABoardTheAgentDoesNotRefreshIsHealthyWhileClosed) {
    // Neither files nor a mutex are set up. After this outcome the missing backup and the absent
    // agent are no faults, although each of them is one in the table above, where the last start
    // began a refresh.
    Store({{PELLIN_KEY, {"\"HVEnable\"=dword:00000001", std::string("\"VireonLastStart\"=") + MARCH_10,
                         "\"VireonLastOutcome\"=dword:00000005"}}});
    status::AgentStatus found = status::ReadAgentStatus(false);
    EXPECT_THAT(found.attention, IsEmpty());
    EXPECT_FALSE(found.running);
    EXPECT_THAT(status::FormatText(found), HasSubstr("board:         unknown (no readable backup header)"));
}

TEST_F(Status, NothingInstalledNeedsAttention) {
    status::AgentStatus found = status::ReadAgentStatus(false);
    EXPECT_FALSE(found.keyExists);
    // With no key and no backup to name a board, the status falls back to the standard key and
    // still reports its path.
    EXPECT_EQ(found.settingsKey, std::string("HKEY_LOCAL_MACHINE\\") + STANDARD_KEY) << "NT 5.1, no board known";
    // The list is exact and in order. The missing backup and the mutex that is not held add no
    // lines of their own here.
    EXPECT_THAT(found.attention, ElementsAre("the settings key does not exist: the agent never started",
                                             "HVEnable is not 1: the agent closes at start"));
    // The store is still empty afterwards, so looking for the keys has not created any of them.
    EXPECT_EQ(host.ReadStore(), "") << "a status writes nothing";
}

TEST_F(Status, TheKeyOfTheLatestStartWinsElseTheBackupsChip) {
    // Neither key has a last start, so the chip in the backup's header decides: DEVID_C leads to
    // the Ostrav key, although the standard key stands first in the store.
    Store({{STANDARD_KEY, {"\"HVEnable\"=dword:00000001"}}, {OSTRAV_KEY, {"\"HVEnable\"=dword:00000001"}}});
    testsupport::WriteFileBytes(host.StatePath("HVData.bin"), Backup(DEVID_C));
    EXPECT_EQ(status::ReadAgentStatus(false).settingsKey, std::string("HKEY_LOCAL_MACHINE\\") + OSTRAV_KEY);

    // The backup of DEVID_C is still in the folder and still speaks for the Ostrav key, but now
    // both keys have a start time. The standard key's 17 March is later than 10 March, so it wins
    // over the chip.
    Store({{STANDARD_KEY, {"\"HVEnable\"=dword:00000001", std::string("\"VireonLastStart\"=") + MARCH_17}},
           {OSTRAV_KEY, {"\"HVEnable\"=dword:00000001", std::string("\"VireonLastStart\"=") + MARCH_10}}});
    EXPECT_EQ(status::ReadAgentStatus(false).settingsKey, std::string("HKEY_LOCAL_MACHINE\\") + STANDARD_KEY);
}

// The service manager's word, where there is one to ask.
class ScriptedService : public platform::ServiceApi {
public:
    // This and the other calls that return 0, nullptr or false are there only because the
    // interface asks for them; the tests here work through QueryServiceState alone.
    int StartServiceCtrlDispatcher(const char*, platform::ServiceMainFunction) override { return 0; }
    platform::StatusHandle RegisterServiceCtrlHandler(const char*, platform::ControlHandlerFunction) override {
        return nullptr;
    }
    int SetServiceStatus(platform::StatusHandle, const platform::ServiceStatus*) override { return 0; }
    int QueryServiceState(const char* name, uint32_t* state) override {
        // The name is kept before the installed check, so a test can see which service was asked
        // for even when the answer is that there is none.
        asked = name;
        // Returning 0 without touching state means that the service is not installed; 1 means that
        // state has been filled in.
        if (!installed) return 0;
        *state = current;
        return 1;
    }
    bool FailureActionsAvailable() override { return false; }
    int ChangeServiceFailureActions(const char*, uint32_t, const platform::FailureAction*, uint32_t) override {
        return 0;
    }
    int ChangeServiceIdentity(const char*, const char*, const char*) override { return 0; }
    // A test starts with an installed, running service and changes these members between two reads
    // to script the next answer.
    bool installed = true;
    uint32_t current = platform::SERVICE_RUNNING;
    std::string asked;
};

TEST_F(Status, OnWindowsTheServiceStateCountsToo) {
    Refreshing();
    ScriptedService service;
    // Only a pointer is stored, so the local object has to live as long as statuses are read
    // through it. It is set before Install is called.
    host.facilities().service = &service;
    host.Install();
    // True asks the service manager too. With false the JSON form has null for the service, as the
    // full JSON test shows.
    status::AgentStatus found = status::ReadAgentStatus(true);
    EXPECT_EQ(service.asked, SERVICE_NAME);
    EXPECT_THAT(found.attention, IsEmpty());
    EXPECT_THAT(status::FormatJson(found), HasSubstr("\"service\": \"running\",\n"));

    // The change is made in the object that host already points to, so no second Install is
    // needed.
    service.current = platform::SERVICE_STOPPED;
    found = status::ReadAgentStatus(true);
    // Asked for the service, the status needs more than the mutex to call the agent running: the
    // mutex is still held here and only the service state has changed.
    EXPECT_FALSE(found.running) << "a held mutex alone is not a running service";
    EXPECT_THAT(found.attention, ElementsAre("the service KTXVREXE is not running",
                                             "the agent is not running (its mutex is not held)"));
    service.installed = false;
    found = status::ReadAgentStatus(true);
    // Only the first entry is compared: the service's own trouble comes before what follows from
    // it.
    EXPECT_EQ(found.attention.front(), "the service KTXVREXE is not installed");
    EXPECT_THAT(status::FormatJson(found), HasSubstr("\"service\": \"not-installed\",\n"));
}

// The first-run wait, an agent that closed while its service stays up, and
// one whose service is gone too: what status and notify say of each.
struct ActivityCase {
    const char* name;
    // Written to the registry as the outcome of the last start. Together with the mutex and the
    // service state it decides the activity.
    uint32_t outcome;
    bool mutexHeld;
    uint32_t serviceState;
    status::AgentActivity activity;
    // The value of the JSON member "agent", without its quotes.
    const char* json;
    std::vector<std::string> text;  // lines or parts of lines of the text form
    const char* noWindow;           // in WhyNoWindow; "" for none
};

void PrintTo(const ActivityCase& row, std::ostream* out) { *out << row.name; }

// Uses the Status fixture with a row of its own and needs no helpers beyond HoldMutex and Store.
class StatusActivity : public Status, public testing::WithParamInterface<ActivityCase> {};

TEST_P(StatusActivity, IsToldByStatusAndNotify) {
    const ActivityCase& row = GetParam();
    // The outcome is left out of the text because each row brings its own as a constant, written
    // below as a dword. No backup file is made either, which the first-run row relies on for its
    // "none yet" line.
    Store({{PELLIN_KEY,
            {"\"HVEnable\"=dword:00000001", std::string("\"VireonLastStart\"=") + MARCH_10,
             std::string("\"HVNextRefresh\"=") + MARCH_17}}});
    platform::RegKey key = nullptr;
    platform::Registry().CreateKey(platform::HkeyLocalMachine(), PELLIN_KEY, "", 0, platform::KEY_ALL_ACCESS, &key);
    WriteDwordValue(key, LAST_OUTCOME_VALUE, row.outcome);
    platform::Registry().CloseKey(key);
    // Without this the agent counts as gone, whatever the outcome says.
    if (row.mutexHeld) HoldMutex();
    ScriptedService service;
    service.current = row.serviceState;
    host.facilities().service = &service;
    host.Install();

    status::AgentStatus found = status::ReadAgentStatus(true);
    EXPECT_EQ(found.activity, row.activity);
    EXPECT_THAT(status::FormatJson(found), HasSubstr(std::string("\"agent\": \"") + row.json + "\",\n"));
    std::string text = status::FormatText(found);
    for (const std::string& part : row.text) EXPECT_THAT(text, HasSubstr(part));
    std::string why = status::WhyNoWindow(found);
    // An empty expectation needs its own branch: every string contains the empty string, so
    // HasSubstr would accept any explanation at all.
    if (*row.noWindow == 0) {
        EXPECT_EQ(why, "");
    } else {
        EXPECT_THAT(why, HasSubstr(row.noWindow));
    }
}

// A held mutex gives FirstRunWait or Working, depending on the outcome. Without it a running
// service means that the agent closed by itself, and a stopped service means NotRunning.
// ClosedByDesign and ClosedByItself differ only in their outcome, yet the first is healthy and the
// second needs attention. ClosedAfterRefreshing has an outcome that gives no reason for closing,
// so the text can only say that the agent has closed since that start. In the last row a wait was
// under way, so a missing agent needs attention.
INSTANTIATE_TEST_SUITE_P(
    Activities, StatusActivity,
    testing::Values(
        ActivityCase{"FirstRunWait", OUTCOME_FIRST_RUN_WAIT, true, platform::SERVICE_RUNNING,
                     status::AgentActivity::FirstRunWait, "first-run-wait",
                     {"Vireon status: healthy\n",
                      "  running:       yes, waiting for its first pass, due 2003-03-17 03:00:00 (instance mutex held",
                      "  backup:        none yet: the agent reads the flash and keeps it when its wait ends\n"},
                     "waiting for its first pass, due 2003-03-17 03:00:00, and has no window before then: it takes "
                     "notifications after that date"},
        ActivityCase{"Refreshing", OUTCOME_REFRESH_STARTED, true, platform::SERVICE_RUNNING,
                     status::AgentActivity::Working, "working", {"  running:       yes (instance mutex held"}, ""},
        ActivityCase{"ClosedByItself", OUTCOME_REWRITE_FAILED, false, platform::SERVICE_RUNNING,
                     status::AgentActivity::Closed, "closed",
                     {"  ! last start: a unit and the whole-image rewrite after it failed; the agent closed\n",
                      "  running:       no, the agent closed by itself on 2003-03-10 14:22:05 (instance mutex not held, "
                      "service running)\n"
                      "                 its service stays up until it is stopped, as on Windows\n"},
                     "the agent closed by itself on 2003-03-10 14:22:05 (a unit and the whole-image rewrite after it "
                     "failed; the agent closed), so nothing takes notifications; its service stays up until it is "
                     "stopped, as on Windows"},
        ActivityCase{"ClosedByDesign", OUTCOME_NOT_NEEDED, false, platform::SERVICE_RUNNING,
                     status::AgentActivity::Closed, "closed",
                     {"Vireon status: healthy\n", "its service stays up until it is stopped"}, "closed by itself"},
        ActivityCase{"ClosedAfterRefreshing", OUTCOME_REFRESH_STARTED, false, platform::SERVICE_RUNNING,
                     status::AgentActivity::Closed, "closed",
                     {"  running:       no, the agent has closed since its start of 2003-03-10 14:22:05"},
                     "the agent has closed since its start of 2003-03-10 14:22:05 (refresh started)"},
        ActivityCase{"ServiceStoppedToo", OUTCOME_NOT_NEEDED, false, platform::SERVICE_STOPPED,
                     status::AgentActivity::NotRunning, "not-running",
                     {"  running:       no (instance mutex not held, service stopped)\n"}, ""},
        ActivityCase{"WaitEndedByAStop", OUTCOME_FIRST_RUN_WAIT, false, platform::SERVICE_STOPPED,
                     status::AgentActivity::NotRunning, "not-running",
                     {"  ! the agent is not running (its mutex is not held)\n"}, ""}),
    [](const testing::TestParamInfo<ActivityCase>& info) { return std::string(info.param.name); });

TEST_F(Status, APendingWholeImageWriteShowsAndNeedsAttentionOnlyWhenTheAgentIsGone) {
    Refreshing();
    platform::RegKey key = nullptr;
    platform::Registry().CreateKey(platform::HkeyLocalMachine(), PELLIN_KEY, "", 0, platform::KEY_ALL_ACCESS, &key);
    // The mark is added to a healthy, running agent, so that the mutex alone decides how it is
    // read.
    WriteDwordValue(key, WHOLE_WRITE_MARK, 1);
    platform::Registry().CloseKey(key);

    status::AgentStatus found = status::ReadAgentStatus(false);
    EXPECT_TRUE(found.wholeWritePending);
    // While the mutex is held, the mark belongs to a write in progress and is shown without
    // raising attention.
    EXPECT_THAT(found.attention, IsEmpty()) << "a running agent is writing";
    EXPECT_THAT(status::FormatText(found), HasSubstr("  flash write:   under way (VireonWholeWrite = 1"));
    EXPECT_THAT(status::FormatJson(found), HasSubstr("  \"wholeWritePending\": true,\n"));

    // Closing the handle stands for the agent's end; the mark stays in the registry, as it would
    // after a write that was cut short.
    platform::Mutexes().CloseHandle(mutex);
    mutex = nullptr;
    found = status::ReadAgentStatus(false);
    // The same mark now counts as a second reason, listed after the missing agent, and the text
    // changes from "under way" to "PENDING".
    EXPECT_THAT(found.attention,
                ElementsAre("the agent is not running (its mutex is not held)",
                            "a flash write of the agent's own was cut short: its next start writes it again from the backup, on the same board"));
    EXPECT_THAT(status::FormatText(found), HasSubstr("  flash write:   PENDING (VireonWholeWrite = 1): the agent's "
                                                     "own write was cut short; its next start writes it again from the backup, on the same board\n"));
}

// The kept backups are listed as the store names them, oldest first, each
// with what its file holds: whole and valid, damaged, or gone.
TEST_F(Status, ListsTheKeptBackupsAsTheirFilesStand) {
    Refreshing();
    const char* serials[] = {"SN-KEPT-00000001", "SN-KEPT-00000002", "SN-KEPT-00000003"};
    // The stored list is a count of four bytes followed by a fixed number of serial slots. The
    // slots not in use stay zero, and the value is written at its full size however many entries
    // count.
    std::vector<uint8_t> list(4 + KEPT_BACKUP_LIMIT * KEPT_SERIAL_SIZE, 0);
    PutLe32(&list, 0, 3);
    // Each serial fills its 16 bytes exactly, so no terminator is copied: the entries start at 4,
    // 20 and 36 and touch each other. A reader has to go by the slot size and not look for a zero
    // byte.
    for (int i = 0; i < 3; ++i) std::memcpy(list.data() + 4 + 16 * i, serials[i], 16);
    platform::RegKey key = nullptr;
    platform::Registry().CreateKey(platform::HkeyLocalMachine(), PELLIN_KEY, "", 0, platform::KEY_ALL_ACCESS, &key);
    WriteBinaryValue(key, KEPT_BACKUPS_VALUE, list.data(), static_cast<uint32_t>(list.size()));
    platform::Registry().CloseKey(key);
    char names[3][KEPT_BACKUP_NAME_SIZE];
    // The file names come from the same function the program offers for them, so the test does not
    // fix how a name is made from a serial number.
    for (int i = 0; i < 3; ++i) KeptBackupName(serials[i], names[i]);
    // Here and in the expected texts the first character of the name is left out: the status
    // reports the file without it.
    testsupport::WriteFileBytes(host.StatePath(names[0] + 1), Backup(DEVID_D));
    std::vector<uint8_t> damaged = Backup(DEVID_D);
    // A single flipped bit in the image leaves the size right, so the file must show as whole but
    // not valid.
    damaged[BACKUP_HEADER_SIZE + 0x1000] ^= 0x01;
    testsupport::WriteFileBytes(host.StatePath(names[1] + 1), damaged);

    status::AgentStatus found = status::ReadAgentStatus(false);
    // An ASSERT, because the checks below make sense only with all three entries. The third file
    // was never written, and its entry has to be listed all the same.
    ASSERT_EQ(found.keptBackups.size(), 3u);
    // One kept backup is damaged and one is gone, and the agent is still healthy: only the state
    // of HVData.bin counts as a fault.
    EXPECT_THAT(found.attention, IsEmpty()) << "a kept backup is no attention of its own";
    std::string text = status::FormatText(found);
    // The match stops after "written" because the time is that of the test's own file write.
    EXPECT_THAT(text, HasSubstr(std::string("  kept backup:   \"SN-KEPT-00000001\" in ") + (names[0] + 1) +
                                ": whole, valid, 131156 bytes, written "));
    EXPECT_THAT(text, HasSubstr(std::string("  kept backup:   \"SN-KEPT-00000002\" in ") + (names[1] + 1) +
                                ": whole, NOT valid, 131156 bytes"));
    EXPECT_THAT(text, HasSubstr(std::string("  kept backup:   \"SN-KEPT-00000003\" in ") + (names[2] + 1) +
                                ": missing\n"));
    // The bracket that closes the list is part of the match, so the newest entry is shown to be
    // the last one. A missing file has size 0 and a null time.
    EXPECT_THAT(status::FormatJson(found),
                HasSubstr(std::string("{\"serialNumber\": \"SN-KEPT-00000003\", \"file\": \"") + (names[2] + 1) +
                          "\", \"present\": false, \"whole\": false, \"valid\": false, \"size\": 0, \"time\": null}],\n"));
}

// A pause by a stop notification counts only while the agent that took it
// runs: a mark left by an agent that has ended says nothing.
TEST_F(Status, APausedRefreshShowsAndNeedsAttentionWhileTheAgentRuns) {
    Refreshing();
    platform::RegKey key = nullptr;
    platform::Registry().CreateKey(platform::HkeyLocalMachine(), PELLIN_KEY, "", 0, platform::KEY_ALL_ACCESS, &key);
    // The same moment as MARCH_10, so the expected texts can name a fixed time.
    WriteFileTimeValue(key, PAUSED_VALUE, 0x01C2E7106CC2E480ull);  // 2003-03-10 14:22:05
    platform::Registry().CloseKey(key);

    status::AgentStatus found = status::ReadAgentStatus(false);
    // A pause is a reason for attention even though everything else about the agent is in order.
    EXPECT_THAT(found.attention, ElementsAre("the refresh is paused since 2003-03-10 14:22:05 by a stop notification: "
                                             "'vireon notify start' resumes it"));
    EXPECT_THAT(status::FormatText(found), HasSubstr("  running:       yes, its refresh paused since 2003-03-10 14:22:05 (notify stop) ("));
    EXPECT_THAT(status::FormatJson(found), HasSubstr("  \"pausedSince\": \"2003-03-10 14:22:05\",\n"));

    // The paused value stays in the registry; only the agent goes away.
    platform::Mutexes().CloseHandle(mutex);
    mutex = nullptr;
    found = status::ReadAgentStatus(false);
    EXPECT_THAT(found.attention, ElementsAre("the agent is not running (its mutex is not held)"));
    // Not has no using declaration above: the compiler finds it through the matcher passed to it,
    // whose type lives in the testing namespace.
    EXPECT_THAT(status::FormatText(found), Not(HasSubstr("paused")));
    // The JSON form goes by the living agent too: the member stays in place but turns null,
    // although the registry still holds the time.
    EXPECT_THAT(status::FormatJson(found), HasSubstr("  \"pausedSince\": null,\n"));
}

TEST_F(Status, TheJsonFormIsStable) {
    Refreshing();
    platform::RegKey key = nullptr;
    platform::Registry().CreateKey(platform::HkeyLocalMachine(), PELLIN_KEY, "", 0, platform::KEY_ALL_ACCESS, &key);
    // Gives the restore a time and a result, so that the member lastRestore is compared with
    // content and not as null.
    WriteFileTimeValue(key, LAST_RESTORE_VALUE, 0x01C2E7106CC2E480ull);
    WriteDwordValue(key, RESTORE_RESULT_VALUE, RESTORE_WRITTEN);
    platform::Registry().CloseKey(key);
    std::string json = status::FormatJson(status::ReadAgentStatus(false));
    // The file times are those of the test's own writes: masked.
    for (size_t at = 0; (at = json.find("\"time\": \"20", at)) != std::string::npos;) {
        // The search text is nine characters long up to the date, so at + 9 is where the year
        // begins. Times of 2003 come from the registry values above and are kept. Any other is a
        // file time and is replaced over its full 19 characters, the length of "2003-03-10
        // 14:22:05".
        if (json.compare(at + 9, 4, "2003") != 0) json.replace(at + 9, 19, "<file time>");
        // Steps past the opening quote, so the next search cannot find the same member again and
        // the loop comes to an end.
        at += 9;
    }
    // Compares the whole text, so a new, renamed or moved member or a change of spacing fails here
    // and shows a change that monitoring would see. The sizes follow from the test files: 131156
    // is a header of 84 and a flash of 131072, and 130560 is 255 blocks of 512. Members without a
    // value are written as null and not left out, so a reader can count on each being there.
    EXPECT_EQ(json,
              "{\n"
              "  \"format\": 1,\n"
              "  \"healthy\": true,\n"
              "  \"applicable\": true,\n"
              "  \"attention\": [],\n"
              "  \"settingsKey\": {\"path\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\Pellin"
              "\\\\Device0\", \"exists\": true},\n"
              "  \"policyKey\": {\"path\": \"HKEY_LOCAL_MACHINE\\\\Software\\\\Policies\\\\Vireon\", \"exists\": false},\n"
              "  \"settings\": [{\"name\": \"HVEnable\", \"value\": 1, \"from\": \"settings-key\"}, "
              "{\"name\": \"VireonInterval\", \"value\": 604800000, \"from\": \"default\"}, "
              "{\"name\": \"VireonStartTime\", \"value\": \"03:00:00\", \"from\": \"default\"}, "
              "{\"name\": \"VireonPageTimer\", \"value\": 1000, \"from\": \"default\"}, "
              "{\"name\": \"VireonSectorTimer\", \"value\": 60000, \"from\": \"default\"}, "
              "{\"name\": \"HVSettings\", \"value\": 1, \"from\": \"default\"}, "
              "{\"name\": \"VireonLog\", \"value\": 0, \"from\": \"default\"}, "
              "{\"name\": \"VireonLostBitsAlarm\", \"value\": 64, \"from\": \"default\"}],\n"
              "  \"enabled\": true,\n"
              "  \"running\": true,\n"
              "  \"instanceMutex\": true,\n"
              "  \"service\": null,\n"
              "  \"agent\": \"working\",\n"
              "  \"board\": {\"chipId\": 3392, \"family\": \"D\", \"serialNumber\": \"SN-STATUS-01\", \"part\": "
              "\"serial-a\", \"size\": 131072, \"pageSize\": 256, \"pages\": 512, \"sectors\": 4},\n"
              "  \"backup\": {\"present\": true, \"whole\": true, \"valid\": true, \"size\": 131156, \"time\": "
              "\"<file time>\"},\n"
              "  \"rawCopy\": {\"present\": true, \"whole\": true, \"valid\": true, \"size\": 130560, \"time\": "
              "\"<file time>\"},\n"
              "  \"pass\": {\"index\": 2, \"units\": 4, \"unit\": \"sector\", \"complete\": false},\n"
              "  \"wholeWritePending\": false,\n"
              "  \"nextPass\": \"2003-03-17 03:00:00\",\n"
              "  \"lastPass\": null,\n"
              "  \"lastRestore\": {\"time\": \"2003-03-10 14:22:05\", \"result\": \"restored\"},\n"
              "  \"lastStart\": {\"time\": \"2003-03-10 14:22:05\", \"outcome\": \"refresh-started\", \"code\": 1, "
              "\"words\": \"refresh started\"},\n"
              "  \"forgedMessages\": 0,\n"
              "  \"health\": {\"lostBits\": 0, \"worstUnit\": null, \"worstBits\": 0, \"unit\": \"sector\", "
              "\"total\": 0, \"since\": null, \"alarm\": 64, \"failing\": false},\n"
              "  \"keptBackups\": [],\n"
              "  \"pausedSince\": null,\n"
              "  \"host\": null,\n"
              "  \"unread\": []\n"
              "}\n");
}

// The count of messages the agent ignored, in both forms; a count alone
// needs no attention, and it never runs into the next member.
struct ForgedCase {
    const char* name;
    // The dword as its four raw bytes, lowest first.
    const char* value;  // null: no value stored
    const char* line;
    const char* json;
};

void PrintTo(const ForgedCase& row, std::ostream* out) { *out << row.name; }

class StatusForged : public Status, public testing::WithParamInterface<ForgedCase> {};

TEST_P(StatusForged, ShowsTheCountOfIgnoredMessages) {
    const ForgedCase& row = GetParam();
    Refreshing();
    // Without a stored value the count reads as 0, and the line and the member are still there.
    if (row.value != nullptr) {
        platform::RegKey key = nullptr;
        platform::Registry().CreateKey(platform::HkeyLocalMachine(), PELLIN_KEY, "", 0, platform::KEY_ALL_ACCESS,
                                       &key);
        // The size is given as 4 because the bytes can hold zeros: for the count of 1, a length
        // taken from the string would be 1. A failed write ends the test here, since the checks
        // below would judge the wrong state.
        ASSERT_EQ(platform::Registry().SetValue(key, "VireonForgedMessages", platform::REG_DWORD,
                                                reinterpret_cast<const uint8_t*>(row.value), 4),
                  platform::ERROR_SUCCESS);
        platform::Registry().CloseKey(key);
    }
    status::AgentStatus found = status::ReadAgentStatus(false);
    EXPECT_THAT(found.attention, IsEmpty());
    // The line break on each side makes this a whole line, so a count with extra digits or words
    // does not pass.
    EXPECT_THAT(status::FormatText(found), HasSubstr(std::string("\n  ignored:       ") + row.line + "\n"));
    EXPECT_THAT(status::FormatJson(found), HasSubstr(std::string("\n  \"forgedMessages\": ") + row.json + ",\n"));
}

// One has a singular form of its own. The largest row sets all 32 bits and must show as
// 4294967295, so the count must not be treated as a signed number on its way to either form.
INSTANTIATE_TEST_SUITE_P(
    Counts, StatusForged,
    testing::Values(
        ForgedCase{"NoneStored", nullptr,
                   "0 messages to its window that it did not ask for (timer ticks not due, closes)", "0"},
        ForgedCase{"One", "\x01\x00\x00\x00",
                   "1 message to its window that it did not ask for (timer ticks not due, closes)", "1"},
        ForgedCase{"TheLargest", "\xff\xff\xff\xff",
                   "4294967295 messages to its window that it did not ask for (timer ticks not due, closes)",
                   "4294967295"}),
    [](const testing::TestParamInfo<ForgedCase>& info) { return std::string(info.param.name); });

// The health line and member from the values a pass leaves, one case a row;
// a pass above the alarm needs attention.
struct HealthCase {
    const char* name;
    // Added to the lines of a healthy agent, in registry file syntax.
    std::vector<std::string> values;
    // The text after the label, up to the end of the line.
    const char* line;
    const char* json;
    const char* attention;  // null: healthy
};

void PrintTo(const HealthCase& row, std::ostream* out) { *out << row.name; }

class StatusHealth : public Status, public testing::WithParamInterface<HealthCase> {};

TEST_P(StatusHealth, ShowsTheLastPassAndTheTotal) {
    const HealthCase& row = GetParam();
    // The key is put together here instead of through Refreshing, so that the row's values stand
    // in the same section as the common ones and one Store call writes them all.
    std::vector<std::string> values = {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000002",
                                       "\"VireonUnitCount\"=dword:00000004",
                                       std::string("\"VireonLastStart\"=") + MARCH_10,
                                       "\"VireonLastOutcome\"=dword:00000001"};
    values.insert(values.end(), row.values.begin(), row.values.end());
    Store({{PELLIN_KEY, values}});
    testsupport::WriteFileBytes(host.StatePath("HVData.bin"), Backup(DEVID_D));
    testsupport::WriteFileBytes(host.StatePath("VRData.bin"), RawCopy(DEVID_D));
    // With the files valid and the mutex held, nothing but the lost bits can add a reason for
    // attention.
    HoldMutex();
    status::AgentStatus found = status::ReadAgentStatus(false);
    EXPECT_THAT(status::FormatText(found), HasSubstr(std::string("  flash health:  ") + row.line + "\n"));
    EXPECT_THAT(status::FormatJson(found), HasSubstr(std::string("  \"health\": ") + row.json + ",\n"));
    if (row.attention == nullptr) {
        EXPECT_THAT(found.attention, IsEmpty());
    } else {
        // The only entry expected, with the count and the alarm it was judged by.
        EXPECT_THAT(found.attention, ElementsAre(row.attention));
        EXPECT_EQ(status::ExitCode(found), status::EXIT_ATTENTION);
    }
}

// The dwords are hexadecimal: 11 is 17, 40 is 64, 41 is 65, 30 is 48 and 50 is 80. The alarm is
// passed only by a greater count: 64 against 64 is healthy, 65 is failing, and with the alarm set
// to 2 a count of 3 is enough. A pass counts as counted once its "since" time is there. Sector
// numbers are shown from 0, unlike the pass line, so sector 0 is a real unit and null means that
// no unit lost a bit.
INSTANTIATE_TEST_SUITE_P(
    Passes, StatusHealth,
    testing::Values(
        HealthCase{"NoPassCounted", {}, "no pass counted yet",
                   "{\"lostBits\": 0, \"worstUnit\": null, \"worstBits\": 0, \"unit\": \"sector\", \"total\": 0, "
                   "\"since\": null, \"alarm\": 64, \"failing\": false}",
                   nullptr},
        HealthCase{"NothingLost",
                   {std::string("\"VireonLostBitsSince\"=") + MARCH_10, "\"VireonLostBits\"=dword:00000000",
                    "\"VireonLostBitsTotal\"=dword:00000011"},
                   "no bits lost in the last pass; 17 since 2003-03-10",
                   "{\"lostBits\": 0, \"worstUnit\": null, \"worstBits\": 0, \"unit\": \"sector\", \"total\": 17, "
                   "\"since\": \"2003-03-10 14:22:05\", \"alarm\": 64, \"failing\": false}",
                   nullptr},
        HealthCase{"SomeLost",
                   {std::string("\"VireonLostBitsSince\"=") + MARCH_10, "\"VireonLostBits\"=dword:00000003",
                    "\"VireonLostBitsUnit\"=dword:00000002", "\"VireonLostBitsWorst\"=dword:00000002",
                    "\"VireonLostBitsTotal\"=dword:00000011"},
                   "3 bits lost in the last pass (worst: sector 2, 2 bits); 17 since 2003-03-10",
                   "{\"lostBits\": 3, \"worstUnit\": 2, \"worstBits\": 2, \"unit\": \"sector\", \"total\": 17, "
                   "\"since\": \"2003-03-10 14:22:05\", \"alarm\": 64, \"failing\": false}",
                   nullptr},
        HealthCase{"AtTheAlarm",
                   {std::string("\"VireonLostBitsSince\"=") + MARCH_10, "\"VireonLostBits\"=dword:00000040",
                    "\"VireonLostBitsUnit\"=dword:00000000", "\"VireonLostBitsWorst\"=dword:00000001",
                    "\"VireonLostBitsTotal\"=dword:00000040"},
                   "64 bits lost in the last pass (worst: sector 0, 1 bit); 64 since 2003-03-10",
                   "{\"lostBits\": 64, \"worstUnit\": 0, \"worstBits\": 1, \"unit\": \"sector\", \"total\": 64, "
                   "\"since\": \"2003-03-10 14:22:05\", \"alarm\": 64, \"failing\": false}",
                   nullptr},
        HealthCase{"AboveTheDefaultAlarm",
                   {std::string("\"VireonLostBitsSince\"=") + MARCH_10, "\"VireonLostBits\"=dword:00000041",
                    "\"VireonLostBitsUnit\"=dword:00000003", "\"VireonLostBitsWorst\"=dword:00000030",
                    "\"VireonLostBitsTotal\"=dword:00000050"},
                   "65 bits lost in the last pass (worst: sector 3, 48 bits); 80 since 2003-03-10",
                   "{\"lostBits\": 65, \"worstUnit\": 3, \"worstBits\": 48, \"unit\": \"sector\", \"total\": 80, "
                   "\"since\": \"2003-03-10 14:22:05\", \"alarm\": 64, \"failing\": true}",
                   "the last pass found 65 bits lost, more than VireonLostBitsAlarm (64): the flash is failing"},
        HealthCase{"AboveASetAlarm",
                   {std::string("\"VireonLostBitsSince\"=") + MARCH_10, "\"VireonLostBits\"=dword:00000003",
                    "\"VireonLostBitsUnit\"=dword:00000001", "\"VireonLostBitsWorst\"=dword:00000003",
                    "\"VireonLostBitsTotal\"=dword:00000003", "\"VireonLostBitsAlarm\"=dword:00000002"},
                   "3 bits lost in the last pass (worst: sector 1, 3 bits); 3 since 2003-03-10",
                   "{\"lostBits\": 3, \"worstUnit\": 1, \"worstBits\": 3, \"unit\": \"sector\", \"total\": 3, "
                   "\"since\": \"2003-03-10 14:22:05\", \"alarm\": 2, \"failing\": true}",
                   "the last pass found 3 bits lost, more than VireonLostBitsAlarm (2): the flash is failing"}),
    [](const testing::TestParamInfo<HealthCase>& info) { return std::string(info.param.name); });

}  // namespace
