// The backup file "\HVData.bin": its format, reader, writer and update.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent_files.h"
#include "image/backup.h"
#include "image/kept_backups.h"
#include "image_fixture.h"

namespace {

using image_test::AgentFilesTest;
using image_test::FileExists;
using image_test::FileIdentity;
using image_test::ImageLayout;
using image_test::MakeImage;
using image_test::SameGeometry;

// 512 pages of 128 bytes make up the 65536 bytes. The zeros at the end say the part has no
// sectors.
constexpr FlashGeometry PAGED_64K = {128, 65536, FLASH_KIND_PAGED, 10000, 512, 0, 0, 0};
constexpr FlashGeometry SERIAL_A = image_test::SERIAL_A_GEOMETRY;

// The header as the format lays it out, built here field by field.
struct HeaderFields {
    // The magic, version and chip defaults are ones the reader accepts, so a test changes just the
    // field it is about.
    uint32_t magic = 0x1A1A49F8;
    uint32_t version = 2;
    uint32_t chipId = DEVID_B0;
    uint32_t subsystemId = 0;
    uint32_t checksumByte = 0;
    std::string serial;  // the 16 bytes of the field, zero-padded here
    FlashGeometry geometry = PAGED_64K;
};

// Lowest byte first, whatever the host's own order: 0x1A1A49F8 becomes F8 49 1A 1A.
void AppendLe32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Five words (20 bytes), the serial (16), zeros (16) and eight geometry words (32) add up to the
// 84 bytes checked at the end. The tests compare whole files against this, so the order of the
// appends is the file format.
std::vector<uint8_t> BuildHeader(const HeaderFields& fields) {
    std::vector<uint8_t> header;
    AppendLe32(header, fields.magic);
    AppendLe32(header, fields.version);
    AppendLe32(header, fields.chipId);
    AppendLe32(header, fields.subsystemId);
    AppendLe32(header, fields.checksumByte);
    std::string serial = fields.serial;
    // Pads a short serial with zeros and would cut a longer one, so the fields behind it keep
    // their offsets.
    serial.resize(16, '\0');
    header.insert(header.end(), serial.begin(), serial.end());
    // Bytes 36 to 51 of the header are expected to be zero in a written file.
    header.insert(header.end(), 16, 0);
    const FlashGeometry& g = fields.geometry;
    for (uint32_t value : {g.pageSize, g.totalSize, g.flashKind, g.writeDelayUs, g.pageCount, g.sectorCount,
                           g.sectorSize, g.pagesPerSector}) {
        AppendLe32(header, value);
    }
    EXPECT_EQ(header.size(), 84u);
    return header;
}

// The head is taken by value, so the caller's bytes stay as they were; a length of 0 gives the
// head alone.
std::vector<uint8_t> Concat(std::vector<uint8_t> head, const uint8_t* tail, size_t length) {
    head.insert(head.end(), tail, tail + length);
    return head;
}

class BackupFileTest : public AgentFilesTest {
protected:
    // Fills the destination before a read, so that a byte written by a refused read shows up.
    static constexpr uint8_t UNTOUCHED = 0xEE;

    BackupFileTest() : destination(MAX_FLASH_SIZE, UNTOUCHED) { UseImage(ImageLayout{}); }

    // Swaps the image and sets the chip id but leaves the geometry alone; a test that needs
    // another geometry sets it itself.
    void UseImage(const ImageLayout& layout) {
        std::vector<uint8_t> image = MakeImage(layout);
        std::memcpy(gAgentState.ImageBuffer, image.data(), MAX_FLASH_SIZE);
        gAgentState.board.deviceId = DEVID_B0;
    }

    uint8_t* Image() { return gAgentState.ImageBuffer; }
    BoardContext* Board() { return &gAgentState.board; }

    // The header that matches the image in ImageBuffer.
    HeaderFields MatchingHeader() {
        HeaderFields fields;
        fields.chipId = gAgentState.board.deviceId;
        // Two bytes at 0x7FFA, the low one first.
        fields.subsystemId = Image()[0x7FFA] | Image()[0x7FFB] << 8;
        // Byte 2 is the image length in units of 512 bytes, and the checksum byte is the last one
        // of that length: a length byte of 64 gives index 32767. Byte 2 must not be 0 here, as the
        // index would be -1.
        fields.checksumByte = Image()[Image()[2] * 512 - 1];
        // This is the serial of the default ImageLayout, not one read from the buffer. After
        // UseImage with another serial the caller has to set the field.
        fields.serial = "VX-2003-00417-BQ";
        return fields;
    }

    std::string BackupPath() { return HostPath("HVData.bin"); }

    // The length is independent of the total size in the header, which lets tests place files that
    // are cut short or too long.
    void PlaceBackup(const HeaderFields& fields, const uint8_t* image, size_t length) {
        testsupport::WriteFileBytes(BackupPath(), Concat(BuildHeader(fields), image, length));
    }

