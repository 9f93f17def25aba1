// Flash geometry from the backup or from detection, and restore from the
// backup, on the simulated board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "board_fixture.h"
#include "image/eeprom_info.h"
#include "settings/settings.h"
#include "image_fixture.h"
#include "sim/bios_image.h"

namespace {

using image_test::BoardSetup;
using image_test::BoardTest;
using image_test::FileExists;
using image_test::SameGeometry;

constexpr FlashGeometry SERIAL_A = image_test::SERIAL_A_GEOMETRY;
// writeDelayUs 4321 marks a geometry that came from the backup.
constexpr FlashGeometry PAGED_64K_FROM_BACKUP = {128, 65536, FLASH_KIND_PAGED, 4321, 512, 0, 0, 0};

// Adds nothing to BoardTest but a suite name of its own, and is the base from which RestoreTest
// takes the same board.
class EepromInfoTest : public BoardTest {};

// A backup that matches the image settles the geometry at once. The detection, which would have to
// ask for the mutex and touch the part, is not reached.
TEST_F(EepromInfoTest, ABackupEqualToTheImageGivesTheGeometryWithoutMutexOrHardware) {
    struct Case {
        const char* name;
        BoardSetup board;
        FlashGeometry geometry;
    };
    const Case cases[] = {
        {"serial-flash board", {DEVID_D, 0x80, sim::PartKind::SerialA}, SERIAL_A},
        {"parallel-flash board", {DEVID_A0, 0, sim::PartKind::Parallel64K}, PAGED_64K_FROM_BACKUP},
    };
    for (const Case& c : cases) {
        Locate(c.board);
        PlaceBackup(ImageCopy(c.geometry.totalSize), c.geometry);
        // With the tool's mutex held, a detection would be refused and return 0, so the success
        // below can only come from the backup.
        mutex.held = true;
        // The fixture lives through all rows of the loop and Locate resets the board's counters
        // but not the mutex's, so the count is cleared by hand.
        mutex.opens = 0;

        EXPECT_EQ(GetEepromInfo(Board(), Image()), 1u) << c.name;
        EXPECT_TRUE(SameGeometry(Board()->geometry, c.geometry)) << c.name;
        EXPECT_EQ(mutex.opens, 0u) << c.name;
        EXPECT_TRUE(HardwareUntouched()) << c.name;
        EXPECT_EQ(LogLines(), (std::vector<std::string>{
                                  "KTXVR: Get EEPROM information.",
                                  ReadLine(),
                                  "KTXVR: Backup file was successfully read",
                                  "KTXVR: EEPROM information found in backup file is valid, use it.",
                              }))
            << c.name;
    }
}

// Flash contents whose four bytes at size - 8 do not repeat bytes 0x7FF8-0x7FFB,
// and the backup image that does repeat them there.
struct MirrorPair {
    std::vector<uint8_t> flash;
    std::vector<uint8_t> backup;
};

// The mirrored place moves with the size: it is 0x1FFF8 for 131072 bytes and 0xFFF8 for 65536. The
// source at 0x7FF8 stays the same.
MirrorPair MakeMirrorPair(uint32_t deviceId, uint32_t size) {
    MirrorPair pair;
    pair.flash = sim::MakeSyntheticBios(deviceId, size, "SN-EEPROM-000042");
    pair.backup = pair.flash;
    for (uint32_t i = 0; i < 4; ++i) {
        pair.backup[size - 8 + i] = pair.flash[0x7FF8 + i];
        // A byte never equals its complement, so flash and backup differ in all four of these
        // bytes and nowhere else.
        pair.flash[size - 8 + i] = static_cast<uint8_t>(~pair.flash[0x7FF8 + i]);
    }
    return pair;
}

// On these boards the image gets bytes 0x7FF8-0x7FFB copied to its end before it is taken as
// different from the backup. With the mirror applied the two are equal and the backup's geometry
// is accepted.
TEST_F(EepromInfoTest, OnSerialFlashBoardsTheMirroredBytesMakeTheImagesEqual) {
    struct Case {
        const char* name;
        BoardSetup board;
        FlashGeometry geometry;
    };
    // The revision limit applies to family C alone: D qualifies at revision 0, while C is tested
    // at 0x80, the lowest revision that does.
    const Case cases[] = {
        {"family D of revision 0", {DEVID_D, 0x00, sim::PartKind::SerialA}, SERIAL_A},
        {"family C of revision 0x80", {DEVID_C, 0x80, sim::PartKind::SerialB},
         image_test::SERIAL_B_GEOMETRY},
    };
    for (const Case& c : cases) {
        MirrorPair pair = MakeMirrorPair(c.board.deviceId, 131072);
        Locate(c.board, pair.flash);
        PlaceBackup(pair.backup, c.geometry);

        EXPECT_EQ(GetEepromInfo(Board(), Image()), 1u) << c.name;
        // The mirrored bytes stay in ImageBuffer after a successful comparison, so the buffer
        // equals the backup and no longer the flash.
        EXPECT_EQ(ImageCopy(131072), pair.backup) << c.name;
        EXPECT_EQ(FlashContents(), pair.flash) << c.name << ": only the image in memory changes";
        EXPECT_EQ(mutex.opens, 0u) << c.name;
        EXPECT_TRUE(HardwareUntouched()) << c.name;
    }
}

// The counterpart of the mirror test: these boards get no copied bytes, so the four differing
// bytes make the backup unusable and the geometry has to be found on the part itself.
TEST_F(EepromInfoTest, OnOtherBoardsTheSameImagesDifferAndTheFlashIsDetected) {
    struct Case {
        const char* name;
        BoardSetup board;
    };
    const Case cases[] = {
        {"family B", {DEVID_B0, 0, sim::PartKind::Parallel64K}},
        {"family C below revision 0x80", {DEVID_C, 0x7F, sim::PartKind::Eeprom64K}},
    };
    for (const Case& c : cases) {
        MirrorPair pair = MakeMirrorPair(c.board.deviceId, 65536);
        Locate(c.board, pair.flash);
        PlaceBackup(pair.backup, PAGED_64K_FROM_BACKUP);
        mutex.opens = 0;

        EXPECT_EQ(GetEepromInfo(Board(), Image()), 1u) << c.name;
        EXPECT_EQ(ImageCopy(65536), pair.flash) << c.name << ": no mirror";
        // One opening of the mutex is the sign that detection was entered, since the path through
        // a matching backup does not ask for it.
        EXPECT_EQ(mutex.opens, 1u) << c.name;
        // The backup carries a delay of 4321 and detection sets 10000, so this field tells which
        // of the two sources the geometry came from.
        EXPECT_EQ(Board()->geometry.writeDelayUs, 10000u) << c.name << ": the detected geometry replaces the backup's";
        EXPECT_EQ(Board()->geometry.flashKind, FLASH_KIND_PAGED) << c.name;
        EXPECT_EQ(Board()->geometry.totalSize, 65536u) << c.name;
        EXPECT_EQ(FlashContents(), pair.flash) << c.name << ": the probe restores the part";
        EXPECT_EQ(LogLines().back(), "KTXVR: Backup file was successfully read") << c.name;
    }
}

// The write probe puts the head back as it read it: lost bits there would
// become the BIOS's bytes. A BIOS that is the backup's with lost bits is not
// probed; one with a bit cleared that the backup has set is another BIOS.
TEST_F(EepromInfoTest, ABiosThatOnlyLostBitsOfTheBackupTakesTheBackupsGeometryWithoutTheProbe) {
    struct Case {
        const char* name;
        uint32_t offset;
        bool lost;  // a bit set that the backup has clear, or else one cleared that it has set
    };
    const Case cases[] = {
        {"a bit lost in the head", 0x10, true},
        {"a bit lost in the board information block", sim::SYNTHETIC_BLOCK_OFFSET + 20, true},
        {"a bit cleared in the head", 0x10, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> backup = sim::MakeSyntheticBios(DEVID_A0, 65536, "SN-EEPROM-000042");
        std::vector<uint8_t> flash = backup;
        uint8_t byte = backup[c.offset];
        ASSERT_TRUE(byte != 0x00 && byte != 0xFF) << c.name << ": the byte needs bits both set and clear";
        if (c.lost) flash[c.offset] = static_cast<uint8_t>(byte | (~byte & (byte + 1)));
        else flash[c.offset] = static_cast<uint8_t>(byte & (byte - 1));
        flash[0x3000] |= 0x40;
        Locate({DEVID_A0, 0, sim::PartKind::Parallel64K}, flash);
        PlaceBackup(backup, PAGED_64K_FROM_BACKUP);
        mutex.opens = 0;
        uint32_t changesBefore = board->Part()->FlashChanges();

        EXPECT_EQ(GetEepromInfo(Board(), Image()), 1u) << c.name;
        if (c.lost) {
            EXPECT_EQ(board->Part()->FlashChanges(), changesBefore) << c.name << ": the part was probed";
        }
        EXPECT_EQ(mutex.opens, c.lost ? 0u : 1u) << c.name;
        EXPECT_EQ(Board()->geometry.writeDelayUs, c.lost ? 4321u : 10000u) << c.name;
        EXPECT_EQ(FlashContents(), flash) << c.name;
        if (c.lost) {
            EXPECT_EQ(LogLines().back(),
                      "KTXVR: The BIOS differs from the backup only by lost bits, its EEPROM information is valid, use it.")
                << c.name;
        }
    }
}

// The chip and revision here call for the mirror although the part does not repeat those bytes.
// The image is therefore compared as read as well, and a mirror that does not lead to a match must
// not be left in the buffer.
TEST_F(EepromInfoTest, OnSerialVariantBoardsTheMirrorNeverOutlivesTheComparison) {
    // Chip C of revision 0x80 with a 64 KiB parallel part, whose end holds
    // bytes of its own rather than a copy of 0x7FF8-0x7FFB.
    const BoardSetup board = {DEVID_C, 0x80, sim::PartKind::Eeprom64K, 0x40};
    // The delay equals the one detection gives, so the geometry does not reveal its source in this
    // test; the number of mutex openings does.
    const FlashGeometry geometry = {128, 65536, FLASH_KIND_PAGED, 10000, 512, 0, 0, 0};
    std::vector<uint8_t> flash = sim::MakeSyntheticBios(DEVID_C, 65536, "SN-EEPROM-000042");
    // One byte goes up by one and another down by one, which leaves the sum of the image modulo
    // 256 as it was.
    flash[65536 - 8] += 1;
    flash[0x2000] -= 1;
    struct Case {
        const char* name;
        bool backupDiffers;
        uint32_t mutexOpens;  // 1: the flash was detected
    };
    const Case cases[] = {
        {"a backup equal to the image as read is valid without the mirror", false, 0},
        {"a differing image goes to the detection as the board holds it", true, 1},
    };
    for (const Case& c : cases) {
        Locate(board, flash);
        std::vector<uint8_t> backup = flash;
        if (c.backupDiffers) {
            // Two changes far from the mirrored bytes, so copying those cannot make the images
            // equal. They cancel out in the sum, as above.
            backup[0x3000] += 1;
            backup[0x3001] -= 1;
        }
        PlaceBackup(backup, geometry);
        mutex.opens = 0;

        EXPECT_EQ(GetEepromInfo(Board(), Image()), 1u) << c.name;
        // Holds for both rows: the buffer must end up as the flash really is, whether the backup
        // was accepted or the detection ran.
        EXPECT_EQ(ImageCopy(65536), flash) << c.name;
        EXPECT_EQ(FlashContents(), flash) << c.name;
        EXPECT_EQ(mutex.opens, c.mutexOpens) << c.name;
        EXPECT_EQ(Board()->geometry.totalSize, 65536u) << c.name;
    }
}

TEST_F(EepromInfoTest, APartLargerThanTheRomWindowIsReadToItsEndOnceItsSizeIsKnown) {
    struct Case {
        const char* name;
        bool backup;
    };
    const Case cases[] = {
        {"geometry from the backup", true},
        {"geometry from the detection", false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> flash = sim::MakeSyntheticBios(DEVID_D, 131072, "SN-EEPROM-000042");
        // The part has 131072 bytes but the ROM window shows the first 65536, so the second half
        // can be read only after the geometry has given the real size.
        Locate({DEVID_D, 0x80, sim::PartKind::SerialA}, flash,
               [](sim::BoardDescription& d) { d.romSize = 65536; });
        // The start-up read stops at the window.
        std::fill(Image() + 65536, Image() + MAX_FLASH_SIZE, 0);
        if (c.backup) {
            PlaceBackup(flash, SERIAL_A);
            std::fill(Image() + 65536, Image() + MAX_FLASH_SIZE, 0);
        }

        EXPECT_EQ(GetEepromInfo(Board(), Image()), 1u) << c.name;
        // The upper half of the buffer was zero before the call, so equality over the full length
        // proves that the rest of the part was fetched, from whichever source the size came.
        EXPECT_EQ(ImageCopy(131072), flash) << c.name;
        if (c.backup) {
            EXPECT_EQ(LogLines().back(), "KTXVR: EEPROM information found in backup file is valid, use it.") << c.name;
        }
    }
}

// No backup is placed, so detection would be the next step, and a held mutex must stop it before
// the first hardware access. The failure leaves the geometry unknown, so a later call can try
// again.
TEST_F(EepromInfoTest, WhileTheProgrammingToolRunsNothingIsProbed) {
    Locate({DEVID_D, 0x80, sim::PartKind::SerialA});
    mutex.held = true;

    EXPECT_EQ(GetEepromInfo(Board(), Image()), 0u);
    EXPECT_EQ(mutex.opens, 1u);
    // The handle obtained while testing for the tool has to be given back, even though the call
    // fails.
    EXPECT_EQ(mutex.closes, 1u);
    EXPECT_EQ(mutex.lastAccess, platform::SYNCHRONIZE);
    EXPECT_EQ(mutex.lastName, "CORVASH_MUTEX_NAME");
    EXPECT_TRUE(HardwareUntouched());
    EXPECT_TRUE(SameGeometry(Board()->geometry, FlashGeometry{}));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Get EEPROM information.",
                              ReadLine(),
                              "KTXVR: Could not open the file",
                              "KTXVR: Corvash is running.... Get EEPROM information another time",
                          }));
}

