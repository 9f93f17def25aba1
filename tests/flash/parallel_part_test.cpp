// The simulated parallel parts, through the driver's block functions and the
// ROM window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/flash_part.h"
#include "tests/flash/part_harness.h"
#include "tests/support/test_platform.h"

namespace flash_test {
namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

using sim::PartKind;

// Tests the simulated parallel parts directly, without the driver, for two sizes with different
// page sizes. Each test starts with a faultless part from SetUp and may replace it through Make
// with one that has faults or a contents file. Writes go in through WriteBlock and are checked
// through ReadByte, Block, the raw contents or the file, while power cuts are reported to the
// shared host. The closing table tests cover the names, sizes and creation errors of the part
// kinds, serial ones included.
struct ParallelKind {
    PartKind kind;
    uint32_t size;
    uint32_t pageSize;
};

// Tells the two kinds apart by size alone. A third size would get the name parallel_64k as well,
// and test names must be unique.
std::string KindName(const testing::TestParamInfo<ParallelKind>& info) {
    return info.param.size == 32768 ? "parallel_32k" : "parallel_64k";
}

// Counts up from the start value and wraps as a byte: with start 0xF0 index 15 gives 0xFF and
// index 16 gives 0x00.
std::vector<uint8_t> Pattern(uint32_t length, uint8_t start = 0) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

class ParallelPartTest : public testing::TestWithParam<ParallelKind> {
protected:
    void SetUp() override { Make({}); }

    // Replaces the current part but keeps the host, so what the host has recorded carries over. A
    // failed ASSERT returns from here only, not from the calling test.
    void Make(const sim::PartFaults& faults, const std::string& path = "") {
        std::string error;
        part = sim::MakeFlashPart(GetParam().kind, faults, host, path, &error);
        ASSERT_NE(part, nullptr) << error;
    }

    std::vector<uint8_t> Block(uint32_t offset, uint32_t length) {
        // The filler differs from the erased value 0xFF, so bytes that a read did not fill stand
        // out.
        std::vector<uint8_t> bytes(length, 0x5A);
        EXPECT_TRUE(part->ReadBlock(offset, length, bytes.data()));
        return bytes;
    }

    // Declared before the part, so it is destroyed after it; the part was created with this host.
    TestHost host;
    std::unique_ptr<sim::FlashPart> part;
};

TEST_P(ParallelPartTest, PageWriteReplacesWithoutErase) {
    EXPECT_EQ(part->Size(), GetParam().size);
    uint32_t page = GetParam().pageSize;
    ASSERT_TRUE(part->WriteBlock(page, page, Pattern(page, 0xF0).data()));
    ASSERT_TRUE(part->WriteBlock(page, 1, std::vector<uint8_t>{0x0F}.data()));
    // The byte was 0xF0, and ANDing in 0x0F would have left 0x00. The neighbour keeps 0xF1, so a
    // short write changes just the bytes it sends.
    EXPECT_EQ(part->ReadByte(page), 0x0F) << "replaced, not ANDed";
    EXPECT_EQ(part->ReadByte(page + 1), 0xF1);
    EXPECT_EQ(part->ReadByte(0), 0xFF);
    EXPECT_EQ(part->ReadByte(2 * page), 0xFF);
}

TEST_P(ParallelPartTest, BlockWriteWrapsWithinThePageOfItsFirstByte) {
    uint32_t page = GetParam().pageSize;
    ASSERT_TRUE(part->WriteBlock(0, 128, Pattern(128).data()));
    // 128 bytes into a 64-byte page: the second half lands over the first.
    EXPECT_EQ(part->ReadByte(0), page == 64 ? 0x40 : 0x00);
    // Holds for both kinds: source byte 127 lands at 63 in a 64-byte page, after wrapping, and at
    // 127 in a 128-byte page.
    EXPECT_EQ(part->ReadByte(page - 1), 127);
    EXPECT_EQ(part->ReadByte(128), 0xFF);

    // Starts at the last byte of page 3. The first byte stays there, the next two wrap to the
    // start of the same page, and page 4 remains erased.
    ASSERT_TRUE(part->WriteBlock(3 * page + page - 1, 3, Pattern(3, 0xA0).data()));
    EXPECT_EQ(part->ReadByte(3 * page + page - 1), 0xA0);
    EXPECT_EQ(part->ReadByte(3 * page), 0xA1);
    EXPECT_EQ(part->ReadByte(3 * page + 1), 0xA2);
    EXPECT_EQ(part->ReadByte(4 * page), 0xFF);
}

TEST_P(ParallelPartTest, ShowsAgainAboveItsSize) {
    uint32_t size = GetParam().size;
    ASSERT_TRUE(part->WriteBlock(0, 4, Pattern(4, 0x10).data()));
    // Addresses repeat with the part's size: size + 2 reads byte 2, and a write at size + 8 lands
    // at byte 8.
    EXPECT_EQ(Block(size, 4), Pattern(4, 0x10));
    EXPECT_EQ(part->ReadByte(size + 2), 0x12);
    ASSERT_TRUE(part->WriteBlock(size + 8, 1, Pattern(1, 0x99).data()));
    EXPECT_EQ(part->ReadByte(8), 0x99);
    // A single read may cross the end: two erased bytes at the top, then bytes 0 and 1 again.
    EXPECT_EQ(Block(size - 2, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0x10, 0x11}));
}