    std::string ReadLine() { return "KTXVR: Read BIOS backup from a file named: " + HostPath("HVData.bin"); }
    std::string WriteLine() { return "KTXVR: Write BIOS backup to a file named: " + HostPath("HVData.bin"); }
    // The backup of the image in ImageBuffer, kept when another replaces it.
    std::string KeptName() {
        char name[KEPT_BACKUP_NAME_SIZE];
        KeptBackupName(MatchingHeader().serial.c_str(), name);
        return name + 1;
    }
    std::string KeptLine() { return "KTXVR: The backup it replaces is kept in a file named: " + HostPath(KeptName()); }

    std::vector<uint8_t> destination;
};

TEST_F(BackupFileTest, WritesHeaderAndImageByteForByte) {
    // The total size of this part makes the writer take 131072 image bytes.
    Board()->geometry = SERIAL_A;
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);

    HeaderFields expected = MatchingHeader();
    expected.geometry = SERIAL_A;
    std::vector<uint8_t> file = testsupport::ReadFileBytes(BackupPath());
    ASSERT_EQ(file.size(), 84u + 131072u);
    EXPECT_EQ(file, Concat(BuildHeader(expected), Image(), 131072));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{WriteLine(), "KTXVR: Backup file successfully written"}));
    // The backup is the only file left, so no temporary file stays behind after a good write.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"HVData.bin"});
}

TEST_F(BackupFileTest, SerialFieldStopsAtTheZeroByteAndIsZeroFilled) {
    struct Case {
        const char* name;
        ImageLayout layout;
        std::string field;
    };
    ImageLayout shortSerial;
    // The explicit length of 16 keeps the zero byte and what follows it; without it the string
    // would end at "SHORT-7" and the test would not see whether the garbage is copied.
    shortSerial.block.serial = std::string("SHORT-7\0GARBAGE!", 16);
    ImageLayout noBlock;
    noBlock.block.present = false;
    const Case cases[] = {
        {"a serial of 16 characters has no terminator", ImageLayout{}, "VX-2003-00417-BQ"},
        {"a shorter serial is followed by zeros only", shortSerial, "SHORT-7"},
        {"no board information block gives an all-zero serial", noBlock, ""},
    };
    for (const Case& c : cases) {
        UseImage(c.layout);
        Board()->geometry = PAGED_64K;
        ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u) << c.name;
        // MatchingHeader fills in the default serial, so the field expected for this layout
        // replaces it.
        HeaderFields expected = MatchingHeader();
        expected.serial = c.field;
        std::vector<uint8_t> file = testsupport::ReadFileBytes(BackupPath());
        ASSERT_EQ(file.size(), 84u + 65536u) << c.name;
        // Only the 84 header bytes are compared here; the size check above covers the presence of
        // the image.
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 84), BuildHeader(expected)) << c.name;
    }
}

TEST_F(BackupFileTest, TotalSizeZeroWritesTheHeaderOnly) {
    // With a total size of 0 the write still succeeds, and the file is the bare 84-byte header.
    Board()->geometry = FlashGeometry{64, 0, FLASH_KIND_PAGED, 10000, 0, 0, 0, 0};
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);
    EXPECT_EQ(testsupport::ReadFileBytes(BackupPath()).size(), 84u);
}

TEST_F(BackupFileTest, ReadsBackTheImageAndTheGeometry) {
    Board()->geometry = SERIAL_A;
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);
    ClearLog();

    // The reader takes over the geometry of the file only when the board has none, so the one used
    // for writing is cleared first.
    Board()->geometry = FlashGeometry{};
    ASSERT_EQ(ReadBackupFile(Board(), destination.data()), 1u);
    EXPECT_TRUE(SameGeometry(Board()->geometry, SERIAL_A));
    EXPECT_EQ(std::memcmp(destination.data(), Image(), 131072), 0);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{ReadLine(), "KTXVR: Backup file was successfully read"}));
}

