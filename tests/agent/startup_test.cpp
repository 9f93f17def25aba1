// Start-up and shutdown: the system and display found, the settings key
// chosen, the admission checks, and the lines they leave.
#include "tests/agent/agent_fixture.h"

#include "log/log.h"
#include "settings/outcomes.h"
#include "settings/settings.h"
#include "tests/support/case_name.h"

namespace agent_test {
namespace {

// The tests put fakes into the host's facilities, install them and call the agent in its working
// order: AgentInit, AgentRun, AgentClose. Results are read back from the shared gAgentState
// record, the recorded registry calls and the log. A board has to be plugged in before AgentInit,
// because on major version 5 the chip decides which settings key is opened, and the later checks
// read HVEnable from that key. The path, display and version helpers are called directly, without
// a start.
struct KeyPathCase {
    OsKind kind;
    uint32_t major;
    bool boardFound;
    uint32_t deviceId;
    const char* path;
};

class SettingsKeyPath : public testing::TestWithParam<KeyPathCase> {};

TEST_P(SettingsKeyPath, FollowsTheSystemAndTheChip) {
    const KeyPathCase& c = GetParam();
    char path[260];
    FormatSettingsKeyPath(c.kind, c.major, c.boardFound ? &c.deviceId : nullptr, path, sizeof(path));
    EXPECT_STREQ(path, c.path);
}

// The chip counts on major version 5: DEVID_D gives Pellin there, but ktx64 on 4 and 6. The kind
// need not be OS_NT for this, as the OS_OTHER row still gives Nerel. A device id of 0 ends at
// ktx64, just as no board does.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsKeyPath,
    testing::Values(
        KeyPathCase{OS_WIN9X, 4, false, 0, "Software\\Quillane\\Halvora\\Version6\\CurrentSettings"},
        KeyPathCase{OS_NT, 4, true, DEVID_D, "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0"},
        KeyPathCase{OS_NT, 5, true, DEVID_A0, "SYSTEM\\CurrentControlSet\\Services\\KTXU\\Device0"},
        KeyPathCase{OS_NT, 5, true, DEVID_A1, "SYSTEM\\CurrentControlSet\\Services\\KTXU\\Device0"},
        KeyPathCase{OS_NT, 5, true, DEVID_B0, "SYSTEM\\CurrentControlSet\\Services\\Nerel\\Device0"},
        KeyPathCase{OS_NT, 5, true, DEVID_B1, "SYSTEM\\CurrentControlSet\\Services\\Nerel\\Device0"},
        KeyPathCase{OS_NT, 5, true, DEVID_C, "SYSTEM\\CurrentControlSet\\Services\\Ostrav\\Device0"},
        KeyPathCase{OS_NT, 5, true, DEVID_D, "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0"},
        KeyPathCase{OS_NT, 5, true, 0, "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0"},
        KeyPathCase{OS_NT, 5, false, 0, "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0"},
        KeyPathCase{OS_OTHER, 5, true, DEVID_B1, "SYSTEM\\CurrentControlSet\\Services\\Nerel\\Device0"},
        KeyPathCase{OS_NT, 6, true, DEVID_D, "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0"}),
    ([](const testing::TestParamInfo<KeyPathCase>& info) {
        const KeyPathCase& c = info.param;
        // Indexed by the OsKind value, so the order must follow the enum. A kind added there needs
        // a name here, or the index runs past the end.
        const char* kinds[] = {"other", "win9x", "nt"};
        return testsupport::CaseName({kinds[c.kind], "major" + std::to_string(c.major),
                                      c.boardFound ? testsupport::ChipOrHex(c.deviceId) : "no_board"});
    }));

class StartUp : public AgentFixture {
protected:
    // The recorder wraps the registry that was in place before, so the initializer has to read
    // that pointer before the body replaces it. Install follows the replacement, so that the
    // agent's calls reach the recorder.
    StartUp() : registry(*host.facilities().registry) {
        host.facilities().registry = &registry;
        host.Install();
    }

    void UseBoard(uint32_t deviceId, sim::PartKind part = sim::PartKind::SerialA) {
        board = MakeBoard(host, time, deviceId, 0x80, part);
        ASSERT_TRUE(board);
        PlugBoard(*board);
    }

