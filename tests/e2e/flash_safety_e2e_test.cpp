// The agent as a process on boards where a careless write would leave the
// flash worse than it was: backups that are not whole or not sound, a ROM
// window smaller than the part, the programming tool during a pass, the
// serial boards' end copy on a parallel part, and intervals under a day.
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

TEST(FlashSafetyProcess, ARestoreWritesOnlyAWholeBackupWhoseImagePassesTheBiosChecks) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>& backupFile);
        const char* refusal;
    };
    const Case cases[] = {
        {"a backup cut after half its image", [](std::vector<uint8_t>& file) { file.resize(84 + 65536); },
         "KTXVR: Could read the file"},
        {"a backup whose image lost a byte", [](std::vector<uint8_t>& file) { file[84 + 0x1234] ^= 0x10; },
         "KTXVR: Backup file holds a damaged BIOS image, the flash is left alone."},
    };
    for (const Case& c : cases) {
        Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
        ASSERT_EQ(board.RunUntil("2003-03-10 15:00:00.000").exitCode, 0) << c.name;
        std::vector<uint8_t> backup = testsupport::ReadFileBytes(board.state() + "/HVData.bin");
        ASSERT_EQ(backup.size(), 84u + 131072u) << c.name;
        c.spoil(backup);
        testsupport::WriteFileBytes(board.state() + "/HVData.bin", backup);
        // Damage in both halves of the part, so that no half of the restore could pass unseen.
        std::vector<uint8_t> damaged = testsupport::ReadFileBytes(board.contentsFile());
        damaged[0x400] ^= 0x5A;
        damaged[0x18000] ^= 0x5A;
        testsupport::WriteFileBytes(board.contentsFile(), damaged);

        Outcome outcome = board.RunUntil("2003-03-10 15:00:00.000");
        ASSERT_EQ(outcome.exitCode, 0) << c.name << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(std::string("KTXVR: Current BIOS is corrupted, try to flash it with the "
                                                       "backup.\n")))
            << c.name;
        EXPECT_THAT(outcome.err, HasSubstr(std::string(c.refusal) + "\nKTXVR: Vireon closed on")) << c.name;
        EXPECT_THAT(outcome.err, Not(HasSubstr("KTXVR: A valid backup file have been found"))) << c.name;
        EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), damaged) << c.name << ": the flash is left alone";
    }
}

TEST(FlashSafetyProcess, AWindowOfHalfTheSerialPartStillRefreshesAndBacksUpTheWholePart) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    board.SetBoardValue("rom-size", "65536");
    // A BIOS that fits the window, with other data in the part's upper half.
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_EQ(image.size(), 131072u);
    image[2] = 128;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < 65535; ++i) sum = static_cast<uint8_t>(sum + image[i]);
    image[65535] = static_cast<uint8_t>(-sum);
    testsupport::WriteFileBytes(board.contentsFile(), image);

    Outcome outcome = board.RunUntil("2003-03-10 15:00:00.000");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(LinesStartingWith(outcome.err, "KTXVR: Refresh sector #").size(), 4u) << outcome.err;
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image) << "the upper half is written as it was read";
    EXPECT_EQ(board.BackupImage(), image);

    // The next start compares the whole part with that backup and finds it current.
    Outcome again = board.RunUntil("2003-03-10 15:00:00.000");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("KTXVR: EEPROM information found in backup file is valid, use it."));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
}

TEST(FlashSafetyProcess, TheProgrammingToolStartingDuringAPassStopsTheWrites) {
    // The real clock and short steps, so that the tool arrives mid-pass.
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000", "\"VireonPageTimer\"=dword:00000032"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    Process service(board.ServiceArguments("", ""));
    ASSERT_TRUE(service.WaitForError("KTXVR: Refresh page #005", seconds(60)));
    int lock = open((board.state() + "/CORVASH_MUTEX_NAME.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    bool closed = service.WaitForError("KTXVR: Vireon closed on", seconds(30));
    service.Signal(SIGTERM);
    Outcome outcome = service.Finish(seconds(20));
    close(lock);
    ASSERT_TRUE(closed) << outcome.err;

    std::vector<std::string> lines = Lines(outcome.err);
    auto tool = std::find(lines.begin(), lines.end(), "KTXVR: Corvash is running, Vireon will close");
    ASSERT_NE(tool, lines.end()) << outcome.err;
    ASSERT_NE(tool, lines.begin());
    EXPECT_THAT(*(tool - 1), HasSubstr("KTXVR: Refresh page #")) << "the tick that found the tool";
    EXPECT_LT(StepIndex(*(tool - 1)), 511);
    for (auto line = tool; line != lines.end(); ++line) {
        EXPECT_THAT(*line, Not(HasSubstr("KTXVR: Refresh page #"))) << "no step after the tool arrived";
    }
    EXPECT_EQ(*(tool + 1), "KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit.");
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
}

TEST(FlashSafetyProcess, AChangedBiosOnAParallelPartOfASerialVariantChipIsTakenAsAnyOther) {
    // Chip C of revision 0x80 with a 64 KiB parallel part: its image is
    // compared with the backup through the serial boards' end copy.
    Scenario board("C", "eeprom-64k", {"\"HVIndex\"=dword:00000000"});
    board.SetBoardValue("revision", "0x80");
    board.SetBoardValue("option-byte", "0x40");
    ASSERT_EQ(board.RunUntil("2003-03-10 15:00:00.000").exitCode, 0);

    // A BIOS update whose bytes at the part's end - 8 are its own, not a copy
    // of 0x7FF8-0x7FFB (a parallel part keeps none); the checksum still holds.
    std::vector<uint8_t> updated = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_EQ(updated.size(), 65536u);
    updated[65536 - 8] += 1;
    updated[0x2000] -= 1;
    testsupport::WriteFileBytes(board.contentsFile(), updated);

    Outcome outcome = board.RunUntil("2003-03-10 15:30:00.000");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.err, Not(HasSubstr("KTXVR: Unable to get EEPROM information")));
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Backup file have been updated, force a full refresh."));
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: Refresh page #000 - "));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), updated);
    EXPECT_EQ(board.BackupImage(), updated);

    Outcome third = board.RunUntil("2003-03-10 16:00:00.000");
    ASSERT_EQ(third.exitCode, 0) << third.err;
    EXPECT_THAT(third.err, HasSubstr("KTXVR: EEPROM information found in backup file is valid, use it."));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), updated);
}

TEST(FlashSafetyProcess, AnHourlyIntervalWithATimeOfDayPlansTheNextPassForTomorrow) {
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000", "\"VireonInterval\"=dword:0036ee80"});
    Outcome outcome = board.RunUntil("2003-03-10 18:00:00.000");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(LinesStartingWith(outcome.err, "KTXVR: Refresh page #000 - ").size(), 1u) << "one pass, not one after another";
    EXPECT_THAT(outcome.err, HasSubstr("KTXVR: The next refresh is schedulled for the 03/11/2003 at 03:00:00.000"));
    EXPECT_THAT(outcome.err, Not(HasSubstr("KTXVR: Delay is lower than 0")));
}

}  // namespace
}  // namespace e2e
