// The agent's own flash writes on simulated boards with faults of the part:
// the write probe that finds no page size, the probe's changed head after a
// first run cut short, whole-image writes that fail or are cut short.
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

struct ProbeBoard {
    const char* name;
    const char* chip;
    const char* part;
    const char* revision;  // empty: the chip's default
};

class RefusedProbeWrite : public testing::TestWithParam<ProbeBoard> {};

TEST_P(RefusedProbeWrite, FailsTheDetectionAndLeavesTheBiosAsItWas) {
    Scenario board(GetParam().chip, GetParam().part, {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    board.SetBoardValue("fail-block-writes", "1");
    Outcome outcome = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: The write probe found no page size it knows, the flash is not written "
                                       "again.\nKTXVR: Unable to get EEPROM information\n"));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    EXPECT_TRUE(testsupport::FileExists(board.state() + "/VRHead.bin")) << "kept before the test write";

    board.SetBoardValue("fail-block-writes", "0");
    Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(next.err, Not(HasSubstr("corrupted"))) << "the BIOS stayed whole";
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    EXPECT_TRUE(testsupport::FileExists(board.state() + "/HVData.bin"));
    EXPECT_FALSE(testsupport::FileExists(board.state() + "/VRHead.bin")) << "a whole head needs no copy";
}

INSTANTIATE_TEST_SUITE_P(Boards, RefusedProbeWrite,
                         testing::Values(ProbeBoard{"A0With64BytePages", "A0", "parallel-32k", ""},
                                         ProbeBoard{"B0With128BytePages", "B0", "parallel-64k", ""}),
                         [](const testing::TestParamInfo<ProbeBoard>& info) { return info.param.name; });

// A first run whose probe writes its pattern and then loses every later
// program leaves the flash as a cut between the pattern and the head's
// restore does.
struct CutProbe {
    ProbeBoard board;
    const char* firstLostProgram;
};

class ProbeCutShort : public testing::TestWithParam<CutProbe> {};

TEST_P(ProbeCutShort, TheNextStartPutsTheHeadBackFromItsKeptCopy) {
    const ProbeBoard& setup = GetParam().board;
    Scenario board(setup.chip, setup.part, {"\"HVIndex\"=dword:00000000"});
    if (setup.revision[0] != 0) board.SetBoardValue("revision", setup.revision);
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    board.SetBoardValue("drop-program", GetParam().firstLostProgram);
    board.SetBoardValue("drop-program-count", "1000000");
    Outcome cut = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    ASSERT_NE(testsupport::ReadFileBytes(board.contentsFile()), image) << "the head holds the pattern";
    ASSERT_FALSE(testsupport::FileExists(board.state() + "/HVData.bin")) << "no backup yet";
    EXPECT_TRUE(testsupport::FileExists(board.state() + "/VRHead.bin"));

    board.SetBoardValue("drop-program", "0");
    Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("KTXVR: The write probe left the BIOS head overwritten, put it back.\n"
                                    "KTXVR: The BIOS head has been put back.\n"
                                    "KTXVR: Write BIOS backup to a file named: "));
    EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: Current BIOS is corrupted")));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    std::vector<uint8_t> backup = board.BackupImage();
    ASSERT_FALSE(backup.empty()) << next.err;
    EXPECT_TRUE(std::equal(backup.begin(), backup.end(), image.begin()));
    EXPECT_FALSE(testsupport::FileExists(board.state() + "/VRHead.bin")) << "gone once the head is back";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ProbeCutShort,
    testing::Values(CutProbe{{"A0AfterThePattern", "A0", "parallel-32k", ""}, "2"},
                    CutProbe{{"B0AfterThePattern", "B0", "parallel-64k", ""}, "2"},
                    CutProbe{{"SerialEepromOnC", "C", "eeprom-64k", "0x10"}, "2"}),
    [](const testing::TestParamInfo<CutProbe>& info) { return info.param.board.name; });

