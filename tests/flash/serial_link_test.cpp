// The serial link as register sequences: every bit, every command's framing,
// the busy poll's counting, and the verified write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "flash/serial.h"
#include "tests/flash/recording_board.h"
#include "tests/support/case_name.h"

namespace flash_test {
namespace {

std::vector<uint8_t> WrittenValues(const RecordingBoard& recording) {
    std::vector<uint8_t> values;
    for (const Event& event : recording.EventsOf(Access::RegisterWrite)) values.push_back(static_cast<uint8_t>(event.first));
    return values;
}

// Without a part attached, a byte read inside a command comes from the answer script, or is 0xFF
// when there is none. Tests set controlShadow, the link's copy of the register, themselves where
// the start value matters, since it is not part of the fixture.
class SerialLinkTest : public testing::Test {
protected:
    // Every byte read inside a command answers value.
    void AnswerAlways(uint8_t value) {
        recording.answer = [value](const Frame&) { return std::optional<uint8_t>(value); };
    }

    RecordingBoard recording;
    BoardContext* board = &recording.board;
};

TEST_F(SerialLinkTest, SendByteSetsEachBitWhileTheClockIsLowThenRaisesIt) {
    // The link builds its writes from controlShadow, so setting it fixes the starting bits without
    // a register read, which the count of zero reads below confirms.
    controlShadow = 0xB1;  // enabled, selected, data in high
    SpiSendByte(board, 0xA5);
    std::vector<uint8_t> writes = WrittenValues(recording);
    ASSERT_EQ(writes.size(), 24u);
    EXPECT_EQ(recording.Count(Access::RegisterRead), 0u);
    const int bits[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    uint8_t before = 0xB1;
    // The three writes of a bit are clock low, data, clock high, and each is checked against the
    // one before, so a write that disturbs another bit fails.
    for (int i = 0; i < 8; ++i) {
        uint8_t low = writes[3 * i], data = writes[3 * i + 1], high = writes[3 * i + 2];
        EXPECT_EQ(low, before & ~SPI_CLOCK) << "bit " << i;
        EXPECT_EQ(data, bits[i] ? (low | SPI_DATA_OUT) : (low & ~SPI_DATA_OUT)) << "bit " << i;
        EXPECT_EQ(high, data | SPI_CLOCK) << "bit " << i;
        before = high;
    }
    EXPECT_EQ(controlShadow, writes.back());
    EXPECT_EQ(controlShadow & (SPI_CLOCK | SPI_DATA_OUT), SPI_CLOCK | SPI_DATA_OUT);
}

TEST_F(SerialLinkTest, ReceiveByteClocksEightBitsInMostSignificantFirst) {
    controlShadow = 0x15;  // enabled, selected, data out high
    // The write made by SpiSelect opens a frame in the recorder; without one, reads would return
    // idleRegister and not the scripted byte. The start index then leaves that write out of the
    // count.
    SpiSelect(board);
    size_t start = recording.Events().size();
    AnswerAlways(0x96);
    EXPECT_EQ(SpiReceiveByte(board), 0x96);
    std::vector<Event> events(recording.Events().begin() + start, recording.Events().end());
    ASSERT_EQ(events.size(), 24u) << "16 writes and 8 reads";
    for (size_t i = 0; i < events.size(); i += 3) {
        ASSERT_EQ(events[i].access, Access::RegisterWrite);
        ASSERT_EQ(events[i + 1].access, Access::RegisterWrite);
        EXPECT_EQ(events[i + 2].access, Access::RegisterRead) << "the line is read after the clock has risen";
        EXPECT_EQ(events[i].first & SPI_CLOCK, 0u);
        EXPECT_EQ(events[i + 1].first & SPI_CLOCK, SPI_CLOCK);
        EXPECT_EQ(events[i].first & SPI_DATA_OUT, SPI_DATA_OUT) << "data out untouched";
        EXPECT_EQ(events[i + 1].first & SPI_DATA_OUT, SPI_DATA_OUT) << "data out untouched";
    }
}

struct OpenCase {
    uint8_t registerValue;
    uint32_t wordF4;
    uint8_t firstWrite;
    uint8_t secondWrite;
};

class SpiOpenTest : public SerialLinkTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(SpiOpenTest, ReadsTheRegisterAndTheHighBitsThenOpensDeselected) {
    recording.idleRegister = GetParam().registerValue;
    uint32_t word = GetParam().wordF4;
    // Lays the word out low byte first, so 0x08 puts 8 at 0xF4 and zeros in the three bytes after
    // it.
    for (int i = 0; i < 4; ++i) recording.config[0xF4 + i] = static_cast<uint8_t>(word >> (8 * i));
    SpiOpen(board);
    const std::vector<Event>& events = recording.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].access, Access::RegisterRead);
    EXPECT_EQ(events[1].access, Access::ConfigRead);
    EXPECT_EQ(events[1].first, 0xF4u);
    EXPECT_EQ(WrittenValues(recording), (std::vector<uint8_t>{GetParam().firstWrite, GetParam().secondWrite}));
    EXPECT_EQ(controlShadow, GetParam().secondWrite);
}

// The low three bits of the word become the top three of the register, in place of those read: 5
// gives 0xA0, and 0x08 gives 0. Chip select (0x02) is set and bit 0x08 of the register is dropped;
// the second write adds the enable bit 0x10. So 0xEA with 3 keeps nothing but 0x02 of the
// register, takes 0x60 and writes 0x62, then 0x72.
INSTANTIATE_TEST_SUITE_P(Values, SpiOpenTest,
                         testing::Values(OpenCase{0x0F, 5, 0xA7, 0xB7}, OpenCase{0xFF, 0xFFFFFFFF, 0xF7, 0xF7},
                                         OpenCase{0x00, 0x08, 0x02, 0x12}, OpenCase{0xEA, 0x03, 0x62, 0x72}),
    ([](const testing::TestParamInfo<OpenCase>& info) {
        return testsupport::CaseName({"register", testsupport::HexName(info.param.registerValue), "f4", testsupport::HexName(info.param.wordF4)});
    }));

// Each operation starts once with the other bits mostly set and once with them mostly clear, which
// shows that it changes its own bit and keeps the rest: SpiSelect turns 0xFF into 0xFD and 0x12
// into 0x10.
TEST_F(SerialLinkTest, CloseSelectAndDeselectChangeOneBit) {
    struct Case {
        void (*operation)(BoardContext*);
        uint8_t before;
        uint8_t after;
    } cases[] = {
        {SpiClose, 0xFF, 0xEF}, {SpiClose, 0x10, 0x00},    {SpiSelect, 0xFF, 0xFD},
        {SpiSelect, 0x12, 0x10}, {SpiDeselect, 0x00, 0x02}, {SpiDeselect, 0xFD, 0xFF},
    };
    for (const Case& c : cases) {
        recording.Clear();
        controlShadow = c.before;
        c.operation(board);
        EXPECT_EQ(WrittenValues(recording), std::vector<uint8_t>{c.after}) << int(c.before);
        EXPECT_EQ(controlShadow, c.after);
    }
}

// Whole commands in words.
const std::string STATUS_00 = "open [05>00] 1000us close";

// The levelByte is the value written to the status register, and finalStatus is the answer to both
// status reads after it, the busy poll and the read-back that is compared with the level.
std::string Protection(const char* levelByte, const char* finalStatus) {
    return std::string("open [06] 1000us [01.") + levelByte + "] 1000us [05>" + finalStatus + "] 1000us [05>" +
           finalStatus + "] close";
}

struct TraceCase {
    const char* name;
    std::function<uint32_t(BoardContext*)> run;
    uint8_t answer;
    uint32_t result;
    std::string trace;
};

class CommandTraceTest : public SerialLinkTest, public testing::WithParamInterface<TraceCase> {};

TEST_P(CommandTraceTest, Frames) {
    recording.config[0x43] = 0x48;
    AnswerAlways(GetParam().answer);
    EXPECT_EQ(GetParam().run(board), GetParam().result);
    EXPECT_EQ(recording.Trace(), GetParam().trace);
    EXPECT_EQ(controlShadow & (SPI_ENABLE | SPI_CHIP_SELECT), SPI_CHIP_SELECT) << "closed and deselected";
}

const uint8_t TWO_BYTES[] = {0xAA, 0x55};

// A level is written shifted left by two, so 3 becomes 0x0C, while 7 and 0xFFFFFFFF are written as
// 0. The read-back ignores the top bit, which is why 0x8C passes for level 3 and 0x08 fails. In
// the two erases that succeed, the closing Protection reads 00 where 0C was written, and the
// result is still 1: an erase does not fail over protection that does not come back.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTraceTest,
    testing::Values(
        TraceCase{"ReadStatus", [](BoardContext* b) { return uint32_t(SpiReadStatus(b)); }, 0x9C, 0x9C,
                  "open [05>9C] 1000us close"},
        TraceCase{"Protection3", [](BoardContext* b) { return SpiSetProtection(b, 3); }, 0x0C, 1,
                  Protection("0C", "0C")},
        TraceCase{"Protection3WithTopBit", [](BoardContext* b) { return SpiSetProtection(b, 3); }, 0x8C, 1,
                  Protection("0C", "8C")},
        TraceCase{"Protection3ReadBack2", [](BoardContext* b) { return SpiSetProtection(b, 3); }, 0x08, 0,
                  Protection("0C", "08")},
        TraceCase{"Protection7IsLevel0", [](BoardContext* b) { return SpiSetProtection(b, 7); }, 0x00, 1,
                  Protection("00", "00")},
        TraceCase{"Protection7ReadBack3", [](BoardContext* b) { return SpiSetProtection(b, 7); }, 0x0C, 0,
                  Protection("00", "0C")},
        TraceCase{"ProtectionMinusOneIsLevel0", [](BoardContext* b) { return SpiSetProtection(b, 0xFFFFFFFF); },
                  0x00, 1, Protection("00", "00")},
        TraceCase{"ReadData", [](BoardContext* b) {
                      uint8_t bytes[3];
                      return SpiReadData(b, bytes, 0x12345, 3);
                  },
                  0x3C, 1, "open cfg43 [03.01.23.45>3C.3C.3C] 1000us close"},
        TraceCase{"ProgramPage", [](BoardContext* b) { return SpiProgramPage(b, TWO_BYTES, 0x12345, 2); }, 0x00, 1,
                  "open [06] 1000us cfg43 [02.01.23.45.AA.55] 1000us [05>00] 1000us 1000us close"},
        TraceCase{"EraseSectorA", [](BoardContext* b) { return SpiEraseSector(b, FLASH_KIND_SERIAL_A, 0x12345); },
                  0x00, 1,
                  STATUS_00 + " " + Protection("00", "00") + " " + STATUS_00 +
                      " open [06] 1000us [52.01.23.45] 1000us [05>00] 1000us close " + STATUS_00 + " " +
                      Protection("0C", "00") + " " + STATUS_00},
        TraceCase{"EraseChipB", [](BoardContext* b) { return SpiEraseChip(b, FLASH_KIND_SERIAL_B); }, 0x00, 1,
                  STATUS_00 + " " + Protection("00", "00") + " " + STATUS_00 +
                      " open [06] 1000us [C7] 1000us [05>00] 1000us close " + STATUS_00 + " " +
                      Protection("0C", "00") + " " + STATUS_00},
        TraceCase{"EraseRefusedWhileProtected",
                  [](BoardContext* b) { return SpiEraseSector(b, FLASH_KIND_SERIAL_B, 0); }, 0x0C, 0,
                  "open [05>0C] 1000us close " + Protection("00", "0C")}),
    [](const testing::TestParamInfo<TraceCase>& info) { return info.param.name; });

