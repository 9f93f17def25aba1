// The status of the agent on another machine: its registry, its files
// through the administrative share and its service manager, each reached or
// named with its reason, and what each outcome gives per machine and over a
// fleet. The machines are a fake network: each one's registry is a key of
// the test's store, its share a set of files of the state folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/service.h"
#include "device/board_context.h"
#include "status/status.h"
#include "tests/status/status_files.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// Kept as a constant of the test, without the root key, because it is used below the fake
// machine's own key.
constexpr const char* PELLIN_KEY = "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0";
constexpr const char* MARCH_10 = "hex:80,e4,c2,6c,10,e7,c2,01";
constexpr const char* SHARE = "\\ADMIN$\\System32\\";

// A machine of the fake network and what each of its parts answers.
struct Machine {
    // The defaults describe a machine that answers everywhere, so {} is the healthy case. The test
    // rows fill the members by position: the order registry, share, service, state must stay as it
    // is.
    long registry = platform::ERROR_SUCCESS;
    long share = platform::ERROR_SUCCESS;
    long service = platform::ERROR_SUCCESS;  // ERROR_SERVICE_DOES_NOT_EXIST: not installed
    uint32_t serviceState = platform::SERVICE_RUNNING;
};

// Names not in machines are not on the network. Each call is recorded.
class FakeNetwork : public platform::RemoteApi {
public:
    // The call is recorded before it is answered, so refused calls appear in the list too. The
    // result is null unless the key opens. The name's two backslashes are skipped to find the key:
    // \\pc042 leads to Network\pc042 in the store.
    long ConnectRegistry(const char* machine, platform::RegKey* result) override {
        calls.push_back(std::string("registry ") + machine);
        *result = nullptr;
        long answer = Answer(machine, &Machine::registry);
        if (answer != platform::ERROR_SUCCESS) return answer;
        // The machine's HKEY_LOCAL_MACHINE: a key of this machine's store named after it.
        return platform::Registry().OpenKey(platform::HkeyLocalMachine(), (std::string("Network\\") + (machine + 2)).c_str(), result);
    }

    long QueryServiceState(const char* machine, const char* serviceName, uint32_t* state) override {
        calls.push_back(std::string("service ") + machine + " " + serviceName);
        long answer = Answer(machine, &Machine::service);
        // The state is written on success alone. The lookup by [] adds nothing here, since
        // Answer() has just found the machine.
        if (answer == platform::ERROR_SUCCESS) *state = machines[machine].serviceState;
        return answer;
    }

    long ProbeFolder(const char* path) override {
        calls.push_back(std::string("folder ") + path);
        std::string machine(path);
        // The search starts at index 2 to pass the two leading backslashes:
        // \\pc042\ADMIN$\System32 is cut at index 7 and leaves \\pc042, the form used as the key
        // in machines.
        machine = machine.substr(0, machine.find('\\', 2));
        return Answer(machine, &Machine::share);
    }

    // Keyed by the name with its two backslashes.
    std::map<std::string, Machine> machines;
    std::vector<std::string> calls;

private:
    // One lookup for all three calls; the member pointer picks which part's answer to give. A
    // machine not in the map gives ERROR_BAD_NETPATH for each part.
    long Answer(const std::string& machine, long Machine::*part) {
        auto found = machines.find(machine);
        return found == machines.end() ? platform::ERROR_BAD_NETPATH : found->second.*part;
    }
};