    RecordingRegistry registry;
    std::unique_ptr<sim::Board> board;
};

struct SystemCase {
    uint32_t major;
    uint32_t deviceId;
    const char* path;
    bool boardLookedUp;
};

// WithParamInterface is used because StartUp already derives from testing::Test; TestWithParam
// would bring in that base a second time.
class StartUpKey : public StartUp, public testing::WithParamInterface<SystemCase> {};

TEST_P(StartUpKey, OpensTheKeyOfTheSystemAndBoardWithItsClass) {
    system.major = GetParam().major;
    UseBoard(GetParam().deviceId);
    AgentInit();
    ASSERT_EQ(registry.createdKeys.size(), 1u);
    EXPECT_EQ(registry.createdKeys[0], GetParam().path);
    EXPECT_EQ(registry.keyClasses[0], "HALVA_VR_REG_KEY_CLASS");
    EXPECT_NE(gAgentState.settingsKey, nullptr);
    // A lookup of the chip shows as escape calls. With major 4 or 6 the count must stay 0 although
    // a board is plugged in.
    EXPECT_EQ(board->Counters().escapes > 0, GetParam().boardLookedUp);
    EXPECT_EQ(gAgentState.hostOsKind, OS_NT);
}

INSTANTIATE_TEST_SUITE_P(Systems, StartUpKey,
                         testing::Values(SystemCase{4, DEVID_D, "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0", false},
                                         SystemCase{5, DEVID_B1, "SYSTEM\\CurrentControlSet\\Services\\Nerel\\Device0", true},
                                         SystemCase{5, DEVID_D, "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0", true},
                                         SystemCase{6, DEVID_D, "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0", false}),
    ([](const testing::TestParamInfo<SystemCase>& info) {
        return testsupport::CaseName({"major" + std::to_string(info.param.major), testsupport::ChipOrHex(info.param.deviceId)});
    }));

TEST_F(StartUp, WithoutABoardOnNt5TheStandardKeyIsUsedAndNoLineReachesTheLog) {
    AgentInit();
    ASSERT_EQ(registry.createdKeys.size(), 1u);
    EXPECT_EQ(registry.createdKeys[0], "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0");
    // The system, display and board-id lines come before the log is opened.
    EXPECT_EQ(LogLines(), std::vector<std::string>{"KTXVR: Vireon started on 03/10/2003 at 14:22:05.300"});
}

TEST_F(StartUp, HVEnableMissingGivesStartedHVEnableAndClosedLines) {
    UseBoard(DEVID_D);
    AgentInit();
    EXPECT_EQ(AgentRun(), 0u);
    AgentClose();
    // The test writes no store, so HVEnable is missing and reads as 0. Both time stamps are equal
    // because the fixture's clock does not move on during this run.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Vireon started on 03/10/2003 at 14:22:05.300",
                              "KTXVR: HVEnable is set to 0, Vireon.exe will close",
                              "KTXVR: Vireon closed on 03/10/2003 at 14:22:05.300",
                          }));
}

TEST_F(StartUp, AKeyThatCannotBeCreatedReadsHVEnableAsZero) {
    UseBoard(DEVID_D);
    // The value on disk is 1, so the 0 read later comes from the key that failed to open and not
    // from the store.
    host.WriteStore(StoreFor("SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0", {"\"HVEnable\"=dword:00000001"}));
    registry.failCreate = true;
    host.facilities().registry = &registry;
    host.Install();
    AgentInit();
    EXPECT_EQ(gAgentState.settingsKey, nullptr);
    EXPECT_EQ(AgentRun(), 0u);
    EXPECT_NE(LogText().find("KTXVR: HVEnable is set to 0, Vireon.exe will close"), std::string::npos);
}

TEST_F(StartUp, ASecondInstanceClosesWhileTheFirstHoldsTheMutex) {
    uint32_t lastError = 0;
    platform::Handle first = platform::Mutexes().CreateMutex("VIREON_MUTEX_NAME", &lastError);
    ASSERT_NE(first, nullptr);
    UseBoard(DEVID_D);
    // HVEnable is set to 1 so that the held mutex, and not the HVEnable check, is what closes the
    // agent.
    host.WriteStore(StoreFor("SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0", {"\"HVEnable\"=dword:00000001"}));
    AgentInit();
    EXPECT_EQ(AgentRun(), 0u);
    EXPECT_NE(gAgentState.instanceMutex, nullptr) << "the handle is kept, to be closed at shutdown";
    AgentClose();
    EXPECT_EQ(LogLines()[1], "KTXVR: Another instance already running.  Current instance will close");
    platform::Mutexes().CloseHandle(first);
}

TEST_F(StartUp, ABoardThatCannotBeFoundStopsStartUp) {
    // Without a board the settings come from the ktx64 key. HVEnable has to be 1 there, or
    // AgentRun would close before it reaches the search for the board.
    host.WriteStore(StoreFor("SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0", {"\"HVEnable\"=dword:00000001"}));
    AgentInit();
    EXPECT_EQ(AgentRun(), 0u);
    EXPECT_EQ(LogLines().back(), "KTXVR: GetBoardHandle failed.");
}

