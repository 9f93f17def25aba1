// A start after a power cut in a sector of the refresh, with the part's
// decay and other hands' changes around the cut sector: whether the start
// takes the flash for its own cut write and finishes it, and that the bytes
// the cut left are never counted as lost bits, whichever way it goes.
#include <cctype>

#include "agent/verification.h"
#include "image/backup.h"
#include "image/whole_write.h"
#include "settings/flash_health.h"
#include "tests/agent/engine_fixture.h"
#include "tests/support/test_files.h"

namespace agent_test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr intptr_t ACCEPTED = 0;
constexpr uint32_t PART_SIZE = 131072;
constexpr uint32_t SECTOR = 32768;
constexpr uint32_t SECTORS = 4;
constexpr uint32_t CUT_SECTOR = 1;
constexpr uint32_t LATER_SECTOR = 2;
constexpr uint32_t INFO_BLOCK_SERIAL = 0x7E00 + 12;  // in sector 0, outside the cut

constexpr const char* FINISHED_LINE = "KTXVR: The last refresh unit #1 did not finish, write it again from the backup.";
constexpr const char* KEPT_LINE = "KTXVR: The flash differs from the interrupted write's image outside its range, it is kept.";

// The cut falls in the sector's write: its mark is set, the part is as the
// test puts it afterwards.
uint32_t CutBeforeItsWrite(BoardContext*, const uint8_t*, uint32_t) { return 0; }

// Sets the lowest clear bit of each byte at the offsets, as weak cells lose them.
void LoseBits(std::vector<uint8_t>& flash, std::initializer_list<uint32_t> offsets) {
    for (uint32_t at : offsets) {
        ASSERT_NE(flash[at], 0xFF) << at;
        flash[at] = static_cast<uint8_t>(flash[at] | (~flash[at] & (flash[at] + 1)));
    }
}

uint8_t SumOfChanges(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to) {
    uint8_t sum = 0;
    for (size_t i = 0; i < from.size(); ++i) sum = static_cast<uint8_t>(sum + to[i] - from[i]);
    return sum;
}

struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>& flash);  // after the cut, before the start
    bool finished;                                // taken for the agent's own cut write and finished
    bool backupFollows;                           // the flash becomes the backup and the pass writes it
    uint32_t counted;                             // lost bits the pass counts
};

const Case CASES[] = {
    {"the cut alone", [](std::vector<uint8_t>&) {}, true, false, 0},
    {"lost bits inside the cut sector, mended by its rewrite",
     [](std::vector<uint8_t>& f) { LoseBits(f, {CUT_SECTOR * SECTOR + 0x10, CUT_SECTOR * SECTOR + 0x333}); }, true,
     false, 0},
    {"lost bits in a later sector, counted by the pass",
     [](std::vector<uint8_t>& f) {
         LoseBits(f, {LATER_SECTOR * SECTOR + 0x101, LATER_SECTOR * SECTOR + 0x2202, LATER_SECTOR * SECTOR + 0x6003});
     },
     true, false, 3},
    {"lost bits inside and after it",
     [](std::vector<uint8_t>& f) { LoseBits(f, {CUT_SECTOR * SECTOR + 0x10, LATER_SECTOR * SECTOR + 0x101}); }, true,
     false, 1},
    // Where the BIOS names itself decay is not told from another BIOS.
    {"lost bits in the board information block", [](std::vector<uint8_t>& f) { LoseBits(f, {INFO_BLOCK_SERIAL}); },
     false, false, 0},
    // Two top bits set keep the BIOS's byte sum whole, as another program
    // builds its BIOS: the update (or, by chance, decay) is kept, the pass
    // takes its bits for lost ones, the cut sector's stay uncounted.
    {"bits set in a later sector that keep the byte sum whole",
     [](std::vector<uint8_t>& f) {
         uint32_t set = 0;
         for (uint32_t at = LATER_SECTOR * SECTOR + 0x100; set < 2; ++at) {
             if ((f[at] & 0x80) != 0) continue;
             f[at] = static_cast<uint8_t>(f[at] | 0x80);
             ++set;
         }
     },
     false, false, 2},
    // A bit cleared is no decay: another program's BIOS, which the backup follows.
    {"another program's byte in a later sector",
     [](std::vector<uint8_t>& f) {
         uint32_t at = LATER_SECTOR * SECTOR + 0x100;
         while ((f[at] & 0x01) == 0) ++at;
         f[at] = static_cast<uint8_t>(f[at] & 0xFE);
     },
     false, true, 0},
};