// The shares of the fake network: \\NAME\ADMIN$\System32\FILE is the state
// folder's NAME-FILE.
class ShareFiles : public platform::FileApi {
public:
    // Keeps a reference to the real file facility, which has to outlive this object. Apart from
    // CreateFile, the methods pass straight through to it.
    ShareFiles(platform::FileApi& local, std::string stateDir) : local_(local), stateDir_(std::move(stateDir)) {}

    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override { return local_.GetSystemDirectory(buffer, size); }
    platform::Handle CreateFile(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                                uint32_t flags) override {
        // Records the path as it was asked for, before any mapping, so that the test can see
        // whether a local file was opened.
        opened.push_back(path);
        std::string name(path);
        size_t at = name.find(SHARE);
        // A path that does not start with two backslashes, or does not hold the share's folder, is
        // an ordinary one and is opened as it stands.
        if (name.compare(0, 2, "\\\\") != 0 || at == std::string::npos) {
            return local_.CreateFile(path, access, share, disposition, flags);
        }
        // For \\pc042\ADMIN$\System32\HVData.bin the share starts at index 7, so the machine is
        // the 5 characters from index 2 and the file is what follows the share: the state folder's
        // pc042-HVData.bin.
        std::string mapped = stateDir_ + "/" + name.substr(2, at - 2) + "-" + name.substr(at + std::strlen(SHARE));
        return local_.CreateFile(mapped.c_str(), access, share, disposition, flags);
    }
    // The handles come from the local facility even for a mapped path, so this and the calls below
    // need no translation.
    uint32_t GetFileSize(platform::Handle file) override { return local_.GetFileSize(file); }
    int GetFileTime(platform::Handle file, uint64_t* lastWrite) override { return local_.GetFileTime(file, lastWrite); }
    int ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* done) override {
        return local_.ReadFile(file, buffer, count, done);
    }
    int WriteFile(platform::Handle file, const void* buffer, uint32_t count, uint32_t* done) override {
        return local_.WriteFile(file, buffer, count, done);
    }
    int FlushFileBuffers(platform::Handle file) override { return local_.FlushFileBuffers(file); }
    int MoveFileReplace(const char* from, const char* to) override { return local_.MoveFileReplace(from, to); }
    int DeleteFile(const char* path) override { return local_.DeleteFile(path); }
    int CloseHandle(platform::Handle file) override { return local_.CloseHandle(file); }

    std::vector<std::string> opened;

private:
    platform::FileApi& local_;
    std::string stateDir_;
};

struct RemoteCase {
    const char* name;
    Machine machine;     // the machine \\pc042
    // When false, the machine is left out of the network and the answers in the member above are
    // not used.
    bool known;          // false: \\pc042 is not on the network
    uint32_t outcome;    // its agent's last start
    int exitCode;
    std::vector<std::string> lines;  // in the text form
    std::vector<std::string> unread;
    std::vector<std::string> attention;
    // Compared exactly and in order. An empty list means that nothing may be tried after the
    // registry.
    std::vector<std::string> calls;  // after the registry's
};

// Lets gtest print the row's name in a failure instead of the raw bytes of the struct.
void PrintTo(const RemoteCase& row, std::ostream* out) { *out << row.name; }

// The share is asked before the service manager, and both are asked even when the registry or the
// share is refused.
const std::vector<std::string> ALL_PARTS = {"folder \\\\pc042\\ADMIN$\\System32", "service \\\\pc042 KTXVREXE"};

class RemoteStatus : public testing::TestWithParam<RemoteCase> {
protected:
    // The files member takes the original facility here, before the body puts the fake in its
    // place. Taken afterwards, the fake would forward to itself without end.
    RemoteStatus() : files(*host.facilities().files, host.stateDir()) {
        host.facilities().remote = &network;
        host.facilities().files = &files;
        host.Install();
    }

    // This machine's own agent is disabled, by its settings key and its
    // policy, with no files: nothing of it may show in another machine's
    // status. \\pc042's policy sets the alarm. \\pc042 is an XP machine whose agent
    // runs on a family D board.
    void Network(uint32_t outcome) {
        char outcomeValue[32];
        std::snprintf(outcomeValue, sizeof(outcomeValue), "dword:%08x", outcome);
        // HVIndex 2 of 4 units is the third, counted from zero, which the text form shows as "unit
        // 3 of 4 sectors next". The alarm of 8 appears there as coming from the policy, HVEnable
        // as coming from the settings key. Were this machine's keys read by mistake, the agent
        // would show as disabled.
        host.WriteStore(std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0]\r\n"
                        "\"HVEnable\"=dword:00000000\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon]\r\n"
                        "\"HVEnable\"=dword:00000000\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\Network\\pc042]\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\Network\\pc042\\Software\\Policies\\Vireon]\r\n"
                        "\"VireonLostBitsAlarm\"=dword:00000008\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\Network\\pc042\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                        "\"CurrentVersion\"=\"5.1\"\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\Network\\pc042\\" +
                        PELLIN_KEY +
                        "]\r\n"
                        "\"HVEnable\"=dword:00000001\r\n\"HVIndex\"=dword:00000002\r\n"
                        "\"VireonUnitCount\"=dword:00000004\r\n\"VireonLastStart\"=" +
                        MARCH_10 + "\r\n\"VireonLastOutcome\"=" + outcomeValue + "\r\n");
        // The names follow the mapping of ShareFiles: the machine, a dash and the file. They are
        // written to the local folder directly, so they do not count as opened through the share.
        testsupport::WriteFileBytes(host.StatePath("pc042-HVData.bin"), statustest::Backup(DEVID_D));
        testsupport::WriteFileBytes(host.StatePath("pc042-VRData.bin"), statustest::RawCopy(DEVID_D));
    }

    // Declared before files, whose initializer uses it; members are built in this order.
    testsupport::TestPlatform host;
    FakeNetwork network;
    ShareFiles files;
};

