// The flash operations the agent uses: the link by chip, the units of
// writing from the geometry, and bad geometry refused before any access.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "flash/dispatch.h"
#include "flash/parallel.h"
#include "flash/serial.h"
#include "tests/flash/recording_board.h"
#include "tests/support/case_name.h"

namespace flash_test {
namespace {

// Drives the flash entry points against a recording board and judges them by the traffic they
// leave: block events for the parallel link, framed opcodes for the serial one. The parameterised
// cases settle which chip and revision takes which link. The fixture cases then set the geometry
// by hand, run page, sector or image writes, and compare the flash with an image at the same
// offsets. The last group passes ranges and geometry that must be turned down, on a fresh board
// for each chip, and expects an empty event log.
enum class Link { Parallel, Serial, None };

// The device id alone does not settle the link, so each case carries the revision as well.
struct LinkCase {
    uint32_t deviceId;
    uint32_t revisionId;
    Link link;
};

class LinkTableTest : public testing::TestWithParam<LinkCase> {
protected:
    RecordingBoard recording;
    BoardContext* board = &recording.board;
};

TEST_P(LinkTableTest, ReadAndWriteTakeTheChipsLink) {
    board->deviceId = GetParam().deviceId;
    board->revisionId = GetParam().revisionId;
    board->geometry.pageSize = 256;
    // This is the top byte of the option register: 0x48 here makes 0x48000000, which has bit 30
    // set, so EepromPresent would answer 1.
    recording.config[0x43] = 0x48;
    // No part is attached, so a zero byte answers each frame. The parallel and serial cases check
    // the route and the result, not the bytes read.
    recording.answer = [](const Frame&) { return std::optional<uint8_t>(0x00); };
    std::vector<uint8_t> destination(256, 0x5A);
    uint32_t read = ReadFlash(board, destination.data(), 0, 256);
    // The route is taken from the traffic: a read-data frame means serial, a block read means
    // parallel. UsesSerialLink is checked beside it, so the predicate and the real access cannot
    // drift apart unnoticed.
    bool serial = !recording.FramesOf(SPI_READ_DATA).empty();
    bool parallel = recording.Count(Access::BlockRead) > 0;
    EXPECT_EQ(UsesSerialLink(board), GetParam().link == Link::Serial);
    switch (GetParam().link) {
    case Link::Parallel:
        EXPECT_TRUE(parallel && !serial);
        EXPECT_EQ(read, 1u);
        break;
    case Link::Serial:
        EXPECT_TRUE(serial && !parallel);
        EXPECT_EQ(read, 1u);
        break;
    // Without a link both operations give 0 and touch nothing: the buffer keeps its 0x5A filler,
    // and the log is still empty after the write.
    case Link::None:
        EXPECT_TRUE(recording.Events().empty());
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(destination, std::vector<uint8_t>(256, 0x5A));
        EXPECT_EQ(WriteFlash(board, destination.data(), 0, 256), 0u);
        EXPECT_TRUE(recording.Events().empty());
        break;
    }
}

// DEVID_C changes link with its revision: 0 is parallel, 1 and 0x80 are serial. DEVID_D is serial
// at both 0 and 0xFF, and the unknown ids 0x1234 and 0 get no link.
INSTANTIATE_TEST_SUITE_P(Chips, LinkTableTest,
                         testing::Values(LinkCase{DEVID_A0, 0, Link::Parallel}, LinkCase{DEVID_A1, 0x80, Link::Parallel},
                                         LinkCase{DEVID_B0, 1, Link::Parallel}, LinkCase{DEVID_B1, 0, Link::Parallel},
                                         LinkCase{DEVID_C, 0, Link::Parallel}, LinkCase{DEVID_C, 1, Link::Serial},
                                         LinkCase{DEVID_C, 0x80, Link::Serial}, LinkCase{DEVID_D, 0, Link::Serial},
                                         LinkCase{DEVID_D, 0xFF, Link::Serial}, LinkCase{0x1234, 1, Link::None},
                                         LinkCase{0, 0, Link::None}),
    ([](const testing::TestParamInfo<LinkCase>& info) {
        return testsupport::CaseName({testsupport::ChipOrHex(info.param.deviceId), "revision", testsupport::HexName(info.param.revisionId)});
    }));

TEST(EepromPresentTest, IsBit30OfTheOptionRegister) {
    // 0xBFFFFFFF sets all bits except bit 30 and must give 0. 0x40000000 sets that bit alone and
    // must give exactly 1, not the masked value.
    struct Case {
        uint32_t optionRegister;
        uint32_t present;
    } cases[] = {{0x40000000, 1}, {0xBFFFFFFF, 0}, {0xFFFFFFFF, 1}, {0x00000000, 0}, {0x48000000, 1}};
    for (const Case& c : cases) {
        RecordingBoard recording;
        // Splits the register into configuration bytes from 0x40 up, lowest byte first: 0x48000000
        // puts 0x48 at 0x43 and zeros at 0x40 to 0x42.
        for (int i = 0; i < 4; ++i) recording.config[0x40 + i] = static_cast<uint8_t>(c.optionRegister >> (8 * i));
        EXPECT_EQ(EepromPresent(&recording.board), c.present) << std::hex << c.optionRegister;
    }
}

class DispatchTest : public testing::Test {
protected:
    // The image is as long as the largest flash, so an offset in the part is also the offset in
    // the image.
    void SetUp() override { image = RandomBytes(MAX_FLASH_SIZE, 21); }