TEST_F(BackupFileTest, RefusesAFileThatFailsACheck) {
    // Log lines are compared whole, so the expected texts repeat the agent's wording letter for
    // letter, spelling included.
    const std::string signatureLine = "KTXVR: Backup file has not the rigth signature or file version";
    const std::string geometryLine = "KTXVR: Backup file has a flash geometry that does not fit the image";
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*change)(HeaderFields&);
        std::string line;
    };
    // The geometry cases step just past a limit: 131073 bytes is one over the largest part, 513
    // pages of 128 bytes need 65664 bytes in a part of 65536, and five sectors of 32768 need
    // 163840 in one of 131072.
    const Case cases[] = {
        {"version 1", [](HeaderFields& f) { f.version = 1; }, signatureLine},
        {"version 3", [](HeaderFields& f) { f.version = 3; }, signatureLine},
        {"wrong magic", [](HeaderFields& f) { f.magic = 0x1A1A49F9; }, signatureLine},
        {"magic byte-swapped", [](HeaderFields& f) { f.magic = 0xF8491A1A; }, signatureLine},
        {"another chip", [](HeaderFields& f) { f.chipId = DEVID_B1; }, "KTXVR: Backup file has a wrong chip ID"},
        {"serial, checksum byte and subsystem id all differ",
         [](HeaderFields& f) {
             // All three identity fields must differ, since one match is enough for the file to be
             // accepted. The serial differs in one digit and the other two in one bit, so small
             // differences count in full.
             f.serial = "VX-2003-00418-BQ";
             f.checksumByte ^= 1;
             f.subsystemId ^= 0x100;
         },
         "KTXVR: Serial number, checksum and sus system ID were all wrong in backup file"},
        {"serial differs in letter case only, the others differ",
         [](HeaderFields& f) {
             // The serial comparison minds letter case; if it did not, this file would be accepted
             // on its serial.
             f.serial = "vx-2003-00417-bq";
             f.checksumByte ^= 0x80;
             f.subsystemId ^= 1;
         },
         "KTXVR: Serial number, checksum and sus system ID were all wrong in backup file"},
        {"page size 0", [](HeaderFields& f) { f.geometry.pageSize = 0; }, geometryLine},
        {"total size above the largest part",
         [](HeaderFields& f) { f.geometry = SERIAL_A; f.geometry.totalSize = 131073; }, geometryLine},
        {"more pages than the part holds", [](HeaderFields& f) { f.geometry.pageCount = 513; }, geometryLine},
        {"more sectors than the part holds", [](HeaderFields& f) { f.geometry = SERIAL_A; f.geometry.sectorCount = 5; },
         geometryLine},
        {"sectors longer than their stride",
         [](HeaderFields& f) { f.geometry = SERIAL_A; f.geometry.sectorSize = 32769; }, geometryLine},
    };
    for (const Case& c : cases) {
        HeaderFields fields = MatchingHeader();
        c.change(fields);
        // The file holds 65536 image bytes even where the header says SERIAL_A with 131072. Those
        // cases still expect the geometry line, so the reader has to judge the geometry before it
        // compares the file length with the total size.
        PlaceBackup(fields, Image(), 65536);
        ClearLog();
        std::fill(destination.begin(), destination.end(), UNTOUCHED);
        // An empty geometry is one the reader would fill in, so the check below shows that a
        // refused file does not get that far.
        Board()->geometry = FlashGeometry{};

        EXPECT_EQ(ReadBackupFile(Board(), destination.data()), 0u) << c.name;
        EXPECT_EQ(LogLines(), (std::vector<std::string>{ReadLine(), c.line})) << c.name;
        EXPECT_TRUE(SameGeometry(Board()->geometry, FlashGeometry{})) << c.name;
        EXPECT_EQ(destination, std::vector<uint8_t>(MAX_FLASH_SIZE, UNTOUCHED)) << c.name;
    }
}

TEST_F(BackupFileTest, RefusesAFileItCannotOpenOrWhoseSizeIsOutOfBounds) {
    struct Case {
        const char* name;
        // The sizes sit one byte outside the limits: 83 is one short of the header, and 131157 is
        // one more than the header with 131072 image bytes.
        size_t size;  // 0: no file
        std::string line;
    };
    const Case cases[] = {
        {"no file", 0, "KTXVR: Could not open the file"},
        {"shorter than the header", 83, "KTXVR: Could read the file"},
        {"longer than the header and the largest image", 84 + 131072 + 1, "KTXVR: Could read the file"},
    };
    for (const Case& c : cases) {
        if (c.size == 0) {
            // The result is ignored, since the file need not exist.
            std::remove(BackupPath().c_str());
        } else {
            // The header is a matching one; the resize then cuts it to 83 bytes or pads it with
            // 0x5C up to the size of the case.
            std::vector<uint8_t> file = BuildHeader(MatchingHeader());
            file.resize(c.size, 0x5C);
            testsupport::WriteFileBytes(BackupPath(), file);
        }
        ClearLog();
        std::fill(destination.begin(), destination.end(), UNTOUCHED);
        EXPECT_EQ(ReadBackupFile(Board(), destination.data()), 0u) << c.name;
        EXPECT_EQ(LogLines(), (std::vector<std::string>{ReadLine(), c.line})) << c.name;
        EXPECT_EQ(destination, std::vector<uint8_t>(MAX_FLASH_SIZE, UNTOUCHED)) << c.name;
        EXPECT_EQ(Board()->geometry.pageSize, 0u) << c.name;
    }
}

// The file of 84 + 131072 bytes lies exactly on the upper limit, which the test above passes by
// one byte.
TEST_F(BackupFileTest, AcceptsTheLargestFile) {
    HeaderFields fields = MatchingHeader();
    fields.geometry = SERIAL_A;
    PlaceBackup(fields, Image(), 131072);
    EXPECT_EQ(ReadBackupFile(Board(), destination.data()), 1u);
    EXPECT_EQ(std::memcmp(destination.data(), Image(), 131072), 0);
}