// Only the bits in 0x48 decide: both set mean a serial part, 0x40 alone means the parallel probe,
// and 0x08 alone or neither means no known part. For example, 0x4F AND 0x48 is 0x48, but 0x47 AND
// 0x48 is 0x40.
TEST_F(EepromInfoTest, TheOptionByteChoosesTheDetectionOnSerialVariantBoards) {
    struct Case {
        const char* name;
        BoardSetup board;
        uint32_t expected;
        uint32_t flashKind;  // 0: geometry left unknown
    };
    const Case cases[] = {
        {"0xC8 masks to 0x48: serial", {DEVID_C, 0x80, sim::PartKind::SerialA, 0xC8}, 1, FLASH_KIND_SERIAL_A},
        {"0x4F masks to 0x48: serial", {DEVID_C, 0x80, sim::PartKind::SerialB, 0x4F}, 1, FLASH_KIND_SERIAL_B},
        {"0x47 masks to 0x40: parallel probe", {DEVID_C, 0x80, sim::PartKind::Eeprom64K, 0x47}, 1, FLASH_KIND_PAGED},
        {"0x08: no flash part known", {DEVID_C, 0x80, sim::PartKind::SerialA, 0x08}, 0, 0},
        {"0x00: no flash part known", {DEVID_D, 0x90, sim::PartKind::SerialA, 0x00}, 0, 0},
        {"family D takes the same road", {DEVID_D, 0xFF, sim::PartKind::Eeprom32K, 0x40}, 1, FLASH_KIND_PAGED},
    };
    for (const Case& c : cases) {
        Locate(c.board);
        Board()->geometry = FlashGeometry{};
        EXPECT_EQ(GetEepromInfo(Board(), Image()), c.expected) << c.name;
        EXPECT_EQ(Board()->geometry.flashKind, c.flashKind) << c.name;
        if (c.flashKind == 0) {
            // Register writes are checked instead of HardwareUntouched because reading the option
            // byte is itself a configuration access.
            EXPECT_EQ(board->Counters().registerWrites, 0u) << c.name << ": nothing probed";
        } else {
            EXPECT_NE(Board()->geometry.pageSize, 0u) << c.name;
        }
    }
}