// The bytes expected for address 0x12345 under one option byte; an empty list means that read and
// program must fail.
struct AddressCase {
    uint8_t optionByte;
    std::vector<uint8_t> addressBytes;
};

class AddressWidthTest : public SerialLinkTest, public testing::WithParamInterface<AddressCase> {};

TEST_P(AddressWidthTest, ReadsAndProgramsFollowTheOptionByteErasesSendThreeBytes) {
    recording.config[0x43] = GetParam().optionByte;
    // A status of 0 means not busy and not protected, so the commands that follow are not held up
    // by polling.
    AnswerAlways(0x00);
    uint8_t byte = 0x77;
    // Without address bytes the part would take the data for the address:
    // the command ends after its opcode and fails.
    bool addressed = !GetParam().addressBytes.empty();
    EXPECT_EQ(SpiReadData(board, &byte, 0x12345, 1), addressed ? 1u : 0u);
    EXPECT_EQ(SpiProgramPage(board, &byte, 0x12345, 1), addressed ? 1u : 0u);
    SpiEraseSector(board, FLASH_KIND_SERIAL_A, 0x12345);

    std::vector<uint8_t> read = {SPI_READ_DATA};
    read.insert(read.end(), GetParam().addressBytes.begin(), GetParam().addressBytes.end());
    std::vector<uint8_t> program = {SPI_PAGE_PROGRAM};
    program.insert(program.end(), GetParam().addressBytes.begin(), GetParam().addressBytes.end());
    if (addressed) program.push_back(0x00);  // the byte read just before

    ASSERT_EQ(recording.FramesOf(SPI_READ_DATA).size(), 1u);
    EXPECT_EQ(recording.FramesOf(SPI_READ_DATA)[0].sent, read);
    ASSERT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM).size(), 1u);
    EXPECT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM)[0].sent, program);
    // The erase sends three address bytes even where the option byte allows two or none, so its
    // frame is compared with a fixed value.
    ASSERT_EQ(recording.FramesOf(SPI_SECTOR_ERASE_A).size(), 1u);
    EXPECT_EQ(recording.FramesOf(SPI_SECTOR_ERASE_A)[0].sent, (std::vector<uint8_t>{0x52, 0x01, 0x23, 0x45}));
    size_t optionReads = 0;
    for (const Event& event : recording.EventsOf(Access::ConfigRead)) optionReads += event.first == 0x43;
    EXPECT_EQ(optionReads, 2u) << "one option-byte read per read or program command, none for the erase";
}

