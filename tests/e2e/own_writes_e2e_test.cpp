// The agent undoes only its own write: a power cut inside a refresh unit
// leaves the mark with what it covers, and the next start writes back only
// on that board, with that image, inside that unit. Another board put in
// since, an update of the programming tool, and a ROM window smaller than
// the image are left as they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/board_context.h"
#include "scenario.h"
#include "sim/bios_image.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* UNTIL = "2003-03-10 15:00:00.000";
constexpr uint32_t PART_SIZE = 131072;
constexpr uint32_t SECTOR = 32768;
constexpr const char* POWER_LOSS = "vireon: power cut at flash-changing operation #";

// The checksum byte closes the image's declared length.
uint32_t ChecksumOffset(const std::vector<uint8_t>& image) { return image[2] * 512u - 1; }

void FixChecksum(std::vector<uint8_t>& image) {
    uint32_t last = ChecksumOffset(image);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < last; ++i) sum = static_cast<uint8_t>(sum + image[i]);
    image[last] = static_cast<uint8_t>(-sum);
}

// Board A refreshes its first sector and loses power inside the sector's
// erase: the mark is left set for sector 0 of A's image.
void CutInsideTheFirstSector(Scenario& board) {
    board.SetBoardValue("power-cut-after", "2");
    board.SetBoardValue("power-cut-tear", "yes");
    Outcome cut = board.RunUntil(UNTIL);
    ASSERT_THAT(cut.err, HasSubstr(POWER_LOSS)) << cut.err;
    ASSERT_THAT(cut.err, HasSubstr("KTXVR: Refresh sector #000 - ")) << cut.err;
    ASSERT_EQ(StoreDwords(board.state(), "D")["VireonWholeWrite"], 1u) << board.store();
}

// Board B: the same chip, another serial number and subsystem id.
std::vector<uint8_t> OtherBoardsBios() {
    std::vector<uint8_t> bios = sim::MakeSyntheticBios(DEVID_D, PART_SIZE, "SN-OTHER-BOARD-B");
    for (uint32_t at : {0x7FFAu, PART_SIZE - 6}) {
        bios[at] = 0x02;
        bios[at + 1] = 0x7B;
    }
    FixChecksum(bios);
    return bios;
}

TEST(OwnWritesOnly, AnotherBoardPutInAfterACutIsNotGivenTheFirstBoardsImage) {
    struct Case {
        const char* name;
        const char* part;     // B's part
        const char* romSize;  // B's ROM window, empty: the part's size
        bool blank;           // B's part erased
        bool damaged;         // one byte of B's BIOS damaged
        const char* reason;
        const char* then;  // the ordinary start's line that follows
    };
    const Case cases[] = {
        {"a serial-b part with a damaged BIOS", "serial-b", "", false, true,
         "KTXVR: The interrupted write was made on another board, it is not written back.",
         "KTXVR: Serial number, checksum and sus system ID were all wrong in backup file"},
        {"a blank part", "serial-a", "", true, false,
         "KTXVR: The flash differs from the interrupted write's image outside its range, it is kept.",
         "KTXVR: BIOS bytes are all set to 0xff => No EEPROM was found. Vireon.exe will close"},
        {"a ROM window smaller than its BIOS", "serial-a", "65536", false, false,
         "KTXVR: The interrupted write was made on another board, it is not written back.",
         "KTXVR: Current BIOS is different form the backup, update backup file with current BIOS."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
        std::vector<uint8_t> imageA = testsupport::ReadFileBytes(board.contentsFile());
        CutInsideTheFirstSector(board);

        std::vector<uint8_t> biosB = c.blank ? std::vector<uint8_t>(PART_SIZE, 0xFF) : OtherBoardsBios();
        if (c.damaged) biosB[0x1234] ^= 0x10;
        testsupport::WriteFileBytes(board.contentsFile(), biosB);
        board.SetBoardValue("part", c.part);
        if (c.romSize[0] != 0) board.SetBoardValue("rom-size", c.romSize);

        Outcome next = board.RunUntil("2003-03-10 14:22:10.000");
        ASSERT_EQ(next.exitCode, 0) << next.err;
        EXPECT_THAT(next.err, HasSubstr(c.reason)) << next.err;
        EXPECT_THAT(next.err, HasSubstr(c.then)) << next.err;
        EXPECT_THAT(next.err, Not(HasSubstr("did not finish"))) << next.err;
        EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: A valid backup file have been found"))) << next.err;
        EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), biosB) << "B keeps its own flash";
        EXPECT_EQ(StoreDwords(board.state(), "D")["VireonWholeWrite"], 0u);
        if (c.blank || c.damaged) EXPECT_EQ(board.BackupImage(), imageA) << "A's backup stays";
        else EXPECT_EQ(board.BackupImage(), biosB) << "the backup follows B's own BIOS";
    }
}

