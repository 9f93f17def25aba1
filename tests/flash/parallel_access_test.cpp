// Parallel flash through the driver's block functions: whole blocks, paced
// retries, settle delays and the verified write, on the recording board's
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "flash/parallel.h"
#include "tests/flash/recording_board.h"
#include "tests/support/case_name.h"

namespace flash_test {
namespace {

// Checks parallel reads and verified writes by the order, addresses and pauses that the recording
// board logs. A read fetches 256-byte blocks and pauses after each refused one. A write works in
// passes: it sends the pages, lets each settle, reads the ROM window and compares a read-back, and
// it starts another pass when that fails. The tests set hooks for refused or dropped blocks on the
// board, then derive the number of tries and passes from the events. Flash and image start with
// different contents, so a match has to come from a write unless a test makes them equal first.
class ParallelAccessTest : public testing::Test {
protected:
    void SetUp() override {
        board->deviceId = DEVID_A0;
        board->geometry.pageSize = 64;
        board->geometry.writeDelayUs = 10000;
        recording.flash = RandomBytes(MAX_FLASH_SIZE, 11);
        image = RandomBytes(MAX_FLASH_SIZE, 12);
    }

    std::vector<Event> Blocks(Access access) const { return recording.EventsOf(access); }

    // Takes the length of each pause in order. Sleeps are the pauses between retries; the settle
    // time after a page is logged as Delay and does not appear here.
    std::vector<uint32_t> Sleeps() const {
        std::vector<uint32_t> sleeps;
        for (const Event& event : recording.EventsOf(Access::Sleep)) sleeps.push_back(event.first);
        return sleeps;
    }

    bool FlashHolds(uint32_t offset, uint32_t length) const {
        return std::equal(image.begin() + offset, image.begin() + offset + length, recording.flash.begin() + offset);
    }