// Bits 0x40 and 0x08 decide, the others do not: 0xC8 and 0x48 both give three bytes, 0x47 has 0x40
// alone and gives the low two, and 0xB7 has neither and gives none.
INSTANTIATE_TEST_SUITE_P(OptionBytes, AddressWidthTest,
                         testing::Values(AddressCase{0xC8, {0x01, 0x23, 0x45}}, AddressCase{0x48, {0x01, 0x23, 0x45}},
                                         AddressCase{0x47, {0x23, 0x45}}, AddressCase{0x40, {0x23, 0x45}},
                                         AddressCase{0x08, {}}, AddressCase{0x00, {}}, AddressCase{0xB7, {}}),
    ([](const testing::TestParamInfo<AddressCase>& info) { return "option_byte_" + testsupport::HexName(info.param.optionByte); }));

struct PollCase {
    uint32_t clearOnRead;  // 0: busy throughout
    uint32_t expectedReads;
    uint32_t result;
};

class BusyPollTest : public SerialLinkTest, public testing::WithParamInterface<PollCase> {
protected:
    // Status reads after the frame that starts the work answer busy until
    // the clearOnRead-th of them.
    void BusyAfter(uint8_t opcode) {
        recording.config[0x43] = 0x48;
        recording.answer = [this, opcode](const Frame& frame) -> std::optional<uint8_t> {
            if (frame.sent.empty() || frame.sent[0] != SPI_READ_STATUS) return 0x00;
            // Reads before the work frame exists get 0, so the protection steps ahead of an erase
            // pass at once and are not counted.
            if (recording.FramesOf(opcode).empty()) return 0x00;
            // The recorder asks for an answer once per byte, so this counts status bytes, not
            // bits.
            ++statusReads;
            bool clear = GetParam().clearOnRead != 0 && statusReads >= GetParam().clearOnRead;
            return clear ? 0x00 : SPI_STATUS_BUSY;
        };
    }

