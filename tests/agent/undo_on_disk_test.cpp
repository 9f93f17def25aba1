// The agent writes the flash only where the disk holds the undo of the write:
// a refresh with a backup that could not be written, over an older backup,
// and a start whose own mark is set while the value store cannot be written.
// The disk's faults come through the files and registry seams.
#include "agent/verification.h"
#include "image/backup.h"
#include "settings/outcomes.h"
#include "tests/agent/engine_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/test_files.h"

namespace agent_test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr intptr_t ACCEPTED = 0;
constexpr const char* NO_BACKUP_LINE =
    "KTXVR: The backup file does not hold the BIOS to be written, the flash is not refreshed.";

// A value store on a full disk: every value written fails.
class FullStore : public RecordingRegistry {
public:
    using RecordingRegistry::RecordingRegistry;
    uint32_t refusedWrites = 0;
    long SetValue(platform::RegKey, const char*, uint32_t, const uint8_t*, uint32_t) override {
        ++refusedWrites;
        return 112;  // ERROR_DISK_FULL
    }
};

class UndoOnDisk : public EngineFixture {
protected:
    UndoOnDisk() : files(*host.facilities().files) {
        host.facilities().files = &files;
        host.Install();
    }

    // The disk has room for the raw copy but not for the backup: its write
    // stops half way, as a full disk leaves it.
    void FillDiskBeforeTheBackup() {
        files.target = "HVData.bin";
        files.failWriteHalfWay = true;
    }

    uint32_t Outcome() { return ReadDwordValue(gAgentState.settingsKey, LAST_OUTCOME_VALUE, 0); }

    // The step timer's ticks until the agent asks to close (at most count).
    void TickUntilClosed(uint32_t count) {
        for (uint32_t tick = 0; tick < count && windows.posted.empty(); ++tick) OnTimer(window, STEP_TIMER_ID);
    }

    testsupport::FaultyFiles files;
};

struct PartCase {
    const char* name;
    uint32_t deviceId;
    uint8_t revision;
    sim::PartKind part;
};

const PartCase PARTS[] = {
    {"SerialAOnD", DEVID_D, 0x80, sim::PartKind::SerialA},
    {"Parallel32kOnA0", DEVID_A0, 0, sim::PartKind::Parallel32K},
};

class BackupOnAFullDisk : public UndoOnDisk, public testing::WithParamInterface<PartCase> {};

// Before, the refresh erased and rewrote every unit after "Could write to
// the backup file": a cut in any of them left a board with no undo.
TEST_P(BackupOnAFullDisk, LeavesTheFlashUnwrittenAndClosesWithItsOutcome) {
    const PartCase& c = GetParam();
    Locate(c.deviceId, c.revision, c.part, {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000000"});
    FillDiskBeforeTheBackup();
    std::vector<uint8_t> before = Flash();
    ASSERT_EQ(OnCreate(window), ACCEPTED);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Could write to the backup file\r\n"));
    EXPECT_TRUE(testsupport::FileExists(host.StatePath("VRData.bin")));
    EXPECT_FALSE(testsupport::FileExists(host.StatePath("HVData.bin")));
    // The write probe of a parallel part is undone by its own kept head.
    uint32_t changesAtStart = board->Part()->FlashChanges();

    TickUntilClosed(4);
    EXPECT_EQ(windows.posted, std::vector<uint32_t>{platform::WM_CLOSE});
    EXPECT_FALSE(windows.Stepping());
    EXPECT_FALSE(windows.Waiting());
    EXPECT_EQ(board->Part()->FlashChanges(), changesAtStart) << "no unit is erased or programmed";
    EXPECT_EQ(Flash(), before);
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), NO_BACKUP_LINE);
    EXPECT_EQ(Outcome(), OUTCOME_NO_BACKUP);
    EXPECT_EQ(host.host().eventLog().Events().back().type, platform::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(GetWholeWriteMark(), 0u) << "nothing was marked";
}

INSTANTIATE_TEST_SUITE_P(Parts, BackupOnAFullDisk, testing::ValuesIn(PARTS),
                         [](const testing::TestParamInfo<PartCase>& info) { return std::string(info.param.name); });

// The programming tool wrote a newer BIOS between two starts; the backup of
// the older one cannot be replaced. The newer BIOS is neither refreshed with
// no undo nor, after a cut, taken back to the older one.
TEST_F(UndoOnDisk, ANewerBiosOverAnOlderBackupIsNotWrittenWhileTheBackupCannotFollow) {
    const std::vector<std::string> values = {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000000"};
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, values);
    ASSERT_EQ(OnCreate(window), ACCEPTED);
    std::vector<uint8_t> older = Flash();
    ASSERT_TRUE(testsupport::FileExists(host.StatePath("HVData.bin")));

    // The same board's BIOS with other code: a byte changed, the checksum kept.
    std::vector<uint8_t> newer = older;
    newer[0x3000] = static_cast<uint8_t>(newer[0x3000] + 1);
    newer[0x3001] = static_cast<uint8_t>(newer[0x3001] - 1);
    testsupport::WriteFileBytes(host.StatePath("flash.bin"), newer);
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, values);
    FillDiskBeforeTheBackup();
    windows = RecordingWindows{};
    ASSERT_EQ(OnCreate(window), ACCEPTED);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Current BIOS is different form the backup, update backup file with "
                                     "current BIOS."));
    TickUntilClosed(4);
    EXPECT_EQ(board->Part()->FlashChanges(), 0u);
    EXPECT_EQ(Flash(), newer);
    EXPECT_EQ(LogLines().back(), NO_BACKUP_LINE);
    EXPECT_EQ(Outcome(), OUTCOME_NO_BACKUP);
    std::vector<uint8_t> backup = testsupport::ReadFileBytes(host.StatePath("HVData.bin"));
    ASSERT_EQ(backup.size(), 84u + 131072u);
    EXPECT_TRUE(std::equal(older.begin(), older.end(), backup.begin() + 84)) << "the older backup is kept whole";
}