TEST_F(BackupFileTest, IdentityIsRefusedOnlyWhenAllThreeDiffer) {
    ImageLayout shortSerial;
    // ReadBackupFile compares serials up to the zero byte, so this image matches "SHORT-7"
    // whatever follows the zero in the file.
    shortSerial.block.serial = "SHORT-7";
    struct Case {
        const char* name;
        ImageLayout image;
        std::string serial;
        bool checksumMatches;
        bool subsystemMatches;
        uint32_t expected;
    };
    // The prefix case guards the end of the comparison: "VX-2003" ends with a zero byte where the
    // image has '-', and that is a difference. The last character counts too, as the "BX" case
    // shows.
    const Case cases[] = {
        {"all three match", ImageLayout{}, "VX-2003-00417-BQ", true, true, 1},
        {"only the checksum byte matches", ImageLayout{}, "OTHER-SERIAL-NO!", true, false, 1},
        {"only the serial matches", ImageLayout{}, "VX-2003-00417-BQ", false, false, 1},
        {"only the subsystem id matches", ImageLayout{}, "", false, true, 1},
        {"a short serial matching up to its zero byte", shortSerial, "SHORT-7", false, false, 1},
        {"bytes after the zero byte do not count", shortSerial, std::string("SHORT-7\0XYZ", 11), false, false, 1},
        {"a short serial that is a prefix of the image's", ImageLayout{}, "VX-2003", false, false, 0},
        {"serials differing in the 16th character only", ImageLayout{}, "VX-2003-00417-BX", false, false, 0},
        {"none matches", ImageLayout{}, "OTHER-SERIAL-NO!", false, false, 0},
    };
    for (const Case& c : cases) {
        UseImage(c.image);
        HeaderFields fields = MatchingHeader();
        fields.serial = c.serial;
        // Adding 1 within a byte gives a different value in all cases; 0xFF becomes 0x00.
        if (!c.checksumMatches) fields.checksumByte = (fields.checksumByte + 1) & 0xFF;
        // Works as a mismatch only as long as the test images do not carry 0x1111 themselves.
        if (!c.subsystemMatches) fields.subsystemId = 0x1111;
        PlaceBackup(fields, Image(), 65536);
        Board()->geometry = FlashGeometry{};
        EXPECT_EQ(ReadBackupFile(Board(), destination.data()), c.expected) << c.name;
    }
}

TEST_F(BackupFileTest, IdentityComesFromImageBufferNotFromTheDestination) {
    HeaderFields fields = MatchingHeader();
    PlaceBackup(fields, Image(), 65536);
    // The destination already holds an image of another board; only ImageBuffer counts.
    ImageLayout other;
    // Serial and subsystem id both differ from the header placed above. A reader that took them
    // from the destination would lose the matches that make this file acceptable.
    other.subsystemId = 0x7777;
    other.block.serial = "SOMEBODY-ELSE-01";
    other.filler = 0x11;
    std::vector<uint8_t> otherImage = MakeImage(other);
    EXPECT_EQ(ReadBackupFile(Board(), otherImage.data()), 1u);
}

TEST_F(BackupFileTest, KnownGeometryIsLeftAloneButTheDestinationIsFilled) {
    PlaceBackup(MatchingHeader(), Image(), 65536);
    // The sector values 7, 8 and 9 fit no real layout and appear in no header here, so a field
    // overwritten from the file would be noticed.
    const FlashGeometry known = {64, 32768, FLASH_KIND_PAGED, 10000, 512, 7, 8, 9};
    Board()->geometry = known;

    // A return of 0 does not mean that the read failed: the log reports success and the
    // destination is filled. With a geometry already on the board the file's is not adopted, and 1
    // is returned when it is.
    EXPECT_EQ(ReadBackupFile(Board(), destination.data()), 0u);
    EXPECT_TRUE(SameGeometry(Board()->geometry, known));
    // The amount copied follows the header, 65536 bytes, and not the board's own 32768. A
    // destination sized by the known geometry would be too small.
    EXPECT_EQ(std::memcmp(destination.data(), Image(), 65536), 0);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{ReadLine(), "KTXVR: Backup file was successfully read"}));
}

TEST_F(BackupFileTest, OnlyAFileHoldingTheWholeImageItsHeaderDescribesIsAccepted) {
    // Bytes the reader must never hand over: a short file once left them
    // from whatever the destination held, and a restore wrote them.
    struct Case {
        const char* name;
        size_t imageBytes;
        uint32_t expected;
    };
    const Case cases[] = {
        {"the header alone", 0, 0},
        {"cut after 1000 bytes", 1000, 0},
        {"one byte short", 65535, 0},
        {"exactly the image", 65536, 1},
        {"one byte more", 65537, 0},
    };
    // One byte more than the 64 KiB image, so that the longest case has real bytes to take from.
    std::vector<uint8_t> image(Image(), Image() + 65537);
    for (const Case& c : cases) {
        // The header promises 65536 bytes in all the cases; only the number of bytes behind it
        // changes.
        PlaceBackup(MatchingHeader(), image.data(), c.imageBytes);
        ClearLog();
        std::fill(destination.begin(), destination.end(), UNTOUCHED);
        Board()->geometry = FlashGeometry{};

        EXPECT_EQ(ReadBackupFile(Board(), destination.data()), c.expected) << c.name;
        if (c.expected == 1) {
            EXPECT_TRUE(SameGeometry(Board()->geometry, PAGED_64K)) << c.name;
            EXPECT_EQ(std::memcmp(destination.data(), Image(), 65536), 0) << c.name;
            // The first byte past the image stays as it was, so the reader writes the total size
            // and no more.
            EXPECT_EQ(destination[65536], UNTOUCHED) << c.name;
        } else {
            EXPECT_EQ(LogLines(), (std::vector<std::string>{ReadLine(), "KTXVR: Could read the file"})) << c.name;
            EXPECT_TRUE(SameGeometry(Board()->geometry, FlashGeometry{})) << c.name;
            // The length is refused before anything is copied; even the 65535 bytes that are there
            // do not reach the destination.
            EXPECT_EQ(destination, std::vector<uint8_t>(MAX_FLASH_SIZE, UNTOUCHED)) << c.name;
        }
    }
}