    // The status reads after the work frame up to the next command.
    size_t PollReads(uint8_t opcode) const {
        std::vector<uint8_t> opcodes = recording.Opcodes();
        size_t i = 0;
        while (i < opcodes.size() && opcodes[i] != opcode) ++i;
        size_t reads = 0;
        // Starts past the work frame and stops at the first command that is not a status read;
        // earlier status reads, such as those of the protection change, stay out of the count.
        for (++i; i < opcodes.size() && opcodes[i] == SPI_READ_STATUS; ++i) ++reads;
        return reads;
    }

    uint32_t statusReads = 0;
};

TEST_P(BusyPollTest, ProgramPollsAtMost200Times) {
    BusyAfter(SPI_PAGE_PROGRAM);
    uint8_t byte = 0;
    EXPECT_EQ(SpiProgramPage(board, &byte, 0, 1), GetParam().result);
    EXPECT_EQ(PollReads(SPI_PAGE_PROGRAM), GetParam().expectedReads);
}

// The 200th read is the last, and the command fails even when that read shows the part idle:
// clearing on read 199 gives 1, clearing on read 200 gives 0.
INSTANTIATE_TEST_SUITE_P(Limits, BusyPollTest,
                         testing::Values(PollCase{1, 1, 1}, PollCase{2, 2, 1}, PollCase{199, 199, 1},
                                         PollCase{200, 200, 0}, PollCase{0, 200, 0}),
    ([](const testing::TestParamInfo<PollCase>& info) {
        return info.param.clearOnRead == 0 ? std::string("busy_throughout") : "clears_on_read_" + std::to_string(info.param.clearOnRead);
    }));