TEST_P(ParallelPartTest, FirstBlockReadsAndWritesFailAsAsked) {
    sim::PartFaults faults;
    // Reads and writes have separate counts, so the two failed reads do not use up any of the
    // three failed writes.
    faults.failBlockReads = 2;
    faults.failBlockWrites = 3;
    Make(faults);
    std::vector<uint8_t> bytes(4, 0x5A);
    EXPECT_FALSE(part->ReadBlock(0, 4, bytes.data()));
    EXPECT_FALSE(part->ReadBlock(0, 4, bytes.data()));
    EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0x5A)) << "a failed read leaves the destination alone";
    EXPECT_TRUE(part->ReadBlock(0, 4, bytes.data()));
    // The byte sent is 0x00, which cannot be mistaken for the erased 0xFF checked next.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(part->WriteBlock(0, 1, Pattern(1).data()));
    EXPECT_EQ(part->ReadByte(0), 0xFF);
    EXPECT_TRUE(part->WriteBlock(0, 1, Pattern(1).data()));
    EXPECT_EQ(part->ReadByte(0), 0x00);
}

TEST_P(ParallelPartTest, DroppedWritesAnswerDoneAndChangeNothing) {
    sim::PartFaults faults;
    // Programs 1 and 2 are dropped. The failed write before them does not count, so the third
    // accepted write is the first to be stored.
    faults.dropProgramNumber = 1;
    faults.dropProgramCount = 2;
    faults.failBlockWrites = 1;
    Make(faults);
    EXPECT_FALSE(part->WriteBlock(0, 1, Pattern(1, 0x01).data())) << "a failed write is no program";
    EXPECT_TRUE(part->WriteBlock(0, 1, Pattern(1, 0x01).data()));
    EXPECT_TRUE(part->WriteBlock(1, 1, Pattern(1, 0x02).data()));
    EXPECT_TRUE(part->WriteBlock(2, 1, Pattern(1, 0x03).data()));
    EXPECT_EQ(Block(0, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0x03}));
}

TEST_P(ParallelPartTest, HasNoSerialLines) {
    std::vector<uint8_t> before(part->Contents(), part->Contents() + part->Size());
    for (int i = 0; i < 64; ++i) {
        // The three divisors take the lines through all eight combinations of levels within 12
        // steps. The data line must stay high throughout.
        part->DriveLines(i % 2 == 0, i % 4 < 2, i % 3 == 0);
        EXPECT_TRUE(part->DataIn());
    }
    EXPECT_EQ(std::vector<uint8_t>(part->Contents(), part->Contents() + part->Size()), before);
}

TEST_P(ParallelPartTest, MemoryLivesInTheContentsFile) {
    testsupport::TestPlatform folder;
    std::string path = folder.StatePath("rom.bin");
    std::vector<uint8_t> initial = Pattern(GetParam().size, 7);
    WriteFileText(path, std::string(initial.begin(), initial.end()));
    Make({}, path);
    EXPECT_EQ(Block(0, 256), std::vector<uint8_t>(initial.begin(), initial.begin() + 256));
    // The file is read while the part still exists, so the write must reach it at once and not
    // only when the part is destroyed.
    ASSERT_TRUE(part->WriteBlock(GetParam().pageSize, 2, Pattern(2, 0xC0).data()));
    std::string file = ReadFileText(path);
    ASSERT_EQ(file.size(), GetParam().size);
    EXPECT_EQ(uint8_t(file[GetParam().pageSize]), 0xC0);
    // Two bytes were sent, so the third byte of the page still has its initial value in the file.
    EXPECT_EQ(uint8_t(file[GetParam().pageSize + 2]), initial[GetParam().pageSize + 2]);
}

