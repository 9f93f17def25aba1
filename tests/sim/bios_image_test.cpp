// The built-in video BIOS, judged by the agent's own image checks.
#include <cstring>

#include <gtest/gtest.h>

#include "device/board_context.h"
#include "image/checks.h"
#include "sim/bios_image.h"
#include "tests/support/case_name.h"

namespace sim_test {
namespace {

struct BiosCase {
    uint32_t deviceId;
    uint32_t size;
    // Counts blocks of 512 bytes and stops at 255. A 65536-byte part gives 128; 131072 bytes would
    // need 256, so the image covers 130560 bytes and the rest stays erased.
    uint8_t units;      // the length byte
    bool serialFlash;   // keeps 0x7FF8-0x7FFB again at the end of the part
};

class SyntheticBios : public testing::TestWithParam<BiosCase> {};

TEST_P(SyntheticBios, IsAValidImageThatAsksForARefresh) {
    const BiosCase& c = GetParam();
    std::vector<uint8_t> image = sim::MakeSyntheticBios(c.deviceId, c.size, "VIRSIMTEST000042");
    ASSERT_EQ(image.size(), c.size);
    EXPECT_EQ(image[0], 0x55);
    EXPECT_EQ(image[1], 0xAA);
    EXPECT_EQ(image[2], c.units);
    uint32_t length = c.units * 512u;
    EXPECT_EQ(ImageChecksumOk(image.data(), 0, length), 1u);
    EXPECT_EQ(IsImageErased(image.data(), c.size), 0u);

    BoardContext board = {};
    board.deviceId = c.deviceId;
    // NeedsRefresh gets the board as well as the image, so the revision is set to match the kind
    // of board the row describes.
    board.revisionId = c.deviceId == DEVID_C ? 0x80 : 0;
    EXPECT_EQ(NeedsRefresh(&board, image.data()), 1u);
    uint32_t chipId = 0, checksumByte = 0, subsystemId = 0;
    char serial[17] = {};
    // The serial has sixteen characters; the seventeenth byte of the buffer is for the terminator.
    GetBoardInfo(&board, image.data(), &chipId, &checksumByte, &subsystemId, serial);
    EXPECT_STREQ(serial, "VIRSIMTEST000042") << "the block is present and its bytes sum to zero";
    EXPECT_EQ(checksumByte, image[length - 1]);
    EXPECT_EQ(subsystemId, 0x5A01u);

    // The PCI data structure names the chip.
    uint32_t pcir = image[0x18] | image[0x19] << 8;
    // Stops the test before the reads below, which go up to pcir + 7, could leave the image.
    ASSERT_LT(pcir + 8, c.size);
    EXPECT_EQ(std::memcmp(&image[pcir], "PCIR", 4), 0);
    EXPECT_EQ(image[pcir + 6] | image[pcir + 7] << 8, static_cast<int>(c.deviceId));

    // These are the first four of the last eight bytes. On a 32768-byte part they are the very
    // bytes at 0x7FF8, so the two ranges coincide.
    std::vector<uint8_t> tail(image.end() - 8, image.end() - 4);
    std::vector<uint8_t> kept(image.begin() + 0x7FF8, image.begin() + 0x7FFC);
    if (c.serialFlash) {
        EXPECT_EQ(tail, kept);
    } else if (length < c.size) {
        // Checked just when the image ends before the part does; otherwise these bytes belong to
        // the image and need not be erased.
        EXPECT_EQ(tail, std::vector<uint8_t>(4, 0xFF));
    }
    // The last eight bytes are left out because a serial part keeps data there. When the image
    // fills the part the loop does not run.
    for (uint32_t i = length; i < c.size - 8; ++i) ASSERT_EQ(image[i], 0xFF) << "past the image, erased: " << i;
}

INSTANTIATE_TEST_SUITE_P(Boards, SyntheticBios,
                         testing::Values(BiosCase{DEVID_A0, 65536, 128, false}, BiosCase{DEVID_A1, 32768, 64, false},
                                         BiosCase{DEVID_B0, 131072, 255, false}, BiosCase{DEVID_B1, 65536, 128, false},
                                         BiosCase{DEVID_C, 131072, 255, true}, BiosCase{DEVID_C, 32768, 64, true},
                                         BiosCase{DEVID_D, 131072, 255, true}, BiosCase{DEVID_D, 65536, 128, true},
                                         BiosCase{0x0E50, 65536, 128, false}),
    ([](const testing::TestParamInfo<BiosCase>& info) {
        // The size is part of the name because DEVID_C and DEVID_D each appear with two sizes.
        return testsupport::CaseName({testsupport::ChipOrHex(info.param.deviceId), std::to_string(info.param.size / 1024) + "k"});
    }));

TEST(SyntheticBiosSerial, IsCutOrPaddedToSixteenCharacters) {
    BoardContext board = {};
    board.deviceId = DEVID_D;
    // "SHORT" gains eleven blanks, twenty characters lose their last four, and an empty serial
    // becomes sixteen blanks.
    for (const auto& [given, kept] : {std::pair<std::string, std::string>{"SHORT", "SHORT           "},
                                      {"0123456789ABCDEFGHIJ", "0123456789ABCDEF"},
                                      {"", "                "}}) {
        std::vector<uint8_t> image = sim::MakeSyntheticBios(DEVID_D, 131072, given);
        char serial[17] = {};
        uint32_t ignored = 0;
        GetBoardInfo(&board, image.data(), &ignored, &ignored, &ignored, serial);
        EXPECT_EQ(std::string(serial), kept) << given;
    }
}

TEST(SyntheticBiosSize, TooSmallOrTooLargeGivesNothing) {
    // The smallest accepted size is 32768, used in the table above, so 32767 is just below it; one
    // byte over 16 MiB is refused as well.
    EXPECT_TRUE(sim::MakeSyntheticBios(DEVID_D, 0, "S").empty());
    EXPECT_TRUE(sim::MakeSyntheticBios(DEVID_D, 32767, "S").empty());
    EXPECT_TRUE(sim::MakeSyntheticBios(DEVID_D, 16 * 1024 * 1024 + 1, "S").empty());
    EXPECT_EQ(sim::MakeSyntheticBios(DEVID_D, 262144, "S")[2], 255);
}

TEST(SyntheticBiosFamilies, AskForTheRefreshTheWayEachFamilyIsAsked) {
    const uint32_t block = sim::SYNTHETIC_BLOCK_OFFSET;
    std::vector<uint8_t> ab = sim::MakeSyntheticBios(DEVID_B0, 65536, "S");
    uint32_t w = ab[block + 6] | ab[block + 7] << 8;
    // The mask leaves out bit 4, so a result above 98 needs bits 6 and 5 both set and a value of
    // at least 3 in the low four bits.
    EXPECT_GT((w >> 9) & 0x6F, 98u);
    EXPECT_EQ(ab[block + 52] & 0x80, 0);
    std::vector<uint8_t> cd = sim::MakeSyntheticBios(DEVID_D, 65536, "S");
    EXPECT_EQ(cd[block + 93] & 0x10, 0x10);
    // The word at 0x7FFC holds the offset of the block, low byte first.
    EXPECT_EQ(cd[0x7FFC] | cd[0x7FFD] << 8, static_cast<int>(block));
}

}  // namespace
}  // namespace sim_test