TEST_P(RemoteStatus, ReadsEachPartOrNamesWhyNot) {
    const RemoteCase& row = GetParam();
    Network(row.outcome);
    if (row.known) network.machines["\\\\pc042"] = row.machine;
    std::string storeBefore = host.ReadStore();
    // A copy, not a reference. The remote read works by swapping the current facilities, and the
    // copy shows afterwards that they were restored, in the rows that fail as well.
    const platform::Platform before = platform::CurrentPlatform();

    status::AgentStatus found = status::ReadRemoteAgentStatus("\\\\pc042");

    EXPECT_EQ(platform::CurrentPlatform().registry, before.registry) << "the local facilities are put back";
    EXPECT_EQ(platform::CurrentPlatform().files, before.files);
    EXPECT_EQ(platform::CurrentPlatform().system, before.system);
    EXPECT_EQ(host.ReadStore(), storeBefore) << "the status only reads";
    // The registry is the first call in each row; the row lists what comes after it.
    std::vector<std::string> calls = {"registry \\\\pc042"};
    calls.insert(calls.end(), row.calls.begin(), row.calls.end());
    EXPECT_EQ(network.calls, calls);
    // Each path opened must start with the machine's share. One local path here would mean that
    // this machine's files got into the other's status.
    for (const std::string& path : files.opened) {
        EXPECT_EQ(path.rfind("\\\\pc042\\ADMIN$\\System32\\", 0), 0u) << "opened " << path;
    }
    EXPECT_EQ(found.unread, row.unread);
    EXPECT_EQ(found.attention, row.attention);
    EXPECT_EQ(status::ExitCode(found), row.exitCode);
    std::string text = status::FormatText(found);
    // The added line break ties the expected text to the end of its line, so a line with something
    // more after it does not pass.
    for (const std::string& line : row.lines) EXPECT_THAT(text, HasSubstr(line + "\n"));
    EXPECT_THAT(text, HasSubstr("instance mutex not asked: no other machine can"));
    std::string json = status::FormatJson(found);
    // JSON escapes each backslash, so the two before the name become four, which take eight in
    // this literal.
    EXPECT_THAT(json, HasSubstr("  \"host\": \"\\\\\\\\pc042\",\n"));
    // Exit statuses 0 and 4, healthy and not applicable, both count as healthy. Attention needed
    // and not read do not.
    EXPECT_THAT(json, HasSubstr(std::string("  \"healthy\": ") + (row.exitCode == 0 || row.exitCode == 4 ? "true" : "false")));
    // The mutex of another machine cannot be asked, so the field is false even when the agent runs
    // there.
    EXPECT_THAT(json, HasSubstr("  \"instanceMutex\": false,\n"));
}

constexpr uint32_t STARTED = 1;  // refresh started
// Written to the store as dword:0000000c.
constexpr uint32_t NO_BOARD = 12;

// The same reason is expected for the registry, the share and the service manager, so its wording
// is kept in one place.
const char* const DENIED = "access denied (an administrator of that machine can read it)";