TEST_F(EepromInfoTest, BelowRevision0x80TheParallelProbeRunsWithoutTheOptionByte) {
    // The same part and option byte at revisions 0x80 and 0x7F: both end in
    // the parallel probe, and the lower revision reads one configuration byte less.
    uint32_t configReads[2] = {};
    const uint8_t revisions[2] = {0x80, 0x7F};
    // The option byte 0x40 sends the higher revision to the parallel probe as well, so the two
    // runs differ in nothing but the reading of that byte.
    for (int i = 0; i < 2; ++i) {
        Locate({DEVID_C, revisions[i], sim::PartKind::Eeprom64K, 0x40});
        EXPECT_EQ(GetEepromInfo(Board(), Image()), 1u) << int(revisions[i]);
        EXPECT_EQ(Board()->geometry.flashKind, FLASH_KIND_PAGED) << int(revisions[i]);
        configReads[i] = board->Counters().configReads;
    }
    // Comparing the two counts keeps the test independent of how many configuration reads the
    // probe itself makes. Locate resets the counters, so each count belongs to one call.
    EXPECT_EQ(configReads[0], configReads[1] + 1);
}

TEST_F(EepromInfoTest, AnOptionByteThatCannotBeReadMeansNoKnownPart) {
    Locate({DEVID_C, 0x80, sim::PartKind::SerialA});
    // A failure already recorded: the device layer reads nothing more.
    Board()->status = 0x80000001;
    // Finding the board may already have slept, so the count is taken here and compared afterwards
    // instead of being expected to be zero.
    uint32_t sleeps = host_.clock().SleepCalls();

    EXPECT_EQ(GetEepromInfo(Board(), Image()), 0u);
    EXPECT_TRUE(SameGeometry(Board()->geometry, FlashGeometry{}));
    EXPECT_EQ(host_.clock().SleepCalls(), sleeps) << "no probe and no restore loop ran";
    EXPECT_TRUE(HardwareUntouched());
}

