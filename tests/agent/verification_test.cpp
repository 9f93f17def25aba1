// The start-up decision: whether the board may and should be refreshed.
#include <fstream>

#include "agent/verification.h"
#include "image/backup.h"
#include "tests/agent/engine_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/test_files.h"

namespace agent_test {
namespace {

using testing::HasSubstr;

// Each test sets up a simulated board with Locate, calls OnCreate and judges the decision by its
// return value, the log, the step timer and the bytes left in the flash and files. The flash
// contents and the backup stay on disk between calls, so a second Locate followed by OnCreate acts
// as a restart of the agent on the same board. Faults and damage are put in before that second
// Locate, once the first start has made a good backup where one is needed.
constexpr intptr_t ACCEPTED = 0;
constexpr intptr_t REFUSED = -1;

class Verification : public EngineFixture {
protected:
    const std::vector<std::string> enabled = {"\"HVEnable\"=dword:00000001"};

    // Damages the BIOS on the part so that its checksum fails.
    void CorruptFlash() {
        // Opening for both input and output keeps the existing contents, so one byte at 0x200
        // changes and the size stays. The file must already exist, which takes an earlier Locate,
        // and the tests call Locate again to start from the damaged part.
        std::fstream contents(host.StatePath("flash.bin"), std::ios::in | std::ios::out | std::ios::binary);
        contents.seekp(0x200);
        contents.put(static_cast<char>(0xA5));
    }
};

TEST_F(Verification, TheProgrammingToolKeepsTheAgentOffTheFlash) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, enabled);
    uint32_t lastError = 0;
    platform::Handle tool = platform::Mutexes().CreateMutex("CORVASH_MUTEX_NAME", &lastError);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(OnCreate(window), REFUSED);
    platform::Mutexes().CloseHandle(tool);
    EXPECT_EQ(LogLines().back(), "KTXVR: Corvash is running, Vireon will close");
    EXPECT_EQ(LogLines().size(), 2u) << "the started line, then only this one";
    // The sum is 0 only if all four counters are, so the refusal came before any access to the
    // board.
    EXPECT_EQ(board->Counters().registerWrites + board->Counters().registerReads + board->Counters().blockReads +
                  board->Counters().escapes,
              0u);
}

TEST_F(Verification, ARomOfNoBytesReadsAsErased) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, enabled);
    // Set after Locate, which prepares the board record. With no bytes to look at, none differs
    // from 0xff, so an empty ROM takes the same way out as an erased one.
    gAgentState.board.romSize = 0;
    EXPECT_EQ(OnCreate(window), REFUSED);
    EXPECT_EQ(LogLines().back(), "KTXVR: BIOS bytes are all set to 0xff => No EEPROM was found. Vireon.exe will close");
}

TEST_F(Verification, AChipWithoutAFlashPartCloses) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, enabled, [](sim::BoardDescription& d) { d.optionByte = 0x08; });
    EXPECT_EQ(OnCreate(window), REFUSED);
    EXPECT_EQ(LogLines().back(), "KTXVR: No EEPROM found for the current board, Vireon.exe will close.");
}

TEST_F(Verification, FamilyAWith128BytePagesKeepsItsBackupCurrentAndCloses) {
    Locate(DEVID_A0, 0, sim::PartKind::Parallel64K, enabled);
    // This refusal comes late: the backup and the raw copy are written first, and then no step
    // timer is started.
    EXPECT_EQ(OnCreate(window), REFUSED);
    EXPECT_EQ(gAgentState.board.geometry.pageSize, 128u);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Backup file successfully written"));
    EXPECT_FALSE(windows.Stepping());
    EXPECT_TRUE(std::ifstream(host.StatePath("HVData.bin")).good());
    EXPECT_TRUE(std::ifstream(host.StatePath("VRData.bin")).good());
}

struct AdmissionCase {
    uint32_t deviceId;
    uint8_t revision;
    sim::PartKind part;
    bool admitted;
};

class Admission : public Verification, public testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, RefreshesOnlyTheBoardsThatQualify) {
    Locate(GetParam().deviceId, GetParam().revision, GetParam().part, enabled);
    EXPECT_EQ(OnCreate(window), GetParam().admitted ? ACCEPTED : REFUSED);
    EXPECT_EQ(windows.Stepping(), GetParam().admitted);
    if (GetParam().admitted) {
        EXPECT_THAT(LogText(), HasSubstr("KTXVR: Start automatic refresh.\r\nKTXVR: Compare current BIOS with backup"));
        EXPECT_EQ(LogLines().back(), "KTXVR: Refresh a page timer successfully set.");
    }
}

