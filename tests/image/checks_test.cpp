// Image checks that look only at the image and the chip id.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/checks.h"
#include "image_fixture.h"

namespace {

using image_test::BoardWithChip;
using image_test::ImageLayout;
using image_test::INFO_BLOCK_AT;
using image_test::MakeImage;

// The range is start and length, not start and end, so the row with start 1 and length 2 covers
// bytes 1 and 2.
struct ChecksumCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t start;
    uint32_t length;
    uint32_t expected;
};

// A range passes when its bytes add up to a multiple of 256: 0x80 + 0x7F + 0x01 is 0x100 and
// passes, while 0x80 + 0x7F is 0xFF and fails. The extra 0x99 bytes would upset the sum if the
// range were taken one byte too wide.
TEST(ImageChecksumOk, SumsTheRangeModulo256) {
    const ChecksumCase cases[] = {
        {"empty range counts as zero", {0x17}, 0, 0, 1},
        {"single zero byte", {0x00}, 0, 1, 1},
        {"single non-zero byte", {0x01}, 0, 1, 0},
        {"sum wraps to zero", {0x80, 0x7F, 0x01}, 0, 3, 1},
        {"sum one short of wrapping", {0x80, 0x7F}, 0, 2, 0},
        {"bytes before start are ignored", {0x99, 0x10, 0xF0}, 1, 2, 1},
        {"bytes after the range are ignored", {0x10, 0xF0, 0x99}, 0, 2, 1},
        {"start inside a balanced range breaks it", {0x10, 0xF0, 0x00}, 1, 2, 0},
    };
    for (const ChecksumCase& c : cases) {
        EXPECT_EQ(ImageChecksumOk(c.bytes.data(), c.start, c.length), c.expected) << c.name;
    }
}

TEST(ImageChecksumOk, AcceptsAWholeFixtureImageAndRejectsOneChangedByte) {
    std::vector<uint8_t> image = MakeImage();
    // Byte 2 of the image counts units of 512 bytes, so the product is the length the image
    // declares for itself.
    EXPECT_EQ(ImageChecksumOk(image.data(), 0, image[2] * 512u), 1u);
    // Flipping the lowest bit moves the byte, and with it the sum, by exactly one, the smallest
    // damage the checksum can meet.
    image[0x1234] ^= 0x01;
    EXPECT_EQ(ImageChecksumOk(image.data(), 0, image[2] * 512u), 0u);
}

struct ErasedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t length;
    uint32_t expected;
};

// A word is four bytes and a remainder is ignored: length 6 checks one word, length 9 checks two,
// and length 3 checks none, so even zero bytes count as erased there.
TEST(IsImageErased, LooksAtWholeWordsOnly) {
    const ErasedCase cases[] = {
        {"one erased word and a partial one", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 6, 1},
        {"three bytes: no whole word", {0x00, 0x00, 0x00}, 3, 1},
        {"length zero", {0x00}, 0, 1},
        {"two erased words", std::vector<uint8_t>(8, 0xFF), 8, 1},
        {"a zero byte in the first word", {0xFF, 0xFF, 0x00, 0xFF}, 4, 0},
        {"a zero byte in the last whole word", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00}, 9, 0},
        {"bytes beyond length are not read", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, 4, 1},
    };
    for (const ErasedCase& c : cases) {
        EXPECT_EQ(IsImageErased(c.bytes.data(), c.length), c.expected) << c.name;
    }
}

TEST(IsImageErased, HandlesAWordAtAnUnalignedAddress) {
    // Nine bytes leave room for two whole words starting at offset 1; bytes[8] is then the last
    // byte of the second word, which shows that the check reaches the end of the range.
    std::vector<uint8_t> bytes(9, 0xFF);
    EXPECT_EQ(IsImageErased(bytes.data() + 1, 8), 1u);
    bytes[8] = 0x7F;
    EXPECT_EQ(IsImageErased(bytes.data() + 1, 8), 0u);
}