// A separate fixture keeps the limits apart: parameters instantiated for a suite run through all
// of its tests, and the program and erase limits differ.
class ErasePollTest : public BusyPollTest {};

TEST_P(ErasePollTest, ErasePollsAtMost4000Times) {
    BusyAfter(SPI_SECTOR_ERASE_B);
    EXPECT_EQ(SpiEraseSector(board, FLASH_KIND_SERIAL_B, 0), GetParam().result);
    // One more status read follows the poll before the protection goes back.
    EXPECT_EQ(PollReads(SPI_SECTOR_ERASE_B), GetParam().expectedReads + 1);
}

// As with programming, the last permitted read cannot succeed: 3999 passes and 4000 does not.
INSTANTIATE_TEST_SUITE_P(Limits, ErasePollTest,
                         testing::Values(PollCase{3999, 3999, 1}, PollCase{4000, 4000, 0}, PollCase{0, 4000, 0}),
    ([](const testing::TestParamInfo<PollCase>& info) {
        return info.param.clearOnRead == 0 ? std::string("busy_throughout") : "clears_on_read_" + std::to_string(info.param.clearOnRead);
    }));

// An unsupported kind must be refused before the link is opened, so not even a status read is
// recorded.
TEST_F(SerialLinkTest, EraseOfAnotherKindTouchesNothing) {
    for (uint32_t kind : {0u, FLASH_KIND_PAGED, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(SpiEraseSector(board, kind, 0x8000), 0u) << kind;
        EXPECT_EQ(SpiEraseChip(board, kind), 0u) << kind;
    }
    EXPECT_TRUE(recording.Events().empty());
}

TEST_F(SerialLinkTest, NothingReachesTheBoardWhileItsStatusRecordsAFailure) {
    // A status already set must survive the four calls unchanged and keep them from making a
    // single access, opening included.
    board->status = 0x90009000;
    uint8_t bytes[4] = {};
    SpiReadData(board, bytes, 0, 4);
    SpiProgramPage(board, bytes, 0, 4);
    SpiSetProtection(board, 0);
    SpiEraseChip(board, FLASH_KIND_SERIAL_A);
    EXPECT_TRUE(recording.Events().empty());
    EXPECT_EQ(board->status, 0x90009000u);
}

// SerialWrite on a real part wired to the recording board.
class SerialWriteTest : public SerialLinkTest {
protected:
    // Tests that need a faulty part set faults and call this again: the framework's own call has
    // already attached a part without faults, and the second call replaces it.
    void SetUp() override {
        recording.Attach(sim::PartKind::SerialA, faults);
        board->geometry.pageSize = 256;
        image = RandomBytes(MAX_FLASH_SIZE, 7);
    }

    bool PartHolds(uint32_t offset, uint32_t length) const {
        const uint8_t* contents = recording.Part()->Contents();
        return std::equal(contents + offset, contents + offset + length, image.begin() + offset);
    }

    sim::PartFaults faults;
    std::vector<uint8_t> image;
};

TEST_F(SerialWriteTest, WritesWholePagesOverTheRangeAndReadsItBack) {
    EXPECT_EQ(SerialWrite(board, image.data(), 0x8000, 0x8000), 1u);
    std::vector<Frame> programs = recording.FramesOf(SPI_PAGE_PROGRAM);
    // A range of 0x8000 bytes in pages of 256 makes 128 programs, each sent as one opcode byte,
    // three address bytes and a whole page.
    ASSERT_EQ(programs.size(), 128u);
    for (uint32_t i = 0; i < programs.size(); ++i) {
        uint32_t address = 0x8000 + 256 * i;
        ASSERT_EQ(programs[i].sent.size(), 4u + 256u);
        EXPECT_EQ(programs[i].sent[1] << 16 | programs[i].sent[2] << 8 | programs[i].sent[3], int(address));
        EXPECT_TRUE(std::equal(programs[i].sent.begin() + 4, programs[i].sent.end(), image.begin() + address));
    }
    std::vector<Frame> reads = recording.FramesOf(SPI_READ_DATA);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].sent, (std::vector<uint8_t>{0x03, 0x00, 0x80, 0x00}));
    EXPECT_EQ(reads[0].received.size(), 0x8000u);
    EXPECT_TRUE(PartHolds(0x8000, 0x8000));
    EXPECT_EQ(recording.Part()->Contents()[0x7FFF], 0xFF);
    EXPECT_EQ(recording.Part()->Contents()[0x10000], 0xFF);
    EXPECT_EQ(recording.Frames().back().received, std::vector<uint8_t>{0x0C}) << "left protected";
}