    // Compares both sides at the same offset, so data written to the wrong address fails too. A
    // part must be attached before this is called.
    bool PartHolds(uint32_t offset, uint32_t length) const {
        const uint8_t* contents = recording.Part()->Contents();
        return std::equal(contents + offset, contents + offset + length, image.begin() + offset);
    }

    bool PartErased(uint32_t offset, uint32_t length) const {
        const uint8_t* contents = recording.Part()->Contents();
        return std::all_of(contents + offset, contents + offset + length, [](uint8_t b) { return b == 0xFF; });
    }

    // Programs the part with zeros over the range, so that only an erase
    // lets other data in.
    void Zero(uint32_t offset, uint32_t length) {
        // Attach the part and set the geometry before calling this, because the zeros go through
        // SerialWrite. A failed ASSERT leaves only this helper; the calling test goes on.
        std::vector<uint8_t> zeros(MAX_FLASH_SIZE, 0x00);
        ASSERT_EQ(SerialWrite(board, zeros.data(), offset, length), 1u);
        // Drops the frames of this preparation, so that later counts belong to the operation under
        // test.
        recording.Clear();
    }

    RecordingBoard recording;
    BoardContext* board = &recording.board;
    std::vector<uint8_t> image;
};

TEST_F(DispatchTest, PageWriteCoversItsPageOnly) {
    board->deviceId = DEVID_A0;
    board->geometry.pageSize = 64;
    // A copy of the whole flash, needed to show that the bytes on both sides of the page stay as
    // they were.
    std::vector<uint8_t> before = recording.flash;
    EXPECT_EQ(WriteFlashPage(board, image.data(), 5, 1), 1u);
    std::vector<Event> writes = recording.EventsOf(Access::BlockWrite);
    ASSERT_EQ(writes.size(), 1u);
    // Page 5 of 64 bytes starts at 5 * 64 = 320 and ends before 384.
    EXPECT_EQ(writes[0].first, 320u);
    EXPECT_EQ(writes[0].second, 64u);
    EXPECT_TRUE(std::equal(image.begin() + 320, image.begin() + 384, recording.flash.begin() + 320));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 320, recording.flash.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 384, before.end(), recording.flash.begin() + 384));
}