TEST_F(StartUp, InitClearsTheWholeRecord) {
    // The dirtied fields lie apart: a plain index, a byte inside the image buffer and a member of
    // the nested board record. No board is plugged in, so no detected page size can hide a missed
    // clear.
    gAgentState.refreshIndex = 77;
    gAgentState.ImageBuffer[1000] = 0x5A;
    gAgentState.board.geometry.pageSize = 64;
    AgentInit();
    EXPECT_EQ(gAgentState.refreshIndex, 0u);
    EXPECT_EQ(gAgentState.ImageBuffer[1000], 0);
    EXPECT_EQ(gAgentState.board.geometry.pageSize, 0u);
}

// The support log: the setting VireonLog under the settings key opens the log
// switched on, as the service's own switch does; absent or 0, the log stays off
// and no file is made.
struct LogSettingCase {
    const char* name;
    const char* value;  // the store's line, or nullptr for none
    bool logged;
};

class LogSetting : public StartUp, public testing::WithParamInterface<LogSettingCase> {};

TEST_P(LogSetting, OpensTheLogOnlyWhenSet) {
    system.logSwitch = 0;
    std::vector<std::string> values = {"\"HVEnable\"=dword:00000001"};
    if (GetParam().value != nullptr) values.push_back(GetParam().value);
    host.WriteStore(StoreFor("SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0", values));
    AgentInit();
    EXPECT_EQ(AgentRun(), 0u);
    AgentClose();
    EXPECT_EQ(testsupport::FileExists(host.StatePath("Vireon.log")), GetParam().logged);
    if (!GetParam().logged) return;
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Vireon started on 03/10/2003 at 14:22:05.300",
                              "KTXVR: GetBoardHandle failed.",
                              "KTXVR: Vireon closed on 03/10/2003 at 14:22:05.300",
                          }));
}

INSTANTIATE_TEST_SUITE_P(Values, LogSetting,
                         testing::Values(LogSettingCase{"absent", nullptr, false},
                                         LogSettingCase{"zero", "\"VireonLog\"=dword:00000000", false},
                                         LogSettingCase{"one", "\"VireonLog\"=dword:00000001", true},
                                         LogSettingCase{"lower_case_name", "\"vireonlog\"=dword:00000002", true},
                                         LogSettingCase{"a_string", "\"VireonLog\"=\"1\"", false}),
                         [](const testing::TestParamInfo<LogSettingCase>& info) { return info.param.name; });

// The switch and the support log from Group Policy: a value under the policy
// key wins over the settings key's either way; without one the settings key
// decides.
struct PolicySwitchCase {
    const char* name;
    std::vector<std::string> settings;
    std::vector<std::string> policy;  // empty: no policy key
    bool enabled;
    bool logged;
};

class PolicySwitch : public StartUp, public testing::WithParamInterface<PolicySwitchCase> {};

TEST_P(PolicySwitch, ThePolicyKeyDecidesWhereItHasTheValue) {
    const PolicySwitchCase& row = GetParam();
    system.logSwitch = 0;
    std::string store = StoreFor("SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0", row.settings);
    if (!row.policy.empty()) store += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon]\r\n";
    for (const std::string& value : row.policy) store += value + "\r\n";
    host.WriteStore(store);
    AgentInit();
    EXPECT_EQ(AgentRun(), 0u);
    AgentClose();
    EXPECT_EQ(testsupport::FileExists(host.StatePath("Vireon.log")), row.logged);
    const char* closing = row.enabled ? "GetBoardHandle failed" : "HVEnable is set to 0";
    if (row.logged) {
        EXPECT_NE(LogText().find(closing), std::string::npos) << LogText();
    }
    platform::RegKey key = nullptr;
    ASSERT_EQ(platform::Registry().OpenKey(platform::HkeyLocalMachine(),
                                           "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0", &key),
              platform::ERROR_SUCCESS);
    uint32_t outcome = ReadDwordValue(key, LAST_OUTCOME_VALUE, 0);
    platform::Registry().CloseKey(key);
    EXPECT_EQ(outcome, row.enabled ? OUTCOME_NO_BOARD : OUTCOME_DISABLED);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PolicySwitch,
    testing::Values(
        PolicySwitchCase{"SettingsOnly", {"\"HVEnable\"=dword:00000001"}, {}, true, false},
        PolicySwitchCase{"PolicyOff", {"\"HVEnable\"=dword:00000001"}, {"\"HVEnable\"=dword:00000000"}, false, false},
        PolicySwitchCase{"PolicyOn", {}, {"\"HVEnable\"=dword:00000001"}, true, false},
        PolicySwitchCase{"PolicyWithoutTheSwitch", {"\"HVEnable\"=dword:00000001"}, {"\"VireonInterval\"=dword:00000064"},
                         true, false},
        PolicySwitchCase{"PolicyLog", {"\"HVEnable\"=dword:00000001"}, {"\"VireonLog\"=dword:00000001"}, true, true},
        PolicySwitchCase{"PolicyLogOffOverSettingsOn",
                         {"\"HVEnable\"=dword:00000001", "\"VireonLog\"=dword:00000001"},
                         {"\"VireonLog\"=dword:00000000"}, true, false},
        PolicySwitchCase{"PolicyOffAndLogged", {"\"HVEnable\"=dword:00000001"},
                         {"\"HVEnable\"=dword:00000000", "\"VireonLog\"=dword:00000001"}, false, true}),
    [](const testing::TestParamInfo<PolicySwitchCase>& info) { return std::string(info.param.name); });

