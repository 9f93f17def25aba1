// Every part kind on the simulated board, through the operations the agent
// uses: detection, a whole-image write read back, a page and a sector
// rewritten, and the part's memory across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "flash/detect.h"
#include "flash/dispatch.h"
#include "tests/flash/board_harness.h"
#include "tests/flash/recording_board.h"

namespace flash_test {
namespace {

using sim::PartKind;

// One part on one kind of chip and system; serialFlash picks the detection call and decides
// whether new data go in by sector or by page.
struct RoundTripCase {
    const char* name;
    const char* chip;
    const char* revision;
    PartKind part;
    OsKind osKind;
    bool serialFlash;  // identified by its answer; otherwise sized by the write probe
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {
protected:
    // Detection has to run before the test bodies, which take the page size and count from the
    // geometry it fills in. A failed assertion here keeps the body from running, so no test writes
    // to a part of unknown size.
    void SetUp() override {
        size = sim::PartSize(GetParam().part);
        BoardSetup setup{GetParam().chip, GetParam().part, GetParam().revision, {}, RandomBytes(size, 91),
                         GetParam().osKind};
        simulated = std::make_unique<SimulatedBoard>(host, setup);
        context = &simulated->context;
        std::vector<uint8_t> reference = simulated->StartupImage();
        uint32_t detected = GetParam().serialFlash ? DetectSerialFlash(context)
                                                   : DetectParallelFlash(context, reference.data());
        ASSERT_EQ(detected, 1u);
        ASSERT_EQ(context->geometry.totalSize, size);
        // Both images have the largest size whatever the part holds; Expected cuts them to the
        // part's size for comparison.
        image = RandomBytes(MAX_FLASH_SIZE, 92);
        other = RandomBytes(MAX_FLASH_SIZE, 93);
    }

    std::vector<uint8_t> Expected(const std::vector<uint8_t>& bytes) const {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + size);
    }

    // Declared before the board built on it, so the board is destroyed first.
    testsupport::TestPlatform host;
    std::unique_ptr<SimulatedBoard> simulated;
    BoardContext* context = nullptr;
    uint32_t size = 0;
    std::vector<uint8_t> image;
    std::vector<uint8_t> other;
};

TEST_P(RoundTripTest, WholeImageReadsBackAndOutlivesARestart) {
    ASSERT_EQ(WriteFlashImage(context, image.data()), 1u);
    EXPECT_EQ(simulated->Contents(), Expected(image));
    std::vector<uint8_t> read(MAX_FLASH_SIZE, 0);
    ReadFlash(context, read.data(), 0, size);
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + size, image.begin()));

    // The first board goes before the second is built on the same host. The second gets no image,
    // so its startup contents have to come from what the first left behind.
    simulated.reset();
    SimulatedBoard restarted(host, {GetParam().chip, GetParam().part, GetParam().revision, {}, {}, GetParam().osKind});
    read = restarted.StartupImage();
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + size, image.begin()));
}

TEST_P(RoundTripTest, RewritesKeepThePartEqualAndNewDataGoInByTheUnitThePartAllows) {
    ASSERT_EQ(WriteFlashImage(context, image.data()), 1u);
    uint32_t pages = context->geometry.pageCount;
    // Rewriting the same data at the first, an inner and the last page, then in four sectors, must
    // leave the contents equal. Sector writes return 0 on a part that is not serial.
    for (uint32_t index : {0u, 7u, pages - 1}) EXPECT_EQ(WriteFlashPage(context, image.data(), index, 1), 1u) << index;
    for (uint32_t index = 0; index < 4; ++index)
        EXPECT_EQ(WriteFlashSector(context, image.data(), index), GetParam().serialFlash ? 1u : 0u) << index;
    std::vector<uint8_t> expected = Expected(image);
    EXPECT_EQ(simulated->Contents(), expected);

    if (GetParam().serialFlash) {
        // Programming only clears bits: new data need the sector erased.
        ASSERT_EQ(WriteFlashSector(context, other.data(), 2), 1u);
        // Sector 2 covers 32768 bytes, from 2 × 32768 = 65536 up to 98304.
        std::copy(other.begin() + 65536, other.begin() + 98304, expected.begin() + 65536);
    } else {
        uint32_t pageSize = context->geometry.pageSize;
        // Index 5 with a count of 2 replaces pages 5 and 6; with pages of 128 bytes that would be
        // 640 up to 896.
        ASSERT_EQ(WriteFlashPage(context, other.data(), 5, 2), 1u);
        std::copy(other.begin() + 5 * pageSize, other.begin() + 7 * pageSize, expected.begin() + 5 * pageSize);
    }
    EXPECT_EQ(simulated->Contents(), expected);
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Parts, RoundTripTest,
    testing::Values(RoundTripCase{"SerialA", "D", "", PartKind::SerialA, OS_NT, true},
                    RoundTripCase{"SerialB", "C", "", PartKind::SerialB, OS_NT, true},
                    RoundTripCase{"SerialAOnWin9x", "C", "1", PartKind::SerialA, OS_WIN9X, true},
                    RoundTripCase{"Eeprom32K", "D", "", PartKind::Eeprom32K, OS_NT, false},
                    RoundTripCase{"Eeprom64K", "C", "", PartKind::Eeprom64K, OS_NT, false},
                    RoundTripCase{"Parallel32K", "A0", "", PartKind::Parallel32K, OS_NT, false},
                    RoundTripCase{"Parallel64K", "B0", "", PartKind::Parallel64K, OS_NT, false},
                    RoundTripCase{"Parallel64KOnWin9x", "A1", "", PartKind::Parallel64K, OS_WIN9X, false},
                    RoundTripCase{"Parallel32KOnFamilyC", "C", "0", PartKind::Parallel32K, OS_NT, false}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

}  // namespace
}  // namespace flash_test