// The fields start with recognisable filler, so a value that GetBoardInfo does not write can be
// told from one it writes as zero or as an empty string.
struct Identity {
    uint32_t chipId = 0xDEAD;
    uint32_t checksumByte = 0xDEAD;
    uint32_t subsystemId = 0xDEAD;
    char serial[17];
    Identity() { std::memset(serial, 'x', sizeof(serial)); }
};

Identity InfoOf(uint32_t deviceId, const std::vector<uint8_t>& image) {
    Identity identity;
    BoardContext board = BoardWithChip(deviceId);
    // A result of 1 is expected for every image passed through here, even when its block is
    // missing or damaged; such damage shows only in the serial.
    EXPECT_EQ(GetBoardInfo(&board, image.data(), &identity.chipId, &identity.checksumByte, &identity.subsystemId,
                           identity.serial),
              1u);
    return identity;
}

TEST(GetBoardInfo, ReportsChipChecksumByteSubsystemAndSerial) {
    ImageLayout layout;
    layout.subsystemId = 0x1234;
    std::vector<uint8_t> image = MakeImage(layout);
    Identity identity = InfoOf(DEVID_B1, image);
    EXPECT_EQ(identity.chipId, DEVID_B1);
    EXPECT_EQ(identity.checksumByte, image[64 * 512 - 1]);
    EXPECT_EQ(identity.subsystemId, 0x1234u);
    // Seventeen characters are compared so that the terminating zero after the 16-character serial
    // is checked too, which a plain string comparison would not do against the 'x' filler.
    EXPECT_EQ(std::string(identity.serial, 17), std::string("VX-2003-00417-BQ\0", 17));
}

TEST(GetBoardInfo, ChecksumByteIsTheLastByteOfTheDeclaredLength) {
    ImageLayout layout;
    layout.lengthUnits = 3;
    std::vector<uint8_t> image = MakeImage(layout);
    // Three units are 1536 bytes, so the last one is at 1535. The different value at 1536 exposes
    // an index that is one too high.
    image[3 * 512 - 1] = 0xC7;
    image[3 * 512] = 0x11;
    EXPECT_EQ(InfoOf(DEVID_A0, image).checksumByte, 0xC7u);
}

TEST(GetBoardInfo, ImageOfLengthZeroReportsChecksumByteZero) {
    ImageLayout layout;
    // With zero units the usual index, 0 * 512 - 1, would lie before the image. The checksum byte
    // is therefore expected to be 0, while the subsystem id is still reported.
    layout.lengthUnits = 0;
    std::vector<uint8_t> image = MakeImage(layout);
    Identity identity = InfoOf(DEVID_A0, image);
    EXPECT_EQ(identity.checksumByte, 0u);
    EXPECT_EQ(identity.subsystemId, 0x5A21u);
}

TEST(GetBoardInfo, BlockOfLengthZeroPassesItsChecksumAndGivesTheSerial) {
    ImageLayout layout;
    // A block of no bytes has the sum zero, which counts as a valid checksum, so the serial is
    // still delivered.
    layout.block.length = 0;
    layout.block.serial = "ZERO-LENGTH-BLK!";
    Identity identity = InfoOf(DEVID_C, MakeImage(layout));
    EXPECT_STREQ(identity.serial, "ZERO-LENGTH-BLK!");
}

TEST(GetBoardInfo, MissingOrDamagedBlockLeavesTheSerialUntouched) {
    struct Case {
        const char* name;
        bool present;
        bool checksumHolds;
    };
    const Case cases[] = {
        {"block checksum fails", true, false},
        {"no '.' 'A' mark", false, true},
    };
    for (const Case& c : cases) {
        ImageLayout layout;
        layout.subsystemId = 0x0BEE;
        layout.block.present = c.present;
        layout.block.checksumHolds = c.checksumHolds;
        Identity identity = InfoOf(DEVID_D, MakeImage(layout));
        // All 17 bytes must still be filler: not even a terminator may be written when the block
        // is rejected. The chip and subsystem ids do not depend on the block.
        EXPECT_EQ(std::string(identity.serial, 17), std::string(17, 'x')) << c.name;
        EXPECT_EQ(identity.chipId, DEVID_D) << c.name;
        EXPECT_EQ(identity.subsystemId, 0x0BEEu) << c.name;
    }
}