TEST_F(DispatchTest, SectorWriteErasesItsSectorThenWritesIt) {
    recording.Attach(sim::PartKind::SerialB);
    recording.keepRegisterEvents = false;
    board->geometry = {128, 131072, FLASH_KIND_SERIAL_B, 5000, 1024, 4, 32768, 256};
    Zero(0, MAX_FLASH_SIZE);
    EXPECT_EQ(WriteFlashSector(board, image.data(), 3), 1u);
    std::vector<Frame> erases = recording.FramesOf(SPI_SECTOR_ERASE_B);
    ASSERT_EQ(erases.size(), 1u);
    // Sector 3 starts at 3 * 32768 = 98304, which is 0x018000, so the opcode is followed by 01 80
    // 00.
    EXPECT_EQ(erases[0].sent, (std::vector<uint8_t>{0xD8, 0x01, 0x80, 0x00}));
    std::vector<Frame> programs = recording.FramesOf(SPI_PAGE_PROGRAM);
    // A sector of 32768 bytes in pages of 128 takes 256 programs, the first at the address that
    // was erased.
    ASSERT_EQ(programs.size(), 256u);
    EXPECT_EQ(programs.front().sent[1], 0x01);
    EXPECT_EQ(programs.front().sent[2], 0x80);
    std::vector<Frame> reads = recording.FramesOf(SPI_READ_DATA);
    // The sector is read back in one frame, not page by page.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].received.size(), 32768u);
    EXPECT_TRUE(PartHolds(98304, 32768));
    // Byte 98303 is the last of sector 2. Zero left it at 0x00, so an erase reaching too far down
    // would turn it into 0xFF.
    EXPECT_EQ(recording.Part()->Contents()[98303], 0x00) << "the sector before is untouched";
}

TEST_F(DispatchTest, SectorAddressIsTheIndexTimes32768WhateverTheSectorSize) {
    recording.Attach(sim::PartKind::SerialA);
    // The sector size is 4096 here, smaller than the fixed step of 32768 between sector indexes,
    // which keeps the two values apart in the checks below.
    board->geometry = {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 4096, 128};
    EXPECT_EQ(WriteFlashSector(board, image.data(), 2), 1u);
    ASSERT_EQ(recording.FramesOf(SPI_SECTOR_ERASE_A).size(), 1u);
    // Index 2 gives 2 * 32768 = 65536, or 0x010000. Multiplying by the sector size would give 8192
    // instead.
    EXPECT_EQ(recording.FramesOf(SPI_SECTOR_ERASE_A)[0].sent, (std::vector<uint8_t>{0x52, 0x01, 0x00, 0x00}));
    // 4096 bytes in pages of 256 make 16 programs.
    EXPECT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM).size(), 16u) << "sectorSize bytes written";
    EXPECT_TRUE(PartHolds(65536, 4096));
    // From 69632 up to 98304 the flash must read 0xFF: the write ends with the sector size, not
    // with the address step.
    EXPECT_TRUE(PartErased(65536 + 4096, 32768 - 4096));
}

TEST_F(DispatchTest, WholeImageOfA128KPartIsErasedFirst) {
    recording.Attach(sim::PartKind::SerialA);
    recording.keepRegisterEvents = false;
    board->geometry = {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
    Zero(0, MAX_FLASH_SIZE);
    EXPECT_EQ(WriteFlashImage(board, image.data()), 1u);
    std::vector<uint8_t> opcodes = recording.Opcodes();
    auto erase = std::find(opcodes.begin(), opcodes.end(), SPI_CHIP_ERASE_A);
    auto program = std::find(opcodes.begin(), opcodes.end(), SPI_PAGE_PROGRAM);
    ASSERT_NE(erase, opcodes.end());
    // This also holds when no program was sent, as find then returns the end; the count of 512
    // below rules that out.
    EXPECT_LT(erase, program);
    // 131072 bytes in pages of 256 make 512 programs, and the read-back is again a single frame.
    EXPECT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM).size(), 512u);
    ASSERT_EQ(recording.FramesOf(SPI_READ_DATA).size(), 1u);
    EXPECT_EQ(recording.FramesOf(SPI_READ_DATA)[0].received.size(), 131072u);
    EXPECT_TRUE(PartHolds(0, MAX_FLASH_SIZE));
}