TEST(ProbeCutShort, AKeptHeadThatDoesNotCompleteTheBiosIsNotUsed) {
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    board.SetBoardValue("drop-program", "2");
    board.SetBoardValue("drop-program-count", "1000000");
    ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
    // The rest of the BIOS is damaged too: the head alone cannot bring it back.
    std::vector<uint8_t> cut = testsupport::ReadFileBytes(board.contentsFile());
    cut[0x1000] ^= 0x01;
    testsupport::WriteFileBytes(board.contentsFile(), cut);

    board.SetBoardValue("drop-program", "0");
    Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("KTXVR: The BIOS head kept before the write probe does not fit the BIOS, not "
                                    "used.\nKTXVR: Current BIOS is corrupted, try to flash it with the backup.\n"));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), cut) << "no backup, so the flash is left alone";
}

// Runs the board once without faults (so that a backup exists), damages its
// BIOS, and runs it with the yes-or-no fault given, which makes the restore's
// writes fail; the fault is taken away again.
Outcome FailedRestore(Scenario& board, const std::vector<uint8_t>& image, const std::string& key,
                      const std::string& value) {
    Outcome first = board.RunUntil(BEFORE_FIRST_STEP);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(board.BackupImage(), image);
    DamageBios(board, image);
    board.SetBoardValue(key, value);
    Outcome failed = board.RunUntil(BEFORE_FIRST_STEP);
    board.SetBoardValue(key, "no");
    return failed;
}

// A part whose protection cannot be lifted refuses the erase at once, so that
// every whole-image write fails quickly, before touching the flash.
TEST(WholeImageWrite, AFailedRestoreIsTriedThreeTimesAndLeavesTheMarkForTheNextStart) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    Outcome failed = FailedRestore(board, image, "protection-stuck", "yes");
    ASSERT_EQ(failed.exitCode, 0) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("KTXVR: A valid backup file have been found, use it to flash the BIOS.\n"
                                      "KTXVR: Whole-image write 1 of 3 failed, write it again.\n"
                                      "KTXVR: Whole-image write 2 of 3 failed, write it again.\n"
                                      "KTXVR: Full refresh failed.\n"));
    EXPECT_THAT(board.store(), HasSubstr(MARK_SET));

    Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("KTXVR: Backup file was successfully read\nKTXVR: The last whole-image write did "
                                    "not finish, flash the BIOS with the backup.\nKTXVR: Full refresh succeeded.\n"
                                    "KTXVR: Start automatic refresh.\n"));
    EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: Current BIOS is corrupted")));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
}

// The stuck protection refuses every erase: the part still holds the image,
// and the next start finds nothing to write back.
TEST(WholeImageWrite, TheRewriteAfterAFailedSectorLeavesTheMarkWhenItFails) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    board.SetBoardValue("protection-stuck", "yes");
    Outcome failed = board.RunUntil(UNTIL);
    ASSERT_EQ(failed.exitCode, 0) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("KTXVR: Refresh sector #0 failed.\nKTXVR: Kill refresh a page timer.\n"
                                      "KTXVR: Whole-image write 1 of 3 failed, write it again.\n"
                                      "KTXVR: Whole-image write 2 of 3 failed, write it again.\n"
                                      "KTXVR: Full refresh failed.\n"));
    EXPECT_THAT(board.store(), HasSubstr(MARK_SET));

    board.SetBoardValue("protection-stuck", "no");
    Outcome next = board.RunUntil(UNTIL);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("KTXVR: The flash holds the image of the interrupted write, nothing to write "
                                    "back.\n"));
    EXPECT_TRUE(PassCompleted(next.err)) << next.err;
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
    EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
}