// Page and sector counts must multiply out to the total size exactly, and the kind narrows it
// further. Accepted with sectors: 512 pages of 64 bytes are 32768, as are 4 sectors of 8192, and
// 128 pages fill a sector. With 127 pages a sector would come to 8128 bytes, and the geometry is
// refused.
TEST(FlashGeometryValid, AcceptsOnlyGeometriesTheFlashCodeCanRelyOn) {
    struct Case {
        const char* name;
        FlashGeometry geometry;
        uint32_t expected;
    };
    const FlashGeometry serialB = image_test::SERIAL_B_GEOMETRY;
    // The same part with another delay must pass, as the delay matters for paged parts only.
    FlashGeometry slowSerialA = SERIAL_A;
    slowSerialA.writeDelayUs = 1;
    // Some refused rows pass the simpler checks on purpose. 85 * 771 is exactly 65535, so only the
    // power-of-two rule catches it. 0x02000200 pages of 128 bytes come to 0x100010000, whose low
    // 32 bits are 65536, so a 32-bit product would look right. The paged 131072-byte part tiles
    // perfectly and is refused for its kind and size together.
    const Case cases[] = {
        {"serial part A", SERIAL_A, 1},
        {"serial part B", serialB, 1},
        {"a serial part's write delay is not used", slowSerialA, 1},
        {"paged 64 KiB in 128-byte pages", PAGED_64K, 1},
        {"paged 32 KiB in 64-byte pages", {64, 32768, FLASH_KIND_PAGED, 10000, 512, 0, 0, 0}, 1},
        {"paged with sectors that tile it", {64, 32768, FLASH_KIND_PAGED, 10000, 512, 4, 8192, 128}, 1},
        {"total size 0", {64, 0, FLASH_KIND_PAGED, 10000, 0, 0, 0, 0}, 0},
        {"above the largest part", {128, 131072 + 128, FLASH_KIND_PAGED, 10000, 1025, 0, 0, 0}, 0},
        {"unknown kind 0", {128, 65536, 0, 10000, 512, 0, 0, 0}, 0},
        {"unknown kind 4", {128, 65536, 4, 10000, 512, 0, 0, 0}, 0},
        {"page size 0", {0, 65536, FLASH_KIND_PAGED, 10000, 512, 0, 0, 0}, 0},
        {"page size not a power of two", {85, 65535, FLASH_KIND_PAGED, 10000, 771, 0, 0, 0}, 0},
        {"page larger than the part", {131072, 65536, FLASH_KIND_PAGED, 10000, 0, 0, 0, 0}, 0},
        {"fewer pages than the part holds", {128, 65536, FLASH_KIND_PAGED, 10000, 511, 0, 0, 0}, 0},
        {"more pages than the part holds", {128, 65536, FLASH_KIND_PAGED, 10000, 513, 0, 0, 0}, 0},
        {"page count that wraps 32 bits", {128, 65536, FLASH_KIND_PAGED, 10000, 0x02000200, 0, 0, 0}, 0},
        {"paged at the sector-mode size, which needs a chip erase",
         {128, 131072, FLASH_KIND_PAGED, 10000, 1024, 4, 32768, 256}, 0},
        {"sectors that do not tile the paged part", {64, 32768, FLASH_KIND_PAGED, 10000, 512, 4, 32768, 512}, 0},
        {"pages per sector that do not fill a sector", {64, 32768, FLASH_KIND_PAGED, 10000, 512, 4, 8192, 127}, 0},
        {"serial A with B's pages", {128, 131072, FLASH_KIND_SERIAL_A, 20000, 1024, 4, 32768, 256}, 0},
        {"serial A of 64 KiB", {256, 65536, FLASH_KIND_SERIAL_A, 20000, 256, 2, 32768, 128}, 0},
        {"serial B with five sectors", {128, 131072, FLASH_KIND_SERIAL_B, 5000, 1024, 5, 32768, 256}, 0},
        {"serial B with sectors longer than their stride", {128, 131072, FLASH_KIND_SERIAL_B, 5000, 1024, 4, 32769, 256},
         0},
    };
    for (const Case& c : cases) EXPECT_EQ(FlashGeometryValid(c.geometry), c.expected) << c.name;
}