TEST_F(DispatchTest, WholeImageOfA64KPartIsWrittenWithoutErase) {
    recording.Attach(sim::PartKind::Eeprom64K);
    recording.keepRegisterEvents = false;
    // The same paged kind is refused at 131072 bytes in SectorsAndA128KImageNeedASerialKind; at
    // 65536 it is accepted and needs no erase.
    board->geometry = {128, 65536, FLASH_KIND_PAGED, 10000, 512, 0, 0, 0};
    EXPECT_EQ(WriteFlashImage(board, image.data()), 1u);
    for (uint8_t opcode : {SPI_SECTOR_ERASE_A, SPI_SECTOR_ERASE_B, SPI_CHIP_ERASE_A, SPI_CHIP_ERASE_B})
        EXPECT_TRUE(recording.FramesOf(opcode).empty()) << int(opcode);
    EXPECT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM).size(), 512u);
    ASSERT_EQ(recording.FramesOf(SPI_READ_DATA).size(), 1u);
    // This part takes two address bytes after the opcode, where the 128K parts take three in their
    // erase frames.
    EXPECT_EQ(recording.FramesOf(SPI_READ_DATA)[0].sent, (std::vector<uint8_t>{0x03, 0x00, 0x00}));
    EXPECT_EQ(recording.FramesOf(SPI_READ_DATA)[0].received.size(), 65536u);
    EXPECT_TRUE(PartHolds(0, 65536));
}

TEST_F(DispatchTest, SectorsAndA128KImageNeedASerialKind) {
    recording.Attach(sim::PartKind::SerialA);
    // Sizes and addresses are all in range, so the paged kind is the one reason for the refusal,
    // and it must come before the first access.
    board->geometry = {256, 131072, FLASH_KIND_PAGED, 10000, 512, 4, 32768, 128};
    EXPECT_EQ(WriteFlashSector(board, image.data(), 1), 0u);
    EXPECT_EQ(WriteFlashImage(board, image.data()), 0u);
    EXPECT_TRUE(recording.Events().empty());
}