class DisplayName : public AgentFixture {
protected:
    DisplayName() {
        host.facilities().display = &displays;
        host.Install();
    }
    ListedDisplays displays;
};

TEST_F(DisplayName, WithoutTheEnumerationTheFirstDisplayIsAssumed) {
    displays.available = false;
    char name[50] = "unchanged";
    EXPECT_EQ(GetDisplayDeviceName(name, sizeof(name)), 1u);
    EXPECT_STREQ(name, "\\\\.\\Display1");
}

TEST_F(DisplayName, ThePrimaryDeviceWinsWhereverItIsListed) {
    // The second member holds state flags, in which the bit of value 4 marks the primary device.
    // DISPLAY3 has 5, which is 4 + 1, and DISPLAY4 has 4; both qualify, and the first in the list
    // wins.
    displays.devices = {{"\\\\.\\DISPLAY1", 0}, {"\\\\.\\DISPLAY2", 1}, {"\\\\.\\DISPLAY3", 5}, {"\\\\.\\DISPLAY4", 4}};
    char name[50] = {};
    EXPECT_EQ(GetDisplayDeviceName(name, sizeof(name)), 1u);
    EXPECT_STREQ(name, "\\\\.\\DISPLAY3");
}

TEST_F(DisplayName, NoPrimaryDeviceLeavesTheBufferAsItWas) {
    displays.devices = {{"\\\\.\\DISPLAY1", 0}, {"\\\\.\\DISPLAY2", 1}};
    char name[50] = "kept";
    // The caller has to test for 0, because the buffer still holds whatever was in it before the
    // call.
    EXPECT_EQ(GetDisplayDeviceName(name, sizeof(name)), 0u);
    EXPECT_STREQ(name, "kept");
}

TEST_F(DisplayName, AnUnterminatedDeviceNameIsCutAtItsField) {
    // Forty characters overfill the 32-character name field and leave no terminator in it. The
    // result keeps 31 characters plus a terminator; the limit is the field's, since the caller's
    // 50 bytes would hold more.
    displays.devices = {{std::string(40, 'N'), 4}};
    char name[50] = {};
    EXPECT_EQ(GetDisplayDeviceName(name, sizeof(name)), 1u);
    EXPECT_EQ(std::string(name), std::string(31, 'N'));
}

struct VersionCase {
    uint32_t platformId;
    uint32_t major;
    OsKind kind;
};

class OsKinds : public AgentFixture, public testing::WithParamInterface<VersionCase> {};

TEST_P(OsKinds, MapTheSystemVersion) {
    system.platformId = GetParam().platformId;
    system.major = GetParam().major;
    // The value 7 is none of the majors in the table, so exchanged outputs would be noticed.
    system.minor = 7;
    uint32_t minor = 0;
    uint32_t major = 0;
    EXPECT_EQ(GetOsKind(&minor, &major), GetParam().kind);
    EXPECT_EQ(major, GetParam().major);
    EXPECT_EQ(minor, 7u);
    EXPECT_EQ(GetOsKind(nullptr, nullptr), GetParam().kind);
}

// Platform 2 becomes OS_NT from major 4 upwards, so 3 is still OS_OTHER and 10 is accepted.
INSTANTIATE_TEST_SUITE_P(Versions, OsKinds,
                         testing::Values(VersionCase{1, 4, OS_WIN9X}, VersionCase{2, 3, OS_OTHER},
                                         VersionCase{2, 4, OS_NT}, VersionCase{2, 5, OS_NT},
                                         VersionCase{2, 10, OS_NT}, VersionCase{0, 5, OS_OTHER}),
    ([](const testing::TestParamInfo<VersionCase>& info) {
        return testsupport::CaseName({"platform" + std::to_string(info.param.platformId), "major" + std::to_string(info.param.major)});
    }));

}  // namespace
}  // namespace agent_test