// The result is a minus b modulo 2^32 at the first word that differs, with that word's index: 3 -
// 7 gives 0xFFFFFFFC. When no word differs, the difference is 0 and the index equals the count, so
// a count of 0 gives 0 and 0 without a look at the data.
TEST(CompareDwords, GivesTheWrappingDifferenceAtTheFirstDifferingWord) {
    struct Case {
        const char* name;
        std::vector<uint32_t> a;
        std::vector<uint32_t> b;
        uint32_t count;
        uint32_t difference;
        uint32_t index;
    };
    const Case cases[] = {
        {"7 against 3 at word 5", {1, 2, 3, 4, 5, 7, 9}, {1, 2, 3, 4, 5, 3, 9}, 7, 4, 5},
        {"3 against 7 at word 5 wraps", {1, 2, 3, 4, 5, 3, 9}, {1, 2, 3, 4, 5, 7, 9}, 7, 0xFFFFFFFC, 5},
        {"the first difference wins", {0, 10, 20}, {0, 11, 40}, 3, 0xFFFFFFFF, 1},
        {"all equal gives the count", {8, 9, 10}, {8, 9, 10}, 3, 0, 3},
        {"count 0", {1}, {2}, 0, 0, 0},
        {"words past the count are not compared", {1, 2, 3}, {1, 2, 4}, 2, 0, 2},
        {"difference in the high byte", {0x01000000}, {0}, 1, 0x01000000, 0},
    };
    for (const Case& c : cases) {
        DwordDifference result = CompareDwords(c.a.data(), c.b.data(), c.count);
        EXPECT_EQ(result.difference, c.difference) << c.name;
        EXPECT_EQ(result.index, c.index) << c.name;
    }
}

TEST(CompareDwords, ReadsWordsAtUnalignedAddresses) {
    // One spare byte and three words; starting at offset 1 puts the words at odd addresses.
    std::vector<uint8_t> a(13, 0);
    std::vector<uint8_t> b(13, 0);
    // Offset 9 is the first byte of word 2, its low byte on a little-endian host, so the
    // difference is 9 - 2 = 7.
    a[1 + 4 * 2] = 9;
    b[1 + 4 * 2] = 2;
    DwordDifference result = CompareDwords(a.data() + 1, b.data() + 1, 3);
    EXPECT_EQ(result.difference, 7u);
    EXPECT_EQ(result.index, 2u);
}

// Sets the board's geometry up front, since an update writes and compares as many bytes as its
// total size says.
class UpdateBackupTest : public BackupFileTest {
protected:
    UpdateBackupTest() { Board()->geometry = PAGED_64K; }

    // Built from the image and geometry at the time of the call, so it is called after the test
    // has changed them. The serial is the default image's.
    std::vector<uint8_t> ExpectedFile() {
        HeaderFields fields = MatchingHeader();
        fields.geometry = Board()->geometry;
        return Concat(BuildHeader(fields), Image(), Board()->geometry.totalSize);
    }
};

TEST_F(UpdateBackupTest, WritesANewBackupWhenThereIsNone) {
    // The return is 1 when a new file was written. A missing file is no error here: the failed
    // open is logged, and the write follows.
    EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), 1u);
    EXPECT_EQ(testsupport::ReadFileBytes(BackupPath()), ExpectedFile());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Compare current BIOS with backup file contents.",
                              ReadLine(),
                              "KTXVR: Could not open the file",
                              "KTXVR: Current BIOS is different form the backup, update backup file with current BIOS.",
                              WriteLine(),
                              "KTXVR: Backup file successfully written",
                          }));
}

TEST_F(UpdateBackupTest, LeavesAnIdenticalBackupAlone) {
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);
    // A backup replaced by rename would get another inode, while one rewritten in place would keep
    // it; the count of creating opens below covers that second way.
    uint64_t before = FileIdentity(BackupPath());
    ClearLog();
    files_.target = "HVData";

    EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), 0u);
    EXPECT_EQ(files_.createAlwaysCalls, 0u);
    EXPECT_EQ(FileIdentity(BackupPath()), before);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Compare current BIOS with backup file contents.",
                              ReadLine(),
                              "KTXVR: Backup file was successfully read",
                              "KTXVR: Current BIOS and the backup file are identical, no update needed.",
                          }));
}