TEST(GetBoardInfo, FollowsTheBlockPointer) {
    ImageLayout layout;
    layout.block.serial = "MOVED-BLOCK-0001";
    std::vector<uint8_t> image = MakeImage(layout);
    // Move the block elsewhere and leave a stale mark at the old place.
    std::memcpy(image.data() + 0x4000, image.data() + INFO_BLOCK_AT, 256);
    // Makes the old copy differ from the moved one, so that a reader using the fixed old place
    // would not see the same block.
    std::memset(image.data() + INFO_BLOCK_AT + 12, 'Q', 16);
    // The block's offset is stored low byte first at 0x7FFC, so 0x00 followed by 0x40 points to
    // 0x4000.
    image[0x7FFC] = 0x00;
    image[0x7FFD] = 0x40;
    EXPECT_STREQ(InfoOf(DEVID_A1, image).serial, "MOVED-BLOCK-0001");
}

// Revision word values: (w >> 9) AND 0x6F against 98, then w AND 0x1E0 against 0x180.
constexpr uint16_t REVISION(uint32_t major, uint32_t minorBits) { return static_cast<uint16_t>(major << 9 | minorBits); }

struct RefreshCase {
    const char* name;
    uint32_t deviceId;
    uint32_t revisionId;
    bool blockPresent;
    uint16_t revisionWord;
    uint8_t flags52;
    uint8_t flags93;
    uint32_t expected;
};

// The mask 0x6F drops bit 4 of the major number: 114 is 0x72 and becomes 0x62, which is 98, while
// 112 is 0x70 and becomes 96. The minor bits matter only when the masked major is exactly 98;
// above it, as with 99 or 0x6F, a minor of 0 is enough. Without a block the answer is 0 even where
// the other inputs would ask for a refresh.
TEST(NeedsRefresh, DecisionTable) {
    const RefreshCase cases[] = {
        {"no block, family A", DEVID_A0, 0, false, REVISION(99, 0), 0, 0x10, 0},
        {"no block, family C", DEVID_C, 0x80, false, 0, 0, 0x10, 0},
        {"no block, other chip", 0x1234, 0, false, 0, 0, 0, 0},
        {"A: major below 98", DEVID_A0, 0, true, REVISION(97, 0x1E0), 0, 0, 0},
        {"A: major 98, minor 0x180", DEVID_A0, 0, true, REVISION(98, 0x180), 0, 0, 1},
        {"A: major 98, minor 0x160", DEVID_A0, 0, true, REVISION(98, 0x160), 0, 0, 0},
        {"A: major 98, minor 0x1E0", DEVID_A1, 0, true, REVISION(98, 0x1E0), 0, 0, 1},
        {"A: major 99, minor 0", DEVID_A1, 0, true, REVISION(99, 0), 0, 0, 1},
        {"A: major 99, byte 52 bit 7 set", DEVID_A1, 0, true, REVISION(99, 0), 0x80, 0, 0},
        {"A: major 99, byte 52 other bits set", DEVID_A1, 0, true, REVISION(99, 0), 0x7F, 0, 1},
        {"B: 112 masks to 96", DEVID_B0, 0, true, REVISION(112, 0x1E0), 0, 0, 0},
        {"B: 114 masks to 98, minor 0x160", DEVID_B0, 0, true, REVISION(114, 0x160), 0, 0, 0},
        {"B: 114 masks to 98, minor 0x180", DEVID_B1, 0, true, REVISION(114, 0x180), 0, 0, 1},
        {"B: 0x7F masks to 0x6F", DEVID_B1, 0, true, REVISION(0x7F, 0), 0, 0, 1},
        {"B: byte 93 does not count", DEVID_B1, 0, true, REVISION(0x20, 0), 0, 0x10, 0},
        {"C rev 0: byte 93 bit 4 set", DEVID_C, 0, true, 0, 0, 0x10, 1},
        {"C rev 0x80: byte 93 bit 4 clear", DEVID_C, 0x80, true, 0, 0, 0xEF, 0},
        {"C rev 0x7F: byte 93 bit 4 set", DEVID_C, 0x7F, true, 0, 0, 0x10, 1},
        {"C: byte 52 and revision do not count", DEVID_C, 0x80, true, REVISION(99, 0), 0x80, 0x10, 1},
        {"D: byte 93 bit 4 set", DEVID_D, 0, true, 0, 0, 0x10, 1},
        {"D: byte 93 bit 4 clear", DEVID_D, 0, true, REVISION(99, 0x1E0), 0, 0x00, 0},
        {"other chip with a block", 0x1234, 0, true, 0, 0x80, 0, 1},
    };
    // Image and board are built anew for each row, so a flag set for one case cannot leak into the
    // next.
    for (const RefreshCase& c : cases) {
        ImageLayout layout;
        layout.block.present = c.blockPresent;
        layout.block.revisionWord = c.revisionWord;
        layout.block.flags52 = c.flags52;
        layout.block.flags93 = c.flags93;
        std::vector<uint8_t> image = MakeImage(layout);
        BoardContext board = BoardWithChip(c.deviceId, c.revisionId);
        EXPECT_EQ(NeedsRefresh(&board, image.data()), c.expected) << c.name;
    }
}