// A page write is one operation: cut without tear it is done whole; torn, a
// prefix of its bytes is written, one byte only partly, the rest as it was.
TEST_P(ParallelPartTest, APowerCutFallsAtAPageWriteWholeOrTorn) {
    uint32_t page = GetParam().pageSize;
    for (bool tear : {false, true}) {
        sim::PartFaults faults;
        // The second write is the one that is cut. The third still returns true but changes
        // nothing, which is why the change count stays at 2.
        faults.powerCutAfter = 2;
        faults.powerCutTear = tear;
        faults.powerCutSeed = 11;
        Make(faults);
        ASSERT_TRUE(part->WriteBlock(0, page, Pattern(page, 0x80).data()));
        ASSERT_TRUE(part->WriteBlock(0, page, Pattern(page, 0x10).data()));
        ASSERT_TRUE(part->WriteBlock(page, page, Pattern(page, 0x20).data()));
        EXPECT_EQ(part->FlashChanges(), 2u);
        ASSERT_EQ(host.powerLosses.size(), 1u);
        EXPECT_EQ(Block(page, page), std::vector<uint8_t>(page, 0xFF)) << "nothing after the cut";
        std::vector<uint8_t> first = Block(0, page);
        if (!tear) {
            EXPECT_EQ(host.powerLosses[0], "power cut at flash-changing operation #2");
            EXPECT_EQ(first, Pattern(page, 0x10));
        } else {
            uint32_t whole = 0;
            // The number of whole bytes is taken from the message, because the tear point is
            // chosen inside the part.
            ASSERT_EQ(std::sscanf(host.powerLosses[0].c_str(), "power cut at flash-changing operation #2, torn after %u of its",
                                  &whole),
                      1);
            ASSERT_LT(whole, page);
            std::vector<uint8_t> expected = Pattern(page, 0x80);
            std::vector<uint8_t> written = Pattern(page, 0x10);
            std::copy(written.begin(), written.begin() + whole, expected.begin());
            // Programming only clears bits, so a partly written byte may have ones too many but
            // must have each one that the data has.
            EXPECT_EQ(first[whole] & written[whole], written[whole]) << "erased, then only some bits programmed";
            // The torn byte is taken from the part itself, as its exact value is not fixed; the
            // comparison then covers the new prefix and the old remainder.
            expected[whole] = first[whole];
            EXPECT_EQ(first, expected);
        }
        // The host outlives the part made in each round, so without this the second round would
        // find two losses.
        host.powerLosses.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParallelPartTest,
                         testing::Values(ParallelKind{PartKind::Parallel32K, 32768, 64},
                                         ParallelKind{PartKind::Parallel64K, 65536, 128}),
                         KindName);

TEST(PartTableTest, NamesSizesAndOptionBytes) {
    struct Row {
        PartKind kind;
        const char* name;
        uint32_t size;
        uint8_t optionByte;
    } rows[] = {
        {PartKind::SerialA, "serial-a", 131072, 0x48},    {PartKind::SerialB, "serial-b", 131072, 0x48},
        {PartKind::Eeprom32K, "eeprom-32k", 32768, 0x40}, {PartKind::Eeprom64K, "eeprom-64k", 65536, 0x40},
        {PartKind::Parallel32K, "parallel-32k", 32768, 0x40}, {PartKind::Parallel64K, "parallel-64k", 65536, 0x40},
        {PartKind::None, "none", 0, 0x00},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(sim::PartKindName(row.kind), row.name);
        EXPECT_EQ(sim::PartSize(row.kind), row.size) << row.name;
        EXPECT_EQ(sim::DefaultOptionByte(row.kind), row.optionByte) << row.name;
        // Starts from a kind other than the expected one, so a parser that returns true without
        // storing a result is caught.
        PartKind parsed = row.kind == PartKind::None ? PartKind::SerialA : PartKind::None;
        EXPECT_TRUE(sim::ParsePartKind(row.name, &parsed));
        EXPECT_EQ(parsed, row.kind);
    }
    // The match is exact: upper case, a trailing blank or a partial name is refused, and the
    // output keeps its former value.
    for (const char* bad : {"", "serial", "Serial-A", "serial-a ", "eeprom-128k"}) {
        PartKind parsed = PartKind::SerialB;
        EXPECT_FALSE(sim::ParsePartKind(bad, &parsed)) << bad;
        EXPECT_EQ(parsed, PartKind::SerialB);
    }
}

TEST(PartTableTest, NoneMakesNoPart) {
    TestHost host;
    std::string error;
    // A null part with an empty error is the normal answer here, so callers must look at the error
    // text to tell it from a failure.
    EXPECT_EQ(sim::MakeFlashPart(PartKind::None, {}, host, "", &error), nullptr);
    EXPECT_TRUE(error.empty());
}

TEST(PartTableTest, UnusableContentsPathIsAClearError) {
    testsupport::TestPlatform folder;
    TestHost host;
    std::string error;
    // The folder does not exist, so the file cannot be created; the message must name the path.
    std::string path = folder.StatePath("missing-folder/flash.bin");
    EXPECT_EQ(sim::MakeFlashPart(PartKind::SerialA, {}, host, path, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
}  // namespace flash_test