// The rows differ from a healthy machine in as little as possible. A part that refuses access is
// named as unread while the others are still read: with the registry denied, the board still comes
// from the backup file. A registry that times out, or a machine not on the network, ends the
// attempt: the files and the service manager are named as not tried and no further call is made. A
// stopped or missing service was read well enough, so it is a matter for attention and not an
// unread part.
INSTANTIATE_TEST_SUITE_P(
    Machines, RemoteStatus,
    testing::Values(
        RemoteCase{"ReachableAndHealthy", {}, true, STARTED, status::EXIT_HEALTHY,
                   {"Vireon status of \\\\pc042: healthy",
                    "  enabled:       yes (\\\\pc042\\HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0)",
                    "  running:       yes (instance mutex not asked: no other machine can, service running)",
                    "  board:         chip 0x0D40 (family D), serial number \"SN-STATUS-01\"",
                    "  pass:          unit 3 of 4 sectors next",
                    "  settings:      from the policy key \\\\pc042\\HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon, "
                    "the settings key, the defaults",
                    "    HVEnable = 1 (settings-key)", "    VireonLostBitsAlarm = 8 (policy)"},
                   {}, {}, ALL_PARTS},
        RemoteCase{"ServiceStopped",
                   {platform::ERROR_SUCCESS, platform::ERROR_SUCCESS, platform::ERROR_SUCCESS,
                    platform::SERVICE_STOPPED},
                   true, STARTED, status::EXIT_ATTENTION,
                   {"Vireon status of \\\\pc042: ATTENTION NEEDED", "  running:       no (instance mutex not asked: no other machine can, service stopped)"},
                   {}, {"the service KTXVREXE is not running"}, ALL_PARTS},
        RemoteCase{"ServiceNotInstalled",
                   {platform::ERROR_SUCCESS, platform::ERROR_SUCCESS, platform::ERROR_SERVICE_DOES_NOT_EXIST},
                   true, STARTED, status::EXIT_ATTENTION, {"  ! the service KTXVREXE is not installed"}, {},
                   {"the service KTXVREXE is not installed"}, ALL_PARTS},
        RemoteCase{"NoBoardThere", {}, true, NO_BOARD, status::EXIT_NOT_APPLICABLE,
                   {"Vireon status of \\\\pc042: not applicable"}, {}, {}, ALL_PARTS},
        RemoteCase{"RegistryDenied", {platform::ERROR_ACCESS_DENIED}, true, STARTED, status::EXIT_NOT_READ,
                   {"Vireon status of \\\\pc042: NOT READ WHOLE", std::string("  ? its registry: ") + DENIED,
                    "  enabled:       unknown (its registry was not read)",
                    "  board:         chip 0x0D40 (family D), serial number \"SN-STATUS-01\""},
                   {std::string("its registry: ") + DENIED}, {}, ALL_PARTS},
        RemoteCase{"ShareDenied", {platform::ERROR_SUCCESS, platform::ERROR_ACCESS_DENIED}, true, STARTED,
                   status::EXIT_NOT_READ,
                   {"  backup:        missing", "  enabled:       yes (\\\\pc042\\HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0)"},
                   {std::string("its files in \\\\pc042\\ADMIN$\\System32: ") + DENIED}, {}, ALL_PARTS},
        RemoteCase{"AllDenied",
                   {platform::ERROR_ACCESS_DENIED, platform::ERROR_ACCESS_DENIED, platform::ERROR_ACCESS_DENIED},
                   true, STARTED, status::EXIT_NOT_READ,
                   {"  running:       unknown (instance mutex not asked: no other machine can; service manager not reached)"},
                   {std::string("its registry: ") + DENIED,
                    std::string("its files in \\\\pc042\\ADMIN$\\System32: ") + DENIED,
                    std::string("its service manager: ") + DENIED},
                   {}, ALL_PARTS},
        RemoteCase{"NoSuchHost", {}, false, STARTED, status::EXIT_NOT_READ,
                   {"Vireon status of \\\\pc042: NOT READ WHOLE",
                    "  ? its registry: no such machine on the network, or it does not answer"},
                   {"its registry: no such machine on the network, or it does not answer",
                    "its files in \\\\pc042\\ADMIN$\\System32 and its service manager: not tried, as the machine did "
                    "not answer for its registry"},
                   {}, {}},
        RemoteCase{"NoAnswerInTime", {platform::ERROR_TIMEOUT}, true, STARTED, status::EXIT_NOT_READ,
                   {"  ? its registry: no answer within 20 seconds"},
                   {"its registry: no answer within 20 seconds",
                    "its files in \\\\pc042\\ADMIN$\\System32 and its service manager: not tried, as the machine did "
                    "not answer for its registry"},
                   {}, {}}),
    [](const testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

// Several machines in one run: each answers for itself, and the exit status
// puts attention before a machine not read, and that before one not applicable.
TEST(FleetExitCode, TheMostUrgentOutcomeWins) {
    // The order of urgency is 1, 5, 4, 0 and not the size of the number: {5, 1, 4} gives 1, {4, 5,
    // 0} gives 5 and {0, 4} gives 4. A run over no machines gives 0.
    struct Case {
        std::vector<int> codes;
        int expected;
    };
    const Case cases[] = {
        {{0, 0}, 0}, {{0, 4}, 4}, {{4, 5, 0}, 5}, {{5, 1, 4}, 1}, {{1}, 1}, {{}, 0},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(status::FleetExitCode(row.codes), row.expected) << testing::PrintToString(row.codes);
    }
}

TEST(HostName, TakesTwoBackslashesAndAName) {
    // Capitals, digits, dashes, dots and underscores are accepted after the two backslashes.
    for (const char* good : {"\\\\pc042", "\\\\PC-042.corp.example", "\\\\a_b"}) EXPECT_TRUE(status::IsHostName(good)) << good;
    // In turn: no backslashes, one, no name after them, a path behind the name, a space, forward
    // slashes, a command line option and a colon.
    for (const char* bad : {"pc042", "\\pc042", "\\\\", "\\\\pc042\\ADMIN$", "\\\\pc 042", "//pc042", "--json", "\\\\pc042:"}) {
        EXPECT_FALSE(status::IsHostName(bad)) << bad;
    }
}

// The status of each machine is its own, read one after the other through
// the same network: the second reads none of the first's values or files.
// \\pc001 runs NT 4.0, as its registry records; \\pc002's registry does not say.
TEST(RemoteStatusFleet, EachMachineAnswersForItself) {
    testsupport::TestPlatform host;
    FakeNetwork network;
    // The real facility is taken here, before the fake replaces it three lines down; the other
    // order would make the fake forward to itself.
    ShareFiles files(*host.facilities().files, host.stateDir());
    host.facilities().remote = &network;
    host.facilities().files = &files;
    host.Install();
    // The two machines differ in each value checked below: the first is enabled with outcome 12,
    // the second switched off with outcome 11. A value carried over from the first read would
    // therefore show in the second.
    host.WriteStore(std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                    "[HKEY_LOCAL_MACHINE\\Network\\pc001]\r\n\r\n[HKEY_LOCAL_MACHINE\\Network\\pc002]\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\Network\\pc001\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                    "\"CurrentVersion\"=\"4.0\"\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\Network\\pc001\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0]\r\n"
                    "\"HVEnable\"=dword:00000001\r\n\"VireonLastOutcome\"=dword:0000000c\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\Network\\pc002\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0]\r\n"
                    "\"HVEnable\"=dword:00000000\r\n\"VireonLastOutcome\"=dword:0000000b\r\n");
    // Only the first machine has a backup. The chip is known from that file, so the second must
    // report neither a backup nor a board.
    testsupport::WriteFileBytes(host.StatePath("pc001-HVData.bin"), statustest::Backup(DEVID_C));
    // An empty Machine answers on every part, so nothing in either status is missing for want of
    // access.
    network.machines["\\\\pc001"] = {};
    network.machines["\\\\pc002"] = {};
    status::AgentStatus first = status::ReadRemoteAgentStatus("\\\\pc001");
    status::AgentStatus second = status::ReadRemoteAgentStatus("\\\\pc002");
    // The key is named with its machine in front, so a reader of several reports can tell whose
    // registry it is in.
    EXPECT_EQ(first.settingsKey, "\\\\pc001\\HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0")
        << "on NT 4 the standard key, whatever the chip";
    EXPECT_TRUE(first.enabled);
    EXPECT_TRUE(first.backup.present);
    EXPECT_EQ(first.chipId, DEVID_C);
    EXPECT_FALSE(second.enabled);
    EXPECT_FALSE(second.backup.present);
    EXPECT_FALSE(second.boardKnown);
    EXPECT_THAT(status::FormatText(second), HasSubstr("Vireon status of \\\\pc002: not applicable\n"));
    // Looks for the first machine's name anywhere in the second's text, which also catches
    // leftovers in fields not checked one by one.
    EXPECT_THAT(status::FormatText(second), Not(HasSubstr("pc001")));
}

}  // namespace