// Unlike the serial in GetBoardInfo, the refresh decision does not depend on the block's checksum:
// bit 4 of byte 93 still counts here.
TEST(NeedsRefresh, ReadsABlockWhoseChecksumFails) {
    ImageLayout layout;
    layout.block.checksumHolds = false;
    layout.block.flags93 = 0x10;
    std::vector<uint8_t> image = MakeImage(layout);
    BoardContext board = BoardWithChip(DEVID_D);
    EXPECT_EQ(NeedsRefresh(&board, image.data()), 1u);
}

}  // namespace

// Which flash may be of the board a backup was taken from: lost bits and cut
// writes only set bits, so a block too damaged to show its serial number must
// still have every set bit of the backup's block; another board of the model
// whose block lost the one bit its serial number lacks is still told apart
// by the byte that closes its block's sum.
TEST(MayBeBoardOf, TellsABoardFromAnotherOfTheModelByItsBlock) {
    ImageLayout own;
    own.block.serial = "VIRSIM0000000001";
    ImageLayout other = own;
    other.block.serial = "VIRSIM0000000002";
    const std::vector<uint8_t> backup = MakeImage(own);
    const uint32_t lastSerialChar = INFO_BLOCK_AT + 12 + 15;
    struct Case {
        const char* name;
        const ImageLayout* flashOf;
        void (*change)(std::vector<uint8_t>& flash);
        uint32_t expected;
    };
    const Case cases[] = {
        {"the board's own block, whole", &own, [](std::vector<uint8_t>&) {}, 1},
        {"its own block with a lost bit", &own, [](std::vector<uint8_t>& f) { f[INFO_BLOCK_AT + 40] |= 0x80; }, 1},
        {"its own block erased by a cut write", &own,
         [](std::vector<uint8_t>& f) { std::memset(&f[INFO_BLOCK_AT], 0xFF, 100); }, 1},
        {"another board's block, whole", &other, [](std::vector<uint8_t>&) {}, 0},
        {"another board's block with a lost bit elsewhere", &other,
         [](std::vector<uint8_t>& f) { f[INFO_BLOCK_AT + 40] |= 0x80; }, 0},
        {"another board's block that lost the bit its serial number lacks", &other,
         [](std::vector<uint8_t>& f) { f[INFO_BLOCK_AT + 12 + 15] |= 0x01; }, 0},
    };
    BoardContext board = BoardWithChip(DEVID_A1);
    for (const Case& c : cases) {
        std::vector<uint8_t> flash = MakeImage(*c.flashOf);
        c.change(flash);
        EXPECT_EQ(MayBeBoardOf(&board, flash.data(), backup.data()), c.expected) << c.name;
    }
    // The last serial character of the other board, with that bit lost, holds
    // every set bit of the backup's: only the rest of the block tells them apart.
    std::vector<uint8_t> other2 = MakeImage(other);
    other2[lastSerialChar] |= 0x01;
    EXPECT_EQ(backup[lastSerialChar] & ~other2[lastSerialChar], 0);
}