TEST_F(EepromInfoTest, OtherChipsHaveNoKnownFlashPart) {
    Locate({DEVID_D, 0x80, sim::PartKind::SerialA});
    // The id is changed after the board has been found as a known chip, so it is the choice of
    // detection that meets the unknown id. Not even the option byte is read for it.
    Board()->deviceId = 0x0E50;
    EXPECT_EQ(GetEepromInfo(Board(), Image()), 0u);
    EXPECT_TRUE(HardwareUntouched());
}

class RestoreTest : public EepromInfoTest {
protected:
    // A board whose flash lost its BIOS, and a backup of the BIOS it had.
    void CorruptedBoardWithBackup(const BoardSetup& setup, const FlashGeometry& geometry) {
        good = sim::MakeSyntheticBios(setup.deviceId, sim::PartSize(setup.part), "SN-EEPROM-000042");
        std::vector<uint8_t> corrupted = good;
        // XOR with a non-zero value changes every one of these 128 bytes, so the corrupted image
        // cannot pass for the good one.
        for (uint32_t i = 0x100; i < 0x180; ++i) corrupted[i] ^= 0x5A;
        Locate(setup, corrupted);
        PlaceBackup(good, geometry);
        // What follows is counted from zero, so the counters show the accesses of
        // RestoreFromBackup and nothing from the preparation.
        board->ResetCounters();
    }