class InterruptedUnit : public EngineFixture, public testing::WithParamInterface<Case> {
protected:
    // The refresh at the cut sector, its backup on disk, the mark set for
    // the sector and the power gone.
    void CutInTheSector() {
        StartOn(DEVID_D, 0x80, sim::PartKind::SerialA, {"\"HVEnable\"=dword:00000001", "\"HVIndex\"=dword:00000001"});
        UseSectorGeometry(&gAgentState.board.geometry);
        image.assign(gAgentState.ImageBuffer, gAgentState.ImageBuffer + PART_SIZE);
        ASSERT_EQ(WriteBackupFile(&gAgentState.board, gAgentState.ImageBuffer), 1u);
        ASSERT_EQ(WriteMarkedUnit(CutBeforeItsWrite, &gAgentState.board, gAgentState.ImageBuffer, CUT_SECTOR,
                                  CUT_SECTOR * SECTOR, SECTOR),
                  0u);
    }

    // The cut sector erased from some byte on, as a cut in its programs
    // leaves it: the byte where its sum with the changes made after keeps
    // the BIOS's byte sum whole, so that the start finds a BIOS that passes
    // its checks (a cut that breaks the sum is restored whole, uncounted).
    std::vector<uint8_t> TornWith(void (*change)(std::vector<uint8_t>&)) {
        std::vector<uint8_t> changed = image;
        change(changed);
        for (uint32_t from = CUT_SECTOR * SECTOR + SECTOR / 2; from < (CUT_SECTOR + 1) * SECTOR; ++from) {
            std::vector<uint8_t> torn = changed;
            std::fill(torn.begin() + from, torn.begin() + (CUT_SECTOR + 1) * SECTOR, 0xFF);
            if (SumOfChanges(image, torn) == 0) return torn;
        }
        return {};
    }

    // The next start of the service, on the part as flash holds it.
    void StartAgainOn(const std::vector<uint8_t>& flash) {
        PlugBoard(*absent);
        board.reset();
        testsupport::WriteFileBytes(host.StatePath("flash.bin"), flash);
        board = MakeBoard(host, time, DEVID_D, 0x80, sim::PartKind::SerialA);
        ASSERT_TRUE(board);
        PlugBoard(*board);
        CloseLog(gAgentState.logEnabled);
        AgentInit();
        LoadSettings();
        ASSERT_EQ(GetBoardHandle(&gAgentState.board, OS_NT, primaryDisplayName), 1u);
        windows = RecordingWindows{};
    }

    void RunToTheEndOfThePass() {
        for (uint32_t tick = 0; tick < SECTORS && GetRefreshIndex() < SECTORS && windows.Stepping(); ++tick)
            OnTimer(window, STEP_TIMER_ID);
    }

    uint32_t Dword(const char* name) { return ReadDwordValue(gAgentState.settingsKey, name, 0xDEAD); }

    std::vector<uint8_t> image;
};

TEST_P(InterruptedUnit, IsFinishedOverDecayAndItsBytesAreNeverCountedAsLostBits) {
    const Case& c = GetParam();
    CutInTheSector();
    std::vector<uint8_t> flash = TornWith(c.change);
    ASSERT_FALSE(flash.empty()) << "no cut keeps the byte sum whole";

    StartAgainOn(flash);
    ASSERT_EQ(OnCreate(window), ACCEPTED) << LogText();
    RunToTheEndOfThePass();
    ASSERT_EQ(GetRefreshIndex(), SECTORS) << LogText();

    std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(c.finished ? FINISHED_LINE : KEPT_LINE)) << log;
    EXPECT_THAT(log, Not(HasSubstr(c.finished ? KEPT_LINE : FINISHED_LINE))) << log;
    EXPECT_EQ(Dword(LOST_BITS_TOTAL_VALUE), c.counted) << log;
    EXPECT_EQ(Dword(LOST_BITS_VALUE), c.counted);
    EXPECT_EQ(Dword("VireonWholeWrite"), 0u);
    const std::vector<uint8_t>& written = c.backupFollows ? flash : image;
    std::vector<uint8_t> after = Flash();
    EXPECT_TRUE(std::equal(after.begin() + CUT_SECTOR * SECTOR, after.end(), written.begin() + CUT_SECTOR * SECTOR))
        << "the pass from the cut sector on writes the backup's image";
    EXPECT_EQ(BackupHoldsImage(&gAgentState.board, written.data()), 1u);
}

INSTANTIATE_TEST_SUITE_P(CutAndDecay, InterruptedUnit, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != 0; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
}  // namespace agent_test