// Two boards of one model share the chip and the subsystem id; a lost bit in
// B's board information block hides its serial number from the block's own
// check, but B's serial bytes still lack a set bit of A's. A cut whole write
// on A, with its record or with the mark alone, is not finished on B.
TEST(OwnWritesOnly, AnotherBoardOfTheModelWithALostBitInItsBlockIsNotGivenTheFirstBoardsImage) {
    struct Board {
        const char* chip;
        const char* part;
        uint32_t deviceId;
        uint32_t size;
    };
    const Board boards[] = {{"A0", "parallel-32k", DEVID_A0, 32768}, {"B0", "parallel-64k", DEVID_B0, 65536}};
    for (const Board& kind : boards) {
        for (bool recorded : {true, false}) {
            SCOPED_TRACE(std::string(kind.part) + (recorded ? ", the mark with its record" : ", the mark alone"));
            Scenario board(kind.chip, kind.part, {"\"HVIndex\"=dword:00000000"});
            std::vector<uint8_t> imageA;
            ASSERT_NO_FATAL_FAILURE(CutTheRestoreOfADamagedBios(board, &imageA));
            if (!recorded) SetUnscopedMark(board, true);

            // A's serial ends in '1' (0x31), B's in '2' (0x32): bit 0 of A's last character is clear in B.
            std::vector<uint8_t> biosB = sim::MakeSyntheticBios(kind.deviceId, kind.size, "VIRSIM0000000002");
            ASSERT_EQ(biosB.size(), imageA.size());
            uint8_t& lost = biosB[sim::SYNTHETIC_BLOCK_OFFSET + 40];
            ASSERT_NE(lost, 0xFF);
            lost = static_cast<uint8_t>(lost | (~lost & (lost + 1)));
            testsupport::WriteFileBytes(board.contentsFile(), biosB);

            Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
            ASSERT_EQ(next.exitCode, 0) << next.err;
            EXPECT_THAT(next.err, HasSubstr("KTXVR: The interrupted write was made on another board, it is not "
                                            "written back.\n"));
            EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: Full refresh succeeded."))) << next.err;
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), biosB) << "B keeps its own flash";
            EXPECT_EQ(board.BackupImage(), imageA) << "A's backup stays";
            EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
        }
    }
}

// The same board after the cut: only the cut sector is written again.
TEST(OwnWritesOnly, TheCutUnitIsWrittenAgainOnTheSameBoard) {
    for (const char* part : {"serial-a", "serial-b"}) {
        SCOPED_TRACE(part);
        Scenario board("D", part, {"\"HVIndex\"=dword:00000000"});
        std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
        CutInsideTheFirstSector(board);
        std::vector<uint8_t> cut = testsupport::ReadFileBytes(board.contentsFile());
        ASSERT_NE(cut, image);
        ASSERT_TRUE(std::equal(cut.begin() + SECTOR, cut.end(), image.begin() + SECTOR)) << "only sector 0 is torn";

        Outcome next = board.RunUntil(UNTIL);
        ASSERT_EQ(next.exitCode, 0) << next.err;
        EXPECT_THAT(next.err, HasSubstr("KTXVR: The last refresh unit #0 did not finish, write it again from the "
                                        "backup.\nKTXVR: Full refresh succeeded.\nKTXVR: Start automatic refresh.\n"));
        EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
        EXPECT_TRUE(PassCompleted(next.err)) << next.err;
        EXPECT_EQ(StoreDwords(board.state(), "D")["VireonWholeWrite"], 0u);
        EXPECT_EQ(StoreDwords(board.state(), "D")["VireonLastOutcome"], 2u) << "restored";
    }
}