    std::vector<uint8_t> good;
};

// The whole path in order: the backup is read, its image is accepted, the flash is written, and
// both ImageBuffer and the board's geometry are left holding what the backup supplied.
TEST_F(RestoreTest, WritesTheBackupsImageToTheFlash) {
    struct Case {
        const char* name;
        BoardSetup board;
        FlashGeometry geometry;
    };
    const Case cases[] = {
        {"serial flash", {DEVID_D, 0x80, sim::PartKind::SerialA}, SERIAL_A},
        {"parallel flash", {DEVID_B1, 0, sim::PartKind::Parallel64K}, PAGED_64K_FROM_BACKUP},
    };
    for (const Case& c : cases) {
        CorruptedBoardWithBackup(c.board, c.geometry);
        EXPECT_EQ(RestoreFromBackup(Board()), 1u) << c.name;
        EXPECT_EQ(FlashContents(), good) << c.name;
        EXPECT_EQ(ImageCopy(c.geometry.totalSize), good) << c.name;
        EXPECT_TRUE(SameGeometry(Board()->geometry, c.geometry)) << c.name;
        EXPECT_EQ(LogLines(), (std::vector<std::string>{
                                  "KTXVR: Current BIOS is corrupted, try to flash it with the backup.",
                                  ReadLine(),
                                  "KTXVR: Backup file was successfully read",
                                  "KTXVR: A valid backup file have been found, use it to flash the BIOS.",
                                  "KTXVR: Full refresh succeeded.",
                              }))
            << c.name;
    }
}