// The values of the mark in a store's text, for a new start on the same disk.
std::vector<std::string> MarkValues(const std::string& store) {
    std::vector<std::string> values;
    for (const char* name : {"\"VireonWholeWrite\"=", "\"VireonWholeWriteScope\"="}) {
        size_t start = store.find(name);
        if (start == std::string::npos) continue;
        size_t end = store.find("\r\n", start);
        while (end != std::string::npos && store[end - 1] == '\\') end = store.find("\r\n", end + 2);
        values.push_back(store.substr(start, end - start));
    }
    return values;
}

// A cut left the mark at 1 next to an erased part, and the disk filled up
// since: the mark already on disk covers the restore, which goes ahead.
TEST_F(UndoOnDisk, AMarkAlreadySetStandsWhenTheStoreCannotBeWrittenAgain) {
    struct Case {
        const char* name;
        bool scoped;  // the mark as this agent writes it, or 1 alone
    };
    for (const Case& c : {Case{"mark with its scope", true}, Case{"mark of the earlier form", false}}) {
        SCOPED_TRACE(c.name);
        std::remove(host.StatePath("flash.bin").c_str());
        std::remove(host.StatePath("HVData.bin").c_str());
        std::vector<std::string> values = {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000000"};
        // The stuck protection fails the sector and the rewrite after it at
        // once, which leaves the mark set; the part is then left as a cut
        // after the rewrite's erase leaves it.
        Locate(DEVID_D, 0x80, sim::PartKind::SerialA, values,
               [](sim::BoardDescription& d) { d.partFaults.protectionStuck = true; });
        windows = RecordingWindows{};
        ASSERT_EQ(OnCreate(window), ACCEPTED);
        std::vector<uint8_t> image(gAgentState.ImageBuffer, gAgentState.ImageBuffer + 131072);
        TickUntilClosed(1);
        ASSERT_THAT(LogText(), HasSubstr("KTXVR: Full refresh failed."));
        testsupport::WriteFileBytes(host.StatePath("flash.bin"), std::vector<uint8_t>(131072, 0xFF));
        std::vector<std::string> mark = MarkValues(host.ReadStore());
        ASSERT_EQ(mark.size(), 2u) << host.ReadStore();
        ASSERT_EQ(mark[0], "\"VireonWholeWrite\"=dword:00000001");
        if (!c.scoped) mark.pop_back();
        values.insert(values.end(), mark.begin(), mark.end());

        Locate(DEVID_D, 0x80, sim::PartKind::SerialA, values);
        platform::RegistryApi* store = host.facilities().registry;
        FullStore full(*store);
        host.facilities().registry = &full;
        host.Install();
        windows = RecordingWindows{};
        EXPECT_EQ(OnCreate(window), ACCEPTED);
        EXPECT_THAT(LogText(), Not(HasSubstr("KTXVR: Could not mark the whole-image write")));
        EXPECT_THAT(LogText(), HasSubstr("KTXVR: The last whole-image write did not finish, flash the BIOS with the "
                                         "backup.\r\n"));
        EXPECT_EQ(Flash(), image);
        EXPECT_GT(full.refusedWrites, 0u) << "the store was asked and refused";
        host.facilities().registry = store;
        host.Install();
    }
}

}  // namespace
}  // namespace agent_test