TEST_F(DispatchTest, FailedEraseWritesNothing) {
    recording.Attach(sim::PartKind::SerialA, [] {
        sim::PartFaults faults;
        // With the protection stuck the operation gives up before the erase command itself, so
        // neither erase opcodes nor page programs may appear.
        faults.protectionStuck = true;
        return faults;
    }());
    board->geometry = {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
    EXPECT_EQ(WriteFlashSector(board, image.data(), 0), 0u);
    EXPECT_EQ(WriteFlashImage(board, image.data()), 0u);
    EXPECT_TRUE(recording.FramesOf(SPI_PAGE_PROGRAM).empty());
    EXPECT_TRUE(recording.FramesOf(SPI_SECTOR_ERASE_A).empty());
    EXPECT_TRUE(recording.FramesOf(SPI_CHIP_ERASE_A).empty());
}

// Geometry from outside (a hand-edited backup, a registry index) that would
// hang the page loop or run past the 131072-byte buffers.
struct BadRange {
    // Becomes the test's name, so it must be unique and made of letters, digits or underscores.
    const char* name;
    std::function<uint32_t(BoardContext*, const uint8_t*)> write;
};

class BadGeometryTest : public testing::TestWithParam<BadRange> {};

TEST_P(BadGeometryTest, IsRefusedBeforeAnyAccess) {
    // By the link table above, the first chip is parallel and the second serial, so the refusal
    // must not depend on the link.
    for (uint32_t deviceId : {DEVID_A0, DEVID_D}) {
        // A new board for each chip, because some cases change the geometry before they call the
        // driver.
        RecordingBoard recording;
        recording.board.deviceId = deviceId;
        // An accepted write resets the status to 0, as WriteStartsAFreshAccessSequence shows for
        // the parallel link. A nonzero start value therefore reveals a refusal that comes too
        // late.
        recording.board.status = 0x40000001;
        recording.board.geometry = {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
        std::vector<uint8_t> image = RandomBytes(MAX_FLASH_SIZE, 3);
        EXPECT_EQ(GetParam().write(&recording.board, image.data()), 0u) << deviceId;
        EXPECT_TRUE(recording.Events().empty()) << deviceId;
        EXPECT_EQ(recording.board.status, 0x40000001u) << "left as it was";
    }
}

// Changes the page size just before the call, so that the rest of the geometry stays valid and the
// page size is what gets the write refused.
uint32_t WithPageSize(BoardContext* board, uint32_t pageSize, uint32_t (*write)(BoardContext*, const uint8_t*, uint32_t,
                                                                                 uint32_t),
                      const uint8_t* image, uint32_t offset, uint32_t length) {
    board->geometry.pageSize = pageSize;
    return write(board, image, offset, length);
}

// Several cases pass a check done in 32 bits, because the product or sum wraps: 0xFFFFFF00 + 0x200
// gives 0x100, page 0x01000000 * 256 gives 0, and sector 0x20000 * 32768 gives 0.
// SerialLastPageOverruns ends at exactly 131072 by its length, but 130972 bytes need 512 whole
// pages of 256, and from offset 100 the last one ends at 131172.
INSTANTIATE_TEST_SUITE_P(
    Ranges, BadGeometryTest,
    testing::Values(
        BadRange{"SerialPageSizeZero", [](BoardContext* b, const uint8_t* i) { return WithPageSize(b, 0, SerialWrite, i, 0, 256); }},
        BadRange{"ParallelPageSizeZero", [](BoardContext* b, const uint8_t* i) { return WithPageSize(b, 0, ParallelWrite, i, 0, 256); }},
        BadRange{"SerialTooLong", [](BoardContext* b, const uint8_t* i) { return SerialWrite(b, i, 0, 131073); }},
        BadRange{"ParallelTooLong", [](BoardContext* b, const uint8_t* i) { return ParallelWrite(b, i, 0, 131073); }},
        BadRange{"SerialPastTheEnd", [](BoardContext* b, const uint8_t* i) { return SerialWrite(b, i, 130816, 512); }},
        BadRange{"ParallelPastTheEnd", [](BoardContext* b, const uint8_t* i) { return ParallelWrite(b, i, 130816, 512); }},
        BadRange{"SerialWrapsAround", [](BoardContext* b, const uint8_t* i) { return SerialWrite(b, i, 0xFFFFFF00, 0x200); }},
        BadRange{"ParallelWrapsAround", [](BoardContext* b, const uint8_t* i) { return ParallelWrite(b, i, 0xFFFFFF00, 0x200); }},
        BadRange{"SerialLastPageOverruns", [](BoardContext* b, const uint8_t* i) { return SerialWrite(b, i, 100, 131072 - 100); }},
        BadRange{"ParallelPageLargerThanTheBuffers",
                 [](BoardContext* b, const uint8_t* i) { return WithPageSize(b, 300000, ParallelWrite, i, 0, 64); }},
        BadRange{"PageIndexBeyondThePart", [](BoardContext* b, const uint8_t* i) { return WriteFlashPage(b, i, 0x01000000, 1); }},
        BadRange{"PageCountBeyondThePart", [](BoardContext* b, const uint8_t* i) { return WriteFlashPage(b, i, 0, 0x01000001); }},
        BadRange{"SectorIndexBeyondThePart", [](BoardContext* b, const uint8_t* i) { return WriteFlashSector(b, i, 4); }},
        BadRange{"SectorIndexWrapping", [](BoardContext* b, const uint8_t* i) { return WriteFlashSector(b, i, 0x20000); }},
        BadRange{"SectorSizeBeyondThePart",
                 [](BoardContext* b, const uint8_t* i) {
                     // Sector 0 has a valid start, so the size alone must cause the refusal.
                     b->geometry.sectorSize = 0xFFFFFFFF;
                     return WriteFlashSector(b, i, 0);
                 }},
        BadRange{"ImageWithPageSizeZero",
                 [](BoardContext* b, const uint8_t* i) {
                     b->geometry.pageSize = 0;
                     return WriteFlashImage(b, i);
                 }},
        BadRange{"ImageLargerThanTheBuffers",
                 [](BoardContext* b, const uint8_t* i) {
                     // Twice the 131072 bytes of the buffers, so a write that went ahead would run
                     // past the end of the image.
                     b->geometry.totalSize = 262144;
                     return WriteFlashImage(b, i);
                 }},
        BadRange{"ReadLongerThanTheBuffers",
                 [](BoardContext* b, const uint8_t*) {
                     // Four bytes are enough because nothing may be copied; the filler check shows
                     // that the refusal comes before the destination is touched.
                     std::vector<uint8_t> destination(4, 0x5A);
                     uint32_t result = ReadFlash(b, destination.data(), 0, 131073);
                     EXPECT_EQ(destination, std::vector<uint8_t>(4, 0x5A));
                     return result;
                 }}),
    [](const testing::TestParamInfo<BadRange>& info) { return info.param.name; });

}  // namespace
}  // namespace flash_test