// Lost bits and cut writes only set bits: a BIOS that differs from a whole,
// valid backup of the board only so is the backup's image damaged, and the
// backup stays, its image in memory for the refresh to write back. Any bit
// cleared that the backup has set is another BIOS (the programming tool's):
// it becomes the backup and the old one is kept.
TEST_F(UpdateBackupTest, KeepsTheBackupOfABiosThatOnlyLostBits) {
    // The fixture's image: filler 0x3C up to its checksum byte 0x25 at
    // 0x7FFF, its serial number at 0x10C, zeros beyond 0x8000.
    constexpr uint32_t CHECKSUM_BYTE = 0x7FFF;
    constexpr uint32_t SERIAL_AT = 0x10C;
    enum class Backup { Whole, Damaged, CutShort, OtherGeometry };
    constexpr FlashGeometry PAGED_64K_OF_64_BYTE_PAGES = {64, 65536, FLASH_KIND_PAGED, 10000, 1024, 0, 0, 0};
    struct Case {
        const char* name;
        void (*change)(std::vector<uint8_t>& flash);
        Backup backup;
        bool kept;
    };
    const Case cases[] = {
        {"a bit lost beyond the declared image", [](std::vector<uint8_t>& f) { f[0xC000] |= 0x04; }, Backup::Whole,
         true},
        {"two bits lost whose sum holds by chance",
         [](std::vector<uint8_t>& f) {
             f[0x2000] |= 0x80;
             f[0x3000] |= 0x80;
         },
         Backup::Whole, true},
        {"a bit lost in the checksum byte, another whose sum makes up for it",
         [](std::vector<uint8_t>& f) {
             f[0x2000] |= 0x80;
             f[CHECKSUM_BYTE] |= 0x80;
         },
         Backup::Whole, true},
        {"an update that clears a bit and sets others",
         [](std::vector<uint8_t>& f) {
             f[0x2000] &= static_cast<uint8_t>(~0x04);
             f[0x2001] |= 0x01;
             f[0x2002] |= 0x01;
             f[0x2003] |= 0x02;
         },
         Backup::Whole, false},
        {"an update whose only cleared bit is its mended checksum byte",
         [](std::vector<uint8_t>& f) {
             f[0x2000] |= 0x01;
             image_test::BalanceImageChecksum(f);
         },
         Backup::Whole, false},
        {"another board whose serial number has set bits only, its sums holding",
         [](std::vector<uint8_t>& f) {
             f[SERIAL_AT] |= 0x80;
             f[SERIAL_AT + 1] |= 0x80;
         },
         Backup::Whole, false},
        {"lost bits beside a backup whose image fails its checksum", [](std::vector<uint8_t>& f) { f[0xC000] |= 0x04; },
         Backup::Damaged, false},
        {"lost bits beside a backup cut short", [](std::vector<uint8_t>& f) { f[0xC000] |= 0x04; }, Backup::CutShort,
         false},
        {"lost bits beside a backup of another geometry than the board's",
         [](std::vector<uint8_t>& f) { f[0xC000] |= 0x04; }, Backup::OtherGeometry, false},
    };
    const std::vector<uint8_t> good(Image(), Image() + MAX_FLASH_SIZE);
    for (const Case& c : cases) {
        std::filesystem::remove(BackupPath());
        std::filesystem::remove(HostPath(KeptName()));
        std::vector<uint8_t> backup = good;
        // A bit cleared: the flash's has only set bits beside it.
        if (c.backup == Backup::Damaged) backup[0x1000] &= static_cast<uint8_t>(~0x04);
        std::memcpy(Image(), backup.data(), MAX_FLASH_SIZE);
        if (c.backup == Backup::OtherGeometry) Board()->geometry = PAGED_64K_OF_64_BYTE_PAGES;
        ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u) << c.name;
        Board()->geometry = PAGED_64K;
        if (c.backup == Backup::CutShort) std::filesystem::resize_file(BackupPath(), 84 + 32768);
        std::vector<uint8_t> before = testsupport::ReadFileBytes(BackupPath());
        std::vector<uint8_t> flash = good;
        c.change(flash);
        ASSERT_NE(flash, good) << c.name;
        ASSERT_EQ(image_test::ByteSum(flash, 0, 32768), 0u) << c.name << ": the BIOS passes its checks";
        std::memcpy(Image(), flash.data(), MAX_FLASH_SIZE);
        ClearLog();

        EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), c.kept ? 0u : 1u) << c.name;
        std::vector<uint8_t> inMemory(Image(), Image() + 65536);
        if (c.kept) {
            EXPECT_EQ(testsupport::ReadFileBytes(BackupPath()), before) << c.name;
            EXPECT_EQ(inMemory, std::vector<uint8_t>(good.begin(), good.begin() + 65536)) << c.name;
            EXPECT_EQ(FolderEntries(), std::vector<std::string>{"HVData.bin"}) << c.name;
            EXPECT_EQ(LogLines().back(), "KTXVR: Current BIOS differs from the backup only by lost bits, the backup is kept.")
                << c.name;
        } else {
            HeaderFields fields = MatchingHeader();
            fields.geometry = Board()->geometry;
            fields.serial.assign(reinterpret_cast<const char*>(flash.data() + SERIAL_AT), 16);
            EXPECT_EQ(testsupport::ReadFileBytes(BackupPath()), Concat(BuildHeader(fields), flash.data(), 65536))
                << c.name;
            EXPECT_EQ(inMemory, std::vector<uint8_t>(flash.begin(), flash.begin() + 65536)) << c.name;
            // Only a whole, valid backup is kept.
            if (c.backup == Backup::Whole || c.backup == Backup::OtherGeometry) {
                EXPECT_EQ(FolderEntries(), (std::vector<std::string>{KeptName(), "HVData.bin"})) << c.name;
                EXPECT_EQ(testsupport::ReadFileBytes(HostPath(KeptName())), before) << c.name;
            } else {
                EXPECT_EQ(FolderEntries(), std::vector<std::string>{"HVData.bin"}) << c.name;
            }
        }
    }
}

TEST_F(UpdateBackupTest, ComparesOnlyTheFirstTotalSizeBytes) {
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);
    // Byte 65536 is the first one past the total size; it is not part of the backup, and a change
    // there calls for no update.
    Image()[65536] ^= 0x40;
    EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), 0u);
}

TEST_F(UpdateBackupTest, ReplacesARefusedBackup) {
    HeaderFields fields = MatchingHeader();
    // A file for another chip is refused by the reader and then replaced like a missing one,
    // although its image bytes are the same.
    fields.chipId = DEVID_A0;
    PlaceBackup(fields, Image(), 65536);
    EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), 1u);
    EXPECT_EQ(testsupport::ReadFileBytes(BackupPath()), ExpectedFile());
}