// The flash as a whole-image write or a sector step cut after its erase
// leaves it, with the mark set before the erase.
TEST(WholeImageWrite, APartCutShortAfterTheEraseIsRestoredWhenMarked) {
    struct Case {
        const char* name;
        uint32_t erasedFrom;  // the bytes that read erased
        uint32_t erasedTo;
    };
    const Case cases[] = {
        {"whole write, no program went through", 0, 131072},
        {"whole write, 8 KiB programmed: serial number, subsystem id and checksum byte read erased", 8192, 131072},
        {"sector 0 of a refresh step erased", 0, 32768},
    };
    for (const Case& c : cases) {
        Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
        std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
        ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
        std::vector<uint8_t> cut = image;
        std::fill(cut.begin() + c.erasedFrom, cut.begin() + c.erasedTo, 0xFF);
        testsupport::WriteFileBytes(board.contentsFile(), cut);
        SetUnscopedMark(board, true);

        Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
        ASSERT_EQ(next.exitCode, 0) << next.err;
        EXPECT_THAT(next.err, Not(HasSubstr("No EEPROM was found"))) << c.name;
        EXPECT_THAT(next.err, Not(HasSubstr("were all wrong"))) << c.name;
        EXPECT_THAT(next.err, HasSubstr("KTXVR: Backup file was successfully read\n"
                                        "KTXVR: A valid backup file have been found, use it to flash the BIOS.\n"
                                        "KTXVR: Full refresh succeeded.\nKTXVR: Start automatic refresh.\n"))
            << c.name;
        EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image) << c.name;
        EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR)) << c.name;
    }
}

// The last page of a 32 KiB BIOS holds its checksum byte, subsystem id and
// board information pointer: a page step torn there takes the whole identity
// with it, and only the mark set around the step lets the backup in.
TEST(WholeImageWrite, APageStepTornInTheIdentityIsRestoredWhenMarked) {
    for (bool marked : {true, false}) {
        Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000"});
        std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
        ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
        ASSERT_EQ(board.BackupImage(), image);
        EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR)) << "each step clears the mark it set";
        std::vector<uint8_t> torn = image;
        for (uint32_t i = 0x7FC0; i < 0x8000; ++i) torn[i] ^= 0x5A;
        testsupport::WriteFileBytes(board.contentsFile(), torn);
        SetUnscopedMark(board, marked);

        Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
        ASSERT_EQ(next.exitCode, 0) << next.err;
        if (marked) {
            EXPECT_THAT(next.err, HasSubstr("KTXVR: Full refresh succeeded.\nKTXVR: Start automatic refresh.\n"));
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
        } else {
            EXPECT_THAT(next.err, HasSubstr("KTXVR: Serial number, checksum and sus system ID were all wrong in "
                                            "backup file"));
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), torn);
        }
    }
}

// The programming tool may write a new BIOS between a cut and the next start
// of the agent: a whole BIOS other than the backup's is kept, mark or not.
TEST(WholeImageWrite, AWholeBiosOtherThanTheBackupsIsKeptDespiteTheMark) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
    std::vector<uint8_t> update = sim::MakeSyntheticBios(DEVID_D, 131072, "SN-TOOL-00000007");
    ASSERT_NE(update, image);
    testsupport::WriteFileBytes(board.contentsFile(), update);
    SetUnscopedMark(board, true);

    Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("KTXVR: The flash holds another whole BIOS than the interrupted write's, it is "
                                    "kept.\n"));
    EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: A valid backup file have been found")));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), update);
    EXPECT_EQ(board.BackupImage(), update) << "the backup follows the BIOS on the board";
    EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
}

// The page at 0x400 as a page write cut inside it leaves it: the image's
// bytes up to a point, one byte erased and partly programmed, then the
// damaged bytes it was replacing; the point and the partial byte chosen so
// that the whole declared image still sums to zero.
std::vector<uint8_t> TornPageWithAWholeChecksum(const std::vector<uint8_t>& image, uint32_t pageSize) {
    uint32_t declared = image[2] * 512u;
    for (uint32_t written = 0; written < pageSize; ++written) {
        for (uint32_t bits = 1; bits < 256; ++bits) {
            std::vector<uint8_t> torn = image;
            for (uint32_t i = written; i < pageSize; ++i) torn[0x400 + i] ^= 0x5A;
            torn[0x400 + written] = static_cast<uint8_t>(image[0x400 + written] | bits);
            if (torn != image && ByteSum(torn, declared) == 0) return torn;
        }
    }
    return {};
}

// A small update of the programming tool: a byte changed in the page at
// 0x400 and another two pages on, the checksum byte mended.
std::vector<uint8_t> UpdateInTwoPages(const std::vector<uint8_t>& image, uint32_t pageSize) {
    std::vector<uint8_t> update = image;
    update[0x400] = static_cast<uint8_t>(~image[0x400]);
    update[0x400 + 2 * pageSize] = static_cast<uint8_t>(image[0x400 + 2 * pageSize] ^ 0x0F);
    uint32_t last = image[2] * 512u - 1;
    update[last] = static_cast<uint8_t>(update[last] - ByteSum(update, last + 1));
    return update;
}