// Another board of the same model (the same chip and subsystem id) put in:
// its corrupted BIOS still shows its own serial number, and the backup kept
// from the first board is not written onto it. A board block that fails its
// checksum shows no serial number, but a serial number whose set bits the
// flash lacks was never there.
TEST_F(RestoreTest, ABackupOfAnotherBoardOfTheModelIsNotWritten) {
    struct Case {
        const char* name;
        const char* flashSerial;
        bool blockDamaged;
        bool restored;
    };
    const Case cases[] = {
        {"the board's own backup", "SN-EEPROM-000042", false, true},
        {"another board's backup", "SN-EEPROM-000099", false, false},
        {"own block damaged", "SN-EEPROM-000042", true, true},
        {"another's block damaged", "SN-EEPROM-000099", true, false},
    };
    for (const Case& c : cases) {
        good = sim::MakeSyntheticBios(DEVID_D, 131072, "SN-EEPROM-000042");
        std::vector<uint8_t> corrupted = sim::MakeSyntheticBios(DEVID_D, 131072, c.flashSerial);
        for (uint32_t i = 0x100; i < 0x180; ++i) corrupted[i] ^= 0x5A;
        // A byte of the block past its serial number.
        if (c.blockDamaged) corrupted[sim::SYNTHETIC_BLOCK_OFFSET + 64] ^= 0x01;
        Locate({DEVID_D, 0x80, sim::PartKind::SerialA}, corrupted);
        PlaceBackup(good, SERIAL_A);
        board->ResetCounters();

        EXPECT_EQ(RestoreFromBackup(Board()), c.restored ? 1u : 0u) << c.name;
        EXPECT_EQ(FlashContents(), c.restored ? good : corrupted) << c.name;
        if (!c.restored) {
            EXPECT_EQ(board->Part()->FlashChanges(), 0u) << c.name;
            EXPECT_EQ(LogLines().back(), "KTXVR: The backup file is another board's, the flash is left alone.") << c.name;
        }
    }
}