TEST_F(UpdateBackupTest, TotalSizeZeroFindsThemIdenticalAndWritesNothing) {
    // No words are compared, so nothing can differ, and the missing backup is not created.
    Board()->geometry.totalSize = 0;
    EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), 0u);
    EXPECT_FALSE(FileExists(BackupPath()));
}

TEST_F(UpdateBackupTest, AllZeroImageWithNoBackupCountsAsIdentical) {
    // Without a backup the image is in effect compared with zeros. An empty ImageBuffer therefore
    // equals it, and no file of zeros is written.
    std::memset(Image(), 0, MAX_FLASH_SIZE);
    EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), 0u);
    EXPECT_FALSE(FileExists(BackupPath()));
}

TEST_F(UpdateBackupTest, AWriteFailingHalfWayLeavesTheOldBackupWhole) {
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);
    std::vector<uint8_t> old = testsupport::ReadFileBytes(BackupPath());
    Image()[0x200] ^= 0xFF;
    files_.target = "HVData.bin";
    files_.failWriteHalfWay = true;
    ClearLog();

    EXPECT_EQ(UpdateBackupIfChanged(Board(), Image()), 0u);
    EXPECT_EQ(testsupport::ReadFileBytes(BackupPath()), old);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{KeptName(), "HVData.bin"}));
    EXPECT_EQ(testsupport::ReadFileBytes(HostPath(KeptName())), old) << "kept before the write was tried";
    EXPECT_EQ(LogLines().back(), "KTXVR: Could write to the backup file");

    // The old backup still serves the next start.
    files_.failWriteHalfWay = false;
    Board()->geometry = FlashGeometry{};
    EXPECT_EQ(ReadBackupFile(Board(), destination.data()), 1u);
    EXPECT_EQ(std::memcmp(destination.data(), old.data() + 84, 65536), 0);
}

TEST_F(BackupFileTest, EveryFailedStepOfTheWriteLeavesTheOldBackupWhole) {
    struct Fault {
        const char* name;
        bool testsupport::FaultyFiles::*flag;
        std::string line;
    };
    const Fault faults[] = {
        {"the temporary file cannot be created", &testsupport::FaultyFiles::failCreate, "KTXVR: Could not open the file"},
        {"the write stops half way", &testsupport::FaultyFiles::failWriteHalfWay,
         "KTXVR: Could write to the backup file"},
        {"the disk takes only half the bytes", &testsupport::FaultyFiles::shortWrite,
         "KTXVR: Could write to the backup file"},
        {"the flush fails", &testsupport::FaultyFiles::failFlush, "KTXVR: Could write to the backup file"},
        {"the rename fails", &testsupport::FaultyFiles::failMove, "KTXVR: Could write to the backup file"},
    };
    Board()->geometry = PAGED_64K;
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);
    std::vector<uint8_t> old = testsupport::ReadFileBytes(BackupPath());
    Image()[0x300] ^= 0x0F;
    files_.target = "HVData.bin";
    for (const Fault& fault : faults) {
        files_.*fault.flag = true;
        ClearLog();
        EXPECT_EQ(WriteBackupFile(Board(), Image()), 0u) << fault.name;
        EXPECT_EQ(LogLines(), (std::vector<std::string>{WriteLine(), KeptLine(), fault.line})) << fault.name;
        EXPECT_EQ(testsupport::ReadFileBytes(BackupPath()), old) << fault.name;
        EXPECT_EQ(FolderEntries(), (std::vector<std::string>{KeptName(), "HVData.bin"})) << fault.name;
        files_.*fault.flag = false;
    }
}

// The flash is written on the strength of the backup: a file that cannot be
// read back after its rename is no backup.
TEST_F(BackupFileTest, AWrittenFileThatDoesNotReadBackIsNoBackup) {
    Board()->geometry = PAGED_64K;
    files_.target = "HVData";
    files_.failRead = true;
    // The write and the rename go through, yet the result is 0, because the writer reads the file
    // back before it reports success.
    EXPECT_EQ(WriteBackupFile(Board(), Image()), 0u);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{WriteLine(), "KTXVR: Could write to the backup file"}));
    EXPECT_EQ(BackupHoldsImage(Board(), Image()), 0u);

    files_.failRead = false;
    // The file stayed in place under its final name, and once reads work again the same check
    // accepts it.
    EXPECT_EQ(BackupHoldsImage(Board(), Image()), 1u) << "the file itself is whole";
    Image()[0x300] ^= 0x0F;
    EXPECT_EQ(BackupHoldsImage(Board(), Image()), 0u) << "but holds another image now";
    // The second XOR with the same value restores the byte, so the next check differs from the
    // file in the geometry alone.
    Image()[0x300] ^= 0x0F;
    // The image bytes still match; the page size in the header does not, and that is enough to say
    // no.
    Board()->geometry.pageSize = 64;
    EXPECT_EQ(BackupHoldsImage(Board(), Image()), 0u) << "or another geometry";
}

}  // namespace