// The programming tool's update after a cut, differing from the backup
// outside the cut unit: two bytes past the first sector gain their top bit,
// 0x80 + 0x80 leaving the checksum whole. An update that also clears a bit
// (a third byte loses its top bit, a fourth gains one more) is another BIOS.
std::vector<uint8_t> UpdateOutsideTheFirstSector(const std::vector<uint8_t>& image, bool clearsABit) {
    std::vector<uint8_t> update = image;
    uint32_t toSet = clearsABit ? 3 : 2;
    uint32_t toClear = clearsABit ? 1 : 0;
    for (uint32_t at = SECTOR + 0x100; at < ChecksumOffset(image) && toSet + toClear > 0; ++at) {
        bool top = (image[at] & 0x80) != 0;
        if (!top && toSet > 0) {
            update[at] = static_cast<uint8_t>(image[at] | 0x80);
            --toSet;
        } else if (top && toClear > 0) {
            update[at] = static_cast<uint8_t>(image[at] & 0x7F);
            --toClear;
        }
    }
    return toSet + toClear == 0 ? update : std::vector<uint8_t>{};
}

// The interrupted write is never finished over it. An update that clears a
// bit the backup has set is kept, and the backup follows it. One that only
// sets bits cannot be told from lost bits, which is what such a flash is
// taken for: the backup stays and the pass writes its image back.
TEST(OwnWritesOnly, AnUpdateOfTheToolAfterACutIsNotFinishedOver) {
    struct Case {
        const char* name;
        bool clearsABit;
        bool kept;  // the update stays on the flash and becomes the backup
    };
    const Case cases[] = {
        {"an update that clears a bit", true, true},
        {"an update that only sets bits", false, false},
    };
    for (const Case& c : cases) {
        for (const char* part : {"serial-a", "serial-b"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + part);
            Scenario board("D", part, {"\"HVIndex\"=dword:00000000"});
            std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
            CutInsideTheFirstSector(board);
            std::vector<uint8_t> update = UpdateOutsideTheFirstSector(image, c.clearsABit);
            ASSERT_FALSE(update.empty());
            testsupport::WriteFileBytes(board.contentsFile(), update);

            Outcome next = board.RunUntil(UNTIL);
            ASSERT_EQ(next.exitCode, 0) << next.err;
            EXPECT_THAT(next.err, HasSubstr("KTXVR: The flash differs from the interrupted write's image outside its "
                                            "range, it is kept.\n"));
            EXPECT_THAT(next.err, Not(HasSubstr("did not finish"))) << next.err;
            const std::vector<uint8_t>& held = c.kept ? update : image;
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), held);
            EXPECT_EQ(board.BackupImage(), held);
            bool takenForLostBits = next.err.find("KTXVR: Current BIOS differs from the backup only by lost bits, the "
                                                  "backup is kept.\n") != std::string::npos;
            EXPECT_EQ(takenForLostBits, !c.kept) << next.err;
            EXPECT_TRUE(PassCompleted(next.err)) << next.err;
        }
    }
}

// A ROM window of half a serial part, under a BIOS that declares nearly all
// of it: the start reads the rest before its checks, so the BIOS is found
// whole and nothing is restored, at this start or the next.
TEST(OwnWritesOnly, ABiosLargerThanTheRomWindowIsCheckedWholeAndNotRestored) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    board.SetBoardValue("rom-size", "65536");
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_GT(image[2] * 512u, 65536u);
    for (int start = 0; start < 2; ++start) {
        Outcome outcome = board.RunUntil(UNTIL);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_THAT(outcome.err, Not(HasSubstr("KTXVR: Current BIOS is corrupted"))) << start;
        EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image) << start;
        EXPECT_EQ(board.BackupImage(), image) << start;
        EXPECT_EQ(StoreDwords(board.state(), "D").count("VireonRestoreResult"), 0u) << "no restore, start " << start;
    }
}

}  // namespace
}  // namespace e2e