// A restore on a part written in place (page over page, no erase of the
// whole part) is cut; the flash then passes the image checks. It is the cut
// write's when it differs from the image only where the part's earlier
// bytes or one page in the writing account for it, whatever its checksum;
// anything else is another program's BIOS, and kept.
TEST(WholeImageWrite, ACutRestoreOnAPartWrittenInPlaceIsToldFromAnotherProgramsBios) {
    struct Board {
        const char* chip;
        const char* part;
        uint32_t pageSize;
    };
    const Board boards[] = {
        {"A0", "parallel-32k", 64}, {"B0", "parallel-64k", 128}, {"D", "eeprom-32k", 64}, {"D", "eeprom-64k", 128}};
    struct Case {
        const char* name;
        std::vector<uint8_t> (*flash)(const std::vector<uint8_t>& image, const Board& board);
        bool restored;
    };
    const Case cases[] = {
        {"a page torn so that the checksum comes out whole",
         [](const std::vector<uint8_t>& image, const Board& board) {
             return TornPageWithAWholeChecksum(image, board.pageSize);
         },
         true},
        {"a small update of the tool, in two pages",
         [](const std::vector<uint8_t>& image, const Board& board) { return UpdateInTwoPages(image, board.pageSize); },
         false},
    };
    for (const Board& kind : boards) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.part) + ": " + c.name);
            Scenario board(kind.chip, kind.part, {"\"HVIndex\"=dword:00000000"});
            std::vector<uint8_t> image;
            ASSERT_NO_FATAL_FAILURE(CutTheRestoreOfADamagedBios(board, &image));
            std::vector<uint8_t> flash = c.flash(image, kind);
            ASSERT_FALSE(flash.empty());
            ASSERT_NE(flash, image);
            ASSERT_EQ(ByteSum(flash, flash[2] * 512u), 0) << "the flash passes the checksum";
            testsupport::WriteFileBytes(board.contentsFile(), flash);

            Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
            ASSERT_EQ(next.exitCode, 0) << next.err;
            if (c.restored) {
                EXPECT_THAT(next.err, HasSubstr("KTXVR: The last whole-image write did not finish, flash the BIOS "
                                                "with the backup.\nKTXVR: Full refresh succeeded.\n"));
                EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
                EXPECT_EQ(board.BackupImage(), image);
            } else {
                EXPECT_THAT(next.err, HasSubstr("KTXVR: The flash holds another whole BIOS than the interrupted "
                                                "write's, it is kept.\n"));
                EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), flash);
                EXPECT_EQ(board.BackupImage(), flash) << "the backup follows the BIOS on the board";
            }
            EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
        }
    }
}

TEST(WholeImageWrite, AnErasedPartWithoutTheMarkStillClosesAsBefore) {
    struct Case {
        const char* name;
        bool marked;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no mark", false, {"KTXVR: BIOS bytes are all set to 0xff => No EEPROM was found. Vireon.exe will close"}},
        {"mark but no backup",
         true,
         {"KTXVR: The last whole-image write did not finish, flash the BIOS with the backup.",
          "KTXVR: Read BIOS backup from a file named: ", "KTXVR: Could not open the file"}},
    };
    for (const Case& c : cases) {
        Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
        std::vector<uint8_t> erased(testsupport::ReadFileBytes(board.contentsFile()).size(), 0xFF);
        testsupport::WriteFileBytes(board.contentsFile(), erased);
        if (c.marked) SetUnscopedMark(board, true);
        Outcome outcome = board.RunUntil(BEFORE_FIRST_STEP);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        std::vector<std::string> lines = Lines(outcome.err);
        ASSERT_EQ(lines.size(), 3 + c.lines.size()) << c.name << "\n" << outcome.err;
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[2 + i].rfind(c.lines[i], 0), 0u) << c.name;
        EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), erased) << c.name;
    }
}

}  // namespace
}  // namespace e2e