// The range runs from 0x100 up to 0x201, so the second page holds a single byte of it. The page is
// still sent in full from the image, which must therefore reach to the end of that page.
TEST_F(SerialWriteTest, LastPageIsSentWholeWhereTheRangeEndsInsideIt) {
    EXPECT_EQ(SerialWrite(board, image.data(), 0x100, 0x101), 1u);
    std::vector<Frame> programs = recording.FramesOf(SPI_PAGE_PROGRAM);
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[1].sent.size(), 4u + 256u);
    EXPECT_EQ(programs[1].sent[2], 0x02);
    EXPECT_TRUE(PartHolds(0x100, 0x200));
}

TEST_F(SerialWriteTest, ADroppedPageCostsAnotherWholePass) {
    faults.dropProgramNumber = 5;
    SetUp();
    EXPECT_EQ(SerialWrite(board, image.data(), 0x8000, 0x8000), 1u);
    // One bad page repeats the pass over the full range, not just that page: 2 × 128 programs and
    // two verifying reads.
    EXPECT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM).size(), 256u);
    EXPECT_EQ(recording.FramesOf(SPI_READ_DATA).size(), 2u);
    EXPECT_TRUE(PartHolds(0x8000, 0x8000));
}

TEST_F(SerialWriteTest, GivesUpAfter48PassesAndProtectsThePartAgain) {
    // The range is one page, so each pass makes one program; a drop count of 1000 outlasts all 48
    // passes.
    faults.dropProgramNumber = 1;
    faults.dropProgramCount = 1000;
    SetUp();
    EXPECT_EQ(SerialWrite(board, image.data(), 0x200, 0x100), 0u);
    EXPECT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM).size(), 48u);
    EXPECT_EQ(recording.FramesOf(SPI_READ_DATA).size(), 48u);
    EXPECT_EQ(recording.Frames().back().received, std::vector<uint8_t>{0x0C});
}

TEST_F(SerialWriteTest, AnOptionByteThatDoesNotArriveProgramsNothingElsewhere) {
    // The third program's option-byte read fails (the read of each access is
    // recorded before it is answered).
    recording.configReadAccepted = [this](uint32_t) {
        size_t optionReads = 0;
        for (const Event& event : recording.EventsOf(Access::ConfigRead)) optionReads += event.first == 0x43;
        // Refuses while exactly three option-byte reads are on record, so the third fails, and so
        // would a later read of another register until a fourth option-byte read comes.
        return optionReads != 3;
    };
    std::vector<uint8_t> before(recording.Part()->Contents(), recording.Part()->Contents() + MAX_FLASH_SIZE);
    EXPECT_EQ(SerialWrite(board, image.data(), 0x8000, 0x400), 0u);
    std::vector<Frame> programs = recording.FramesOf(SPI_PAGE_PROGRAM);
    // Four pages were due; the write stops at the third and makes no further pass.
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[2].sent, std::vector<uint8_t>{SPI_PAGE_PROGRAM}) << "no address, no data";
    const uint8_t* contents = recording.Part()->Contents();
    EXPECT_TRUE(std::equal(contents, contents + 0x8000, before.begin())) << "nothing programmed below the range";
    EXPECT_TRUE(std::equal(contents + 0x8400, contents + MAX_FLASH_SIZE, before.begin() + 0x8400))
        << "nothing programmed above it";
    EXPECT_EQ(recording.Frames().back().received, std::vector<uint8_t>{0x0C}) << "protected again";
}