// The erase and pages of a whole write are the backup's part's: a serial
// part that identifies as the other kind is not erased.
TEST_F(RestoreTest, ASerialPartOfAnotherKindThanTheBackupsIsNotErased) {
    struct Case {
        const char* name;
        sim::PartKind part;
        FlashGeometry geometry;
    };
    const Case cases[] = {
        {"serial-b part, serial-a backup", sim::PartKind::SerialB, SERIAL_A},
        {"serial-a part, serial-b backup", sim::PartKind::SerialA, image_test::SERIAL_B_GEOMETRY},
    };
    for (const Case& c : cases) {
        CorruptedBoardWithBackup({DEVID_D, 0x80, c.part}, c.geometry);
        std::vector<uint8_t> before = FlashContents();
        EXPECT_EQ(RestoreFromBackup(Board()), 0u) << c.name;
        // The part must be accessed to identify it, so the test counts changes to the flash rather
        // than expecting untouched hardware.
        EXPECT_EQ(board->Part()->FlashChanges(), 0u) << c.name;
        EXPECT_EQ(FlashContents(), before) << c.name;
        std::vector<std::string> lines = LogLines();
        ASSERT_GE(lines.size(), 2u) << c.name;
        // The reason is the last line but one, because the caller still adds a line of its own
        // after it.
        EXPECT_EQ(lines[lines.size() - 2],
                  "KTXVR: The flash part does not identify as the part of the backup, the flash is left as it is.")
            << c.name;
        // Identification comes before the mark, so a refused part leaves no sign of an unfinished
        // whole write behind.
        EXPECT_EQ(GetWholeWriteMark(), 0u) << c.name << ": nothing was marked";
    }
}

TEST_F(RestoreTest, AWholeWriteThatCannotBeMarkedLeavesTheFlashAlone) {
    CorruptedBoardWithBackup({DEVID_D, 0x80, sim::PartKind::SerialA}, SERIAL_A);
    std::vector<uint8_t> before = FlashContents();
    platform::Registry().CloseKey(gAgentState.settingsKey);
    // Clearing the handle keeps the closed key from being used again and leaves the write no place
    // for its mark.
    gAgentState.settingsKey = nullptr;

    EXPECT_EQ(RestoreFromBackup(Board()), 0u);
    EXPECT_EQ(FlashContents(), before) << "no erase without the mark";
    // Shows the order of a whole write: identify the part, record the mark, then erase. When the
    // mark fails, the part has been questioned but not changed.
    EXPECT_EQ(board->Part()->FlashChanges(), 0u) << "the part is only identified";
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "KTXVR: Could not mark the whole-image write, the flash is left as it is.");
    EXPECT_EQ(lines.back(), "KTXVR: Full refresh failed.");
}

TEST_F(RestoreTest, WithTheGeometryAlreadyKnownNothingIsWritten) {
    CorruptedBoardWithBackup({DEVID_D, 0x80, sim::PartKind::SerialA}, SERIAL_A);
    std::vector<uint8_t> before = FlashContents();
    // The one difference from a restore that succeeds. A known geometry makes the call stop after
    // reading the backup, with result 0 and without taking over the backup's image.
    Board()->geometry = SERIAL_A;

    EXPECT_EQ(RestoreFromBackup(Board()), 0u);
    EXPECT_EQ(FlashContents(), before);
    EXPECT_TRUE(HardwareUntouched());
    EXPECT_EQ(ImageCopy(131072), before) << "the image buffer keeps the board's image";
    EXPECT_EQ(LogLines().back(), "KTXVR: Backup file was successfully read");
}