// Neither the part nor the revision decides alone. Eeprom64K is refused on DEVID_C at revision
// 0x7F but admitted on DEVID_D at 0x10, while DEVID_C at the same 0x7F is admitted with Eeprom32K.
INSTANTIATE_TEST_SUITE_P(
    Boards, Admission,
    testing::Values(AdmissionCase{DEVID_A0, 0, sim::PartKind::Parallel32K, true},
                    AdmissionCase{DEVID_B1, 0, sim::PartKind::Parallel64K, false},
                    AdmissionCase{DEVID_C, 0x80, sim::PartKind::SerialA, true},
                    AdmissionCase{DEVID_C, 0x7F, sim::PartKind::Eeprom32K, true},
                    AdmissionCase{DEVID_C, 0x7F, sim::PartKind::Eeprom64K, false},
                    AdmissionCase{DEVID_D, 0x80, sim::PartKind::SerialB, true},
                    AdmissionCase{DEVID_D, 0x10, sim::PartKind::Eeprom64K, true}),
    ([](const testing::TestParamInfo<AdmissionCase>& info) {
        return testsupport::CaseName({testsupport::ChipOrHex(info.param.deviceId), testsupport::HexName(info.param.revision),
                                      sim::PartKindName(info.param.part)});
    }));

TEST_F(Verification, ACorruptedImageWithABackupIsRestoredAndRefreshedWithoutTheRawCopy) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, enabled);
    ASSERT_EQ(OnCreate(window), ACCEPTED);  // the first start makes the backup
    std::vector<uint8_t> good = Flash();
    // Removed so that a raw copy made by the second start would be seen; a damaged image must not
    // be saved as one.
    std::remove(host.StatePath("VRData.bin").c_str());
    CorruptFlash();

    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, enabled);
    // Clears the timer left by the first start, so that Stepping reports on the second one.
    windows.timers.clear();
    EXPECT_EQ(OnCreate(window), ACCEPTED);
    EXPECT_EQ(Flash(), good);
    EXPECT_TRUE(windows.Stepping());
    EXPECT_FALSE(std::ifstream(host.StatePath("VRData.bin")).good());
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Current BIOS is corrupted, try to flash it with the backup."));
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Full refresh succeeded.\r\nKTXVR: Start automatic refresh.\r\n"));
}

// A read that did not arrive leaves zeros in the image, a BIOS that fails
// its checks: it is neither restored over nor kept as the backup.
TEST_F(Verification, AFlashThatCannotBeReadIsLeftAlone) {
    Locate(DEVID_A0, 0, sim::PartKind::Parallel32K, enabled);
    ASSERT_EQ(OnCreate(window), ACCEPTED);  // the first start makes the backup
    std::vector<uint8_t> backup = testsupport::ReadFileBytes(host.StatePath("HVData.bin"));
    // Without this, the comparison at the end would also pass with no backup file before or after.
    ASSERT_FALSE(backup.empty());

    // The fault is added for the second start, as the first has to read the flash to make the
    // backup. A backup is then at hand, so a restore would be possible and its absence means
    // something.
    Locate(DEVID_A0, 0, sim::PartKind::Parallel32K, enabled,
           [](sim::BoardDescription& d) { d.partFaults.failBlockReads = 0xFFFFFFFF; });
    std::vector<uint8_t> before = Flash();
    EXPECT_EQ(OnCreate(window), REFUSED);
    EXPECT_EQ(LogLines().back(), "KTXVR: Could not read the BIOS from the flash, Vireon.exe will close.");
    EXPECT_EQ(Flash(), before);
    EXPECT_EQ(board->Counters().blockWrites, 0u);
    EXPECT_EQ(testsupport::ReadFileBytes(host.StatePath("HVData.bin")), backup);
}

TEST_F(Verification, ACorruptedImageWithoutABackupLeavesTheBoardAsItWas) {
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, enabled);
    CorruptFlash();
    // OnCreate has not run yet, so no backup exists. This Locate picks up the damaged contents,
    // and the restore fails when it tries to open the backup file.
    Locate(DEVID_D, 0x80, sim::PartKind::SerialA, enabled);
    std::vector<uint8_t> corrupted = Flash();
    EXPECT_EQ(OnCreate(window), REFUSED);
    EXPECT_EQ(Flash(), corrupted);
    EXPECT_THAT(LogText(), HasSubstr("KTXVR: Could not open the file"));
}

}  // namespace
}  // namespace agent_test