TEST_F(SerialWriteTest, APartThatStaysBusyEndsTheWriteAtItsFirstPage) {
    // The poll of the first program runs out and the write gives up there: no second page, no
    // verifying read and no new pass.
    faults.busyNeverClears = true;
    SetUp();
    EXPECT_EQ(SerialWrite(board, image.data(), 0x8000, 0x8000), 0u);
    EXPECT_EQ(recording.FramesOf(SPI_PAGE_PROGRAM).size(), 1u);
    EXPECT_TRUE(recording.FramesOf(SPI_READ_DATA).empty());
}

// An empty range does not count as verified: each pass reads back zero bytes and goes on to the
// next, until the limit of 48 is reached.
TEST_F(SerialWriteTest, LengthZeroMakes48PassesOfEmptyReadsAndFails) {
    EXPECT_EQ(SerialWrite(board, image.data(), 0x4000, 0), 0u);
    EXPECT_TRUE(recording.FramesOf(SPI_PAGE_PROGRAM).empty());
    std::vector<Frame> reads = recording.FramesOf(SPI_READ_DATA);
    ASSERT_EQ(reads.size(), 48u);
    for (const Frame& read : reads) EXPECT_TRUE(read.received.empty());
    EXPECT_EQ(recording.Frames().back().received, std::vector<uint8_t>{0x0C}) << "protection set back";
}

TEST_F(SerialWriteTest, ProtectionThatCannotBeLiftedStopsBeforeAnyProgram) {
    faults.protectionStuck = true;
    SetUp();
    EXPECT_EQ(SerialWrite(board, image.data(), 0, 256), 0u);
    // The status read, the protection change with its poll of the status write, and nothing after it.
    std::vector<uint8_t> opcodes = recording.Opcodes();
    ASSERT_GE(opcodes.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(opcodes.begin(), opcodes.begin() + 3), (std::vector<uint8_t>{0x05, 0x06, 0x01}));
    // After the status read, the write enable and the status write, what is left may be nothing
    // but status reads: an erase, a program or a second status write would break the equality.
    EXPECT_EQ(std::count(opcodes.begin() + 3, opcodes.end(), SPI_READ_STATUS), long(opcodes.size() - 3));
    EXPECT_EQ(recording.Frames().back().received, std::vector<uint8_t>{0x0C});
}

TEST_F(SerialWriteTest, VerifiedDataFailWhenTheProtectionDoesNotGoBack) {
    // Status reads after the second status write show no protection.
    recording.answer = [this](const Frame& frame) -> std::optional<uint8_t> {
        // The first status write lifts the protection and the second restores it; from then on the
        // script reports 0x00. Other reads fall through to the simulated part, so the verification
        // sees its real contents.
        bool late = recording.FramesOf(SPI_WRITE_STATUS).size() >= 2;
        if (late && frame.sent.size() == 1 && frame.sent[0] == SPI_READ_STATUS) return 0x00;
        return std::nullopt;
    };
    // The data are in the part and verified, yet the result is 0, because it also covers the
    // protection set back at the end.
    EXPECT_EQ(SerialWrite(board, image.data(), 0, 512), 0u);
    EXPECT_TRUE(PartHolds(0, 512));
    EXPECT_EQ(recording.FramesOf(SPI_READ_DATA).size(), 1u) << "verified in the first pass";
}

TEST_F(SerialWriteTest, StartsAFreshAccessSequence) {
    // A failure left from earlier would stop the single commands; SerialWrite clears it first, so
    // the write goes through and the status ends at 0.
    board->status = 0xC0000001;
    EXPECT_EQ(SerialWrite(board, image.data(), 0, 256), 1u);
    EXPECT_EQ(board->status, 0u);
    EXPECT_TRUE(PartHolds(0, 256));
}

}  // namespace
}  // namespace flash_test