// Each row breaks one check and keeps the others satisfied where needed, so that each rejection
// has a single cause. All of them must be found before the hardware, the buffer or the geometry is
// touched.
TEST_F(RestoreTest, ABackupWhoseImageFailsTheBiosChecksLeavesTheFlashAlone) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>& image);
    };
    const Case cases[] = {
        {"a byte of the image changed", [](std::vector<uint8_t>& image) { image[0x1234] ^= 0x10; }},
        {"no ROM signature",
         [](std::vector<uint8_t>& image) {
             image[1] = 0x00;
             // Clearing the 0xAA of the signature lowers the sum by 0xAA, and adding it to the
             // last byte of the declared length restores it. The checksum still holds and the
             // signature alone is wrong.
             image[image[2] * 512 - 1] += 0xAA;
         }},
        {"a declared length beyond the part, balanced over the zeros past it",
         [](std::vector<uint8_t>& image) {
             // The damage relies on 128 units, which are exactly the part's 65536 bytes. With 129
             // the image claims 66048 bytes; the extra one in the length byte is taken off again
             // at 0x1000, and the added 512 zeros do not change the sum.
             ASSERT_EQ(image[2], 128);
             image[2] = 129;
             image[0x1000] -= 1;
         }},
    };
    for (const Case& c : cases) {
        good = sim::MakeSyntheticBios(DEVID_B1, 65536, "SN-EEPROM-000042");
        std::vector<uint8_t> corrupted = good;
        corrupted[0x150] ^= 0x5A;
        Locate({DEVID_B1, 0, sim::PartKind::Parallel64K}, corrupted);
        // The damage goes into a copy of the good image, so the backup's fault is separate from
        // the flash's own corruption at 0x150.
        std::vector<uint8_t> damaged = good;
        c.damage(damaged);
        PlaceBackup(damaged, PAGED_64K_FROM_BACKUP);
        board->ResetCounters();
        // The full buffer is kept, not just the 65536 bytes of the part, to show that a rejected
        // backup leaves nothing behind beyond the image either.
        std::vector<uint8_t> imageBefore = ImageCopy(MAX_FLASH_SIZE);

        EXPECT_EQ(RestoreFromBackup(Board()), 0u) << c.name;
        EXPECT_TRUE(HardwareUntouched()) << c.name;
        EXPECT_EQ(FlashContents(), corrupted) << c.name;
        EXPECT_EQ(ImageCopy(MAX_FLASH_SIZE), imageBefore) << c.name;
        EXPECT_TRUE(SameGeometry(Board()->geometry, FlashGeometry{})) << c.name;
        EXPECT_EQ(LogLines(), (std::vector<std::string>{
                                  "KTXVR: Current BIOS is corrupted, try to flash it with the backup.",
                                  ReadLine(),
                                  "KTXVR: Backup file was successfully read",
                                  "KTXVR: Backup file holds a damaged BIOS image, the flash is left alone.",
                              }))
            << c.name;
    }
}

TEST_F(RestoreTest, WithoutABackupTheFlashIsLeftAlone) {
    Locate({DEVID_D, 0x80, sim::PartKind::SerialA});
    // Confirms the starting point: a backup left in the directory would send the call down another
    // path.
    EXPECT_FALSE(FileExists(HostPath("HVData.bin")));
    EXPECT_EQ(RestoreFromBackup(Board()), 0u);
    EXPECT_TRUE(HardwareUntouched());
    EXPECT_EQ(LogLines().back(), "KTXVR: Could not open the file");
}

TEST_F(RestoreTest, AFailedFlashWriteIsReported) {
    good = sim::MakeSyntheticBios(DEVID_D, 131072, "SN-EEPROM-000042");
    std::vector<uint8_t> corrupted = good;
    corrupted[0x200] ^= 0xFF;
    // Protection that cannot be lifted makes the chip erase fail before it starts.
    Locate({DEVID_D, 0x80, sim::PartKind::SerialA}, corrupted,
           [](sim::BoardDescription& d) { d.partFaults.protectionStuck = true; });
    PlaceBackup(good, SERIAL_A);

    EXPECT_EQ(RestoreFromBackup(Board()), 0u);
    EXPECT_EQ(LogLines().back(), "KTXVR: Full refresh failed.");
    // The erase fails before it changes anything, so the flash still holds the corrupted image
    // byte for byte, neither blank nor partly written.
    EXPECT_EQ(FlashContents(), corrupted);
}

}  // namespace