    RecordingBoard recording;
    BoardContext* board = &recording.board;
    std::vector<uint8_t> image;
};

struct ReadCase {
    uint32_t offset;
    uint32_t length;
    // The expected block addresses in order; their count is also the expected number of reads.
    std::vector<uint32_t> blockStarts;
};

class ParallelReadTest : public ParallelAccessTest, public testing::WithParamInterface<ReadCase> {};

// The copy starts at the block's first byte, not at the offset: a read at 300 puts flash byte 256
// at destination[0], so byte 300 is found at destination[44].
TEST_P(ParallelReadTest, ReadsWholeBlocksFromTheOneHoldingTheOffset) {
    std::vector<uint8_t> destination(MAX_FLASH_SIZE, 0x5A);
    EXPECT_EQ(ParallelRead(board, destination.data(), GetParam().offset, GetParam().length), 1u);
    std::vector<Event> reads = Blocks(Access::BlockRead);
    ASSERT_EQ(reads.size(), GetParam().blockStarts.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        uint32_t start = GetParam().blockStarts[i];
        EXPECT_EQ(reads[i].first, start);
        EXPECT_EQ(reads[i].second, 256u);
        EXPECT_TRUE(std::equal(destination.begin() + 256 * i, destination.begin() + 256 * (i + 1),
                               recording.flash.begin() + start))
            << "block " << i;
    }
    // Beyond the whole blocks the filler must survive. A length of 257 fills 512 bytes, so the
    // caller's buffer needs room for the rounded-up length.
    size_t filled = 256 * reads.size();
    EXPECT_TRUE(std::all_of(destination.begin() + filled, destination.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(Sleeps().empty());
}

// Length 0 succeeds without a read. Offset 255 with length 1 still fetches block 0 whole, and
// 131072 bytes make 512 blocks.
INSTANTIATE_TEST_SUITE_P(Ranges, ParallelReadTest,
                         testing::Values(ReadCase{0, 0, {}}, ReadCase{32768, 64, {32768}},
                                         ReadCase{300, 512, {256, 512}}, ReadCase{0, 257, {0, 256}},
                                         ReadCase{255, 1, {0}}, ReadCase{0, 131072, [] {
                                                     std::vector<uint32_t> all;
                                                     for (uint32_t b = 0; b < 512; ++b) all.push_back(256 * b);
                                                     return all;
                                                 }()}),
    ([](const testing::TestParamInfo<ReadCase>& info) {
        return testsupport::CaseName({std::to_string(info.param.length), "bytes_at", std::to_string(info.param.offset)});
    }));

TEST_F(ParallelAccessTest, BlockThatFailsTwiceCostsTwoPauses) {
    // Calls count from 0, so the first block is refused twice and taken on its third try. With one
    // read for the second block that makes four.
    recording.blockReadAccepted = [](uint32_t call) { return call >= 2; };
    std::vector<uint8_t> destination(512);
    EXPECT_EQ(ParallelRead(board, destination.data(), 0, 512), 1u);
    EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{1250, 1250}));
    EXPECT_EQ(Blocks(Access::BlockRead).size(), 4u);
    EXPECT_TRUE(std::equal(destination.begin(), destination.end(), recording.flash.begin()));
}

TEST_F(ParallelAccessTest, BlockThatFails48TimesEndsTheRead) {
    // Block 0 is read, then block 256 is refused in calls 1 to 48. Call 49 would be accepted, so
    // the count of 49 reads proves that the driver stops after 48 tries.
    recording.blockReadAccepted = [](uint32_t call) { return call == 0 || call > 48; };
    std::vector<uint8_t> destination(1024, 0x5A);
    EXPECT_EQ(ParallelRead(board, destination.data(), 0, 1024), 0u);
    // 48 pauses for 48 refusals: the last refusal is followed by a pause too.
    EXPECT_EQ(Sleeps(), std::vector<uint32_t>(48, 1250));
    std::vector<Event> reads = Blocks(Access::BlockRead);
    ASSERT_EQ(reads.size(), 49u);
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].first, 256u) << "later blocks not requested";
    EXPECT_TRUE(std::equal(destination.begin(), destination.begin() + 256, recording.flash.begin()));
    EXPECT_TRUE(std::all_of(destination.begin() + 256, destination.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(ParallelAccessTest, WriteSendsPagesSettlesReadsTheRomThenReadsBack) {
    EXPECT_EQ(ParallelWrite(board, image.data(), 128, 64), 1u);
    const std::vector<Event>& events = recording.Events();
    std::vector<Access> order;
    for (const Event& event : events) order.push_back(event.access);
    // The settle delay comes before the ROM read, and the read-back comes last, when the page has
    // had its time.
    EXPECT_EQ(order, (std::vector<Access>{Access::BlockWrite, Access::Delay, Access::RomRead, Access::BlockRead}));
    EXPECT_EQ(events[0].first, 128u);
    EXPECT_EQ(events[0].second, 64u);
    EXPECT_EQ(events[1].first, 10000u);
    EXPECT_EQ(events[2].first, 0u);
    EXPECT_EQ(events[3].first, 0u) << "the block that holds the range";
    EXPECT_TRUE(FlashHolds(128, 64));
    // Byte 127 lies just before the range and must not have taken the image's value.
    EXPECT_NE(recording.flash[127], image[127]);
}

TEST_F(ParallelAccessTest, SecondPassSettlesTwiceAsLong) {
    // Both pages of the first pass are accepted but not stored, so only the read-back can notice
    // the loss.
    recording.droppedBlockWrites = 2;
    EXPECT_EQ(ParallelWrite(board, image.data(), 0, 128), 1u);
    std::vector<uint32_t> delays;
    for (const Event& event : recording.EventsOf(Access::Delay)) delays.push_back(event.first);
    // One delay for each page: two at 10000 in the first pass, two at 20000 in the second.
    EXPECT_EQ(delays, (std::vector<uint32_t>{10000, 10000, 20000, 20000}));
    EXPECT_EQ(Blocks(Access::BlockWrite).size(), 4u);
    EXPECT_EQ(Blocks(Access::BlockRead).size(), 2u);
    EXPECT_TRUE(FlashHolds(0, 128));
}

TEST_F(ParallelAccessTest, PassWithEveryPageRefusedDoesNotSucceedEvenOnEqualFlash) {
    // With flash already equal to the image the comparison alone would pass, so the refusals are
    // what must force a second pass.
    recording.flash = image;
    // The single page uses up calls 0 to 47 in the first pass; call 48, the first of the second
    // pass, is accepted.
    recording.blockWriteAccepted = [](uint32_t call) { return call >= 48; };
    EXPECT_EQ(ParallelWrite(board, image.data(), 256, 64), 1u);
    EXPECT_EQ(Sleeps(), std::vector<uint32_t>(48, 1250));
    EXPECT_EQ(Blocks(Access::BlockRead).size(), 2u) << "the first pass read back and went on";
    EXPECT_EQ(Blocks(Access::BlockWrite).size(), 49u);
}

TEST_F(ParallelAccessTest, PagesRefusedInEveryPassNeverSucceed) {
    recording.flash = image;
    recording.blockWriteAccepted = [](uint32_t) { return false; };
    EXPECT_EQ(ParallelWrite(board, image.data(), 0, 64), 0u);
    // 48 passes with 48 tries each make 2304 pauses, and each pass still does its one read-back.
    EXPECT_EQ(Sleeps().size(), 48u * 48u);
    EXPECT_EQ(Blocks(Access::BlockRead).size(), 48u);
}

TEST_F(ParallelAccessTest, RefusedPageDoesNotStopThePass) {
    // The second page is refused 48 times; the other three still go out.
    recording.blockWriteAccepted = [](uint32_t call) { return call < 1 || call > 48; };
    EXPECT_EQ(ParallelWrite(board, image.data(), 0, 256), 1u);
    std::vector<Event> writes = Blocks(Access::BlockWrite);
    // Page 0 takes one call, page 64 takes 48, and pages 128 and 192 take one each; the second
    // pass adds four, 55 in all.
    ASSERT_EQ(writes.size(), 1u + 48u + 2u + 4u) << "one pass with a dead page, then a clean pass";
    EXPECT_EQ(writes[1].first, 64u);
    EXPECT_EQ(writes[49].first, 128u);
    EXPECT_EQ(writes[50].first, 192u);
    EXPECT_TRUE(FlashHolds(0, 256));
}

TEST_F(ParallelAccessTest, LengthZeroMakes48PassesOfOneBlockAndFails) {
    // No page goes out, so no pass can count as written, although a read of length 0 succeeds.
    // Offset 300 lies in the block at 256.
    EXPECT_EQ(ParallelWrite(board, image.data(), 300, 0), 0u);
    EXPECT_TRUE(Blocks(Access::BlockWrite).empty());
    std::vector<Event> reads = Blocks(Access::BlockRead);
    ASSERT_EQ(reads.size(), 48u);
    for (const Event& read : reads) EXPECT_EQ(read.first, 256u);
}

TEST_F(ParallelAccessTest, ReadBackThatNeverArrivesProvesNothing) {
    recording.flash = image;
    // The flash matches from the start, but a comparison without a completed read must not count
    // as proof. The 48 writes are one for each pass.
    recording.blockReadAccepted = [](uint32_t) { return false; };
    EXPECT_EQ(ParallelWrite(board, image.data(), 0, 64), 0u);
    EXPECT_EQ(Blocks(Access::BlockWrite).size(), 48u);
}

TEST_F(ParallelAccessTest, LastPageIsSentWholeAndTheReadBackCoversTheRange) {
    board->geometry.pageSize = 128;
    // The range ends at 300, but one whole page of 128 bytes is sent from 200 and so reaches 328.
    // The caller's image must hold those extra bytes.
    EXPECT_EQ(ParallelWrite(board, image.data(), 200, 100), 1u);
    std::vector<Event> writes = Blocks(Access::BlockWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, 200u);
    EXPECT_EQ(writes[0].second, 128u);
    std::vector<Event> reads = Blocks(Access::BlockRead);
    ASSERT_EQ(reads.size(), 2u) << "flash 200 … 299 lies in blocks 0 and 1";
    EXPECT_EQ(reads[1].first, 256u);
    EXPECT_TRUE(FlashHolds(200, 128));
}

TEST_F(ParallelAccessTest, WriteStartsAFreshAccessSequence) {
    // A status left over from earlier work must not add or skip steps: the write still has one
    // delay and one ROM read, and ends with status 0.
    board->status = 0x90009000;
    EXPECT_EQ(ParallelWrite(board, image.data(), 0, 64), 1u);
    EXPECT_EQ(board->status, 0u);
    EXPECT_EQ(recording.Count(Access::Delay), 1u);
    EXPECT_EQ(recording.Count(Access::RomRead), 1u);
}

}  // namespace
}  // namespace flash_test
