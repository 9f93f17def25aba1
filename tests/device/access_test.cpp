// The device access layer: sticky status, the two configuration paths, the
// window mappings, one-byte accesses and the counter-driven delay.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "device/access.h"
#include "device/escape.h"
#include "doubles.h"
#include "tests/support/case_name.h"

namespace device_test {
namespace {

// Each test here builds a BoardContext with Board, primes the recording doubles of DeviceFixture
// (display, ports, memory, clock and log), calls one or more access functions, and compares the
// returned status, the record's fields and the recorded events. NtDriver plays the driver's side
// of the NT path, and NtCalls cuts the sent packets down to words that can be compared. The
// doubles must be primed before the call, as the access runs to its end inside it. The status kept
// in the record ties the operations together: once it holds a failure, later calls on that record
// do nothing.
constexpr const char* WIN9X_LINE = "Win9x client function called.";

// Apart from the system kind and the display name everything starts at zero: no failure recorded,
// bus and device 0, neither window mapped. A test of register or ROM bytes has to set an aperture
// itself, because an access through a zero aperture is skipped without an error.
BoardContext Board(OsKind osKind) {
    BoardContext board = {};
    board.osKind = osKind;
    std::strcpy(board.displayDeviceName, "\\\\.\\DISPLAY1");
    return board;
}

// Replies of an NT driver that knows configuration and mappings: reads give
// configValue, writes are accepted when writesAccepted, mappings give mapped.
struct NtDriver {
    // Given for whatever register is asked. A one-byte read takes the low byte, so 0x05 serves as
    // a command byte of 5.
    uint32_t configValue = 0;
    // When false, the reply reports zero bytes written, which the access layer turns into a failed
    // status.
    bool writesAccepted = true;
    // Zero plays a refused mapping.
    uint32_t mapped = 0x20000000;

    std::vector<uint8_t> operator()(const std::vector<uint8_t>& packet) const {
        // The reply starts as zeros, so a function without a case below gets an answer that
        // reports nothing done.
        std::vector<uint8_t> reply(PACKET_NT_OUTPUT_SIZE, 0);
        // Byte offset 20 holds the access width for configuration calls only; in a mapping packet
        // the same word is the window length, which this double ignores.
        uint32_t width = Word(packet, 20);
        switch (Word(packet, 12)) {
        case FNNT_READ_CONFIG:
            // A configuration reply carries the byte count at offset 4 and the value at offset 8.
            // Echoing the requested width is what marks the access as complete.
            PutWord(reply, 4, width);
            PutWord(reply, 8, configValue);
            break;
        case FNNT_WRITE_CONFIG:
            PutWord(reply, 4, writesAccepted ? width : 0);
            break;
        case FNNT_MAP_MEMORY:
            // For a mapping, offset 4 holds the mapped address instead of a count.
            PutWord(reply, 4, mapped);
            break;
        }
        return reply;
    }
};

// Function, register and value words of each NT packet sent.
std::vector<std::vector<uint32_t>> NtCalls(const std::vector<SentEscape>& sent) {
    // A mapping has its physical base and length where a configuration call has register and
    // width, so mapping 0x4000 bytes at 0xE7FFC000 comes out as {FNNT_MAP_MEMORY, 0xE7FFC000,
    // 0x4000, 0}. Reads leave the last word zero.
    std::vector<std::vector<uint32_t>> calls;
    for (const SentEscape& escape : sent)
        calls.push_back({Word(escape.packet, 12), Word(escape.packet, 16), Word(escape.packet, 20), Word(escape.packet, 24)});
    return calls;
}

// ---------------------------------------------------------------------------
// Status

struct MergeCase {
    DeviceStatus current;
    DeviceStatus next;
    DeviceStatus merged;
};

class MergeStatusTest : public testing::TestWithParam<MergeCase> {};

// Each row is checked twice, on the pure merge and through SetStatus, which has to leave the same
// result in the record.
TEST_P(MergeStatusTest, TheFirstFailureSticks) {
    EXPECT_EQ(MergeStatus(GetParam().current, GetParam().next), GetParam().merged);
    BoardContext board = {};
    board.status = GetParam().current;
    SetStatus(&board, GetParam().next);
    EXPECT_EQ(board.status, GetParam().merged);
}

// The top two bits are the severity. A recorded failure outlives whatever follows, even 0. A
// recorded severity-one status gives way to a failure but not to another success: 0x40000001 then
// 0x40000002 stays 0x40000001. A severity-zero status is replaced by the next one, so 7 then 0
// gives 0.
INSTANTIATE_TEST_SUITE_P(Table, MergeStatusTest,
                         testing::Values(MergeCase{0, 0x9000A000, 0x9000A000}, MergeCase{0x40000001, 0x90009000, 0x90009000},
                                         MergeCase{0x40000001, 0x00000005, 0x40000001},
                                         MergeCase{0x90009000, 0x9000A000, 0x90009000},
                                         MergeCase{0xC0000001, 0, 0xC0000001}, MergeCase{0, 0x40000002, 0x40000002},
                                         MergeCase{0x40000001, 0x40000002, 0x40000001},
                                         MergeCase{0x40000001, 0xC0000003, 0xC0000003},
                                         MergeCase{0x00000007, 0, 0}),
    ([](const testing::TestParamInfo<MergeCase>& info) {
        return testsupport::CaseName({testsupport::HexName(info.param.current), "then", testsupport::HexName(info.param.next)});
    }));

// Bit 31 alone decides: 0x7FFFFFFF is the last success and 0x80000000 the first failure.
TEST(IsSuccessTest, SeveritiesZeroAndOneSucceed) {
    for (DeviceStatus status : {0x00000000u, 0x3FFFFFFFu, 0x40000000u, 0x7FFFFFFFu}) EXPECT_TRUE(IsSuccess(status)) << status;
    for (DeviceStatus status : {0x80000000u, 0x90009000u, 0xBFFFFFFFu, 0xC0000000u, 0xFFFFFFFFu})
        EXPECT_FALSE(IsSuccess(status)) << status;
}

// A write that the driver refuses, and the status it must leave behind. The failure comes from a
// real operation instead of being set by hand, so the test also covers how it gets into the
// record.
struct FailedWriteCase {
    std::function<DeviceStatus(BoardContext*)> write;
    DeviceStatus expected;
};

class AfterAFailedWrite : public DeviceFixture, public testing::WithParamInterface<FailedWriteCase> {};

TEST_P(AfterAFailedWrite, EveryOperationIsInertAndGivesTheStatus) {
    NtDriver driver;
    driver.writesAccepted = false;
    display.answer = driver;
    BoardContext board = Board(OS_NT);
    // Both windows are set to non-zero addresses on purpose. With zero apertures the byte accesses
    // would be skipped as unmapped, and the test would pass without the status having stopped
    // them.
    board.registerAperture = 0x20000000;
    board.romAperture = 0x30000000;
    board.romSize = 0x10000;
    const DeviceStatus failed = GetParam().expected;
    EXPECT_EQ(GetParam().write(&board), failed);
    EXPECT_EQ(board.status, failed);

    // Drops the packet of the refused write, so that the emptiness check further down sees only
    // what the inert operations send.
    display.sent.clear();
    uint64_t readsBefore = clock.counterReads;
    // Marker values: an inert read must leave its output alone, unlike a read that runs and fails,
    // which stores zero.
    uint8_t byte = 0x5A;
    uint32_t word = 0xDEADBEEF;
    EXPECT_EQ(DelayMicroseconds(&board, 1000), failed);
    EXPECT_EQ(WriteRegisterByte(&board, 0x1E4E, 0x12), failed);
    EXPECT_EQ(ReadRegisterByte(&board, 0x1E4E, &byte), failed);
    EXPECT_EQ(ReadRomByte(&board, 0, &byte), failed);
    EXPECT_EQ(ReadConfigByte(&board, 0x43, &byte), failed);
    EXPECT_EQ(ReadConfigDword(&board, 0x40, &word), failed);
    EXPECT_EQ(WriteConfigByte(&board, 0x04, 0x07), failed);
    EXPECT_EQ(WriteConfigDword(&board, 0x30, 0), failed);
    // Inert mappings must also keep the old apertures and ROM size; a mapping that runs and is
    // refused would clear the aperture.
    EXPECT_EQ(MapRegisterAperture(&board, 0xE7FFC000, 0x4000), failed);
    EXPECT_EQ(MapRomAperture(&board, 0xE1000000, 0x20000), failed);

    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(word, 0xDEADBEEFu);
    EXPECT_EQ(clock.counterReads, readsBefore) << "no delay at all";
    EXPECT_TRUE(memory.events.empty());
    EXPECT_TRUE(display.sent.empty());
    EXPECT_EQ(board.registerAperture, 0x20000000u);
    EXPECT_EQ(board.romAperture, 0x30000000u);
    EXPECT_EQ(board.romSize, 0x10000u);
    EXPECT_EQ(board.status, failed);

    // The same failed record is now put on the port path, to show that the status is looked at
    // before the path is chosen or a line is logged.
    board.osKind = OS_WIN9X;
    EXPECT_EQ(ReadConfigByte(&board, 0x43, &byte), failed);
    EXPECT_TRUE(ports.events.empty());
    EXPECT_EQ(log.Count(WIN9X_LINE), 0) << "an inert operation writes no line either";
}

// The two widths fail with different codes, 0x90009000 for a byte and 0x9000A000 for a dword, so
// the status tells which kind of write was refused.
INSTANTIATE_TEST_SUITE_P(
    Writes, AfterAFailedWrite,
    testing::Values(FailedWriteCase{[](BoardContext* b) { return WriteConfigByte(b, 0x04, 0x07); }, 0x90009000},
                    FailedWriteCase{[](BoardContext* b) { return WriteConfigDword(b, 0x30, 0xFFFFFFFF); }, 0x9000A000}),
    ([](const testing::TestParamInfo<FailedWriteCase>& info) { return info.index == 0 ? "config_byte" : "config_dword"; }));

using DeviceAccess = DeviceFixture;

// Severity one counts as success, so the read goes ahead. The call returns the status kept in the
// record, here 0x40000001, and not a fresh 0.
TEST_F(DeviceAccess, AWarningStatusStillLetsOperationsRun) {
    BoardContext board = Board(OS_NT);
    board.status = 0x40000001;
    board.registerAperture = 0x20000000;
    memory.readValue = 0x3C;
    uint8_t byte = 0;
    EXPECT_EQ(ReadRegisterByte(&board, 0x10, &byte), 0x40000001u);
    EXPECT_EQ(byte, 0x3C);
}

// A failed read cannot be told from a register holding zero: the output becomes 0 and the status
// stays 0. The non-zero start values prove that the zeros were stored by the calls.
TEST_F(DeviceAccess, AFailedNtConfigurationReadGivesZeroAndKeepsTheStatus) {
    display.escapeResult = 0;
    BoardContext board = Board(OS_NT);
    uint32_t word = 0xDEADBEEF;
    uint8_t byte = 0x5A;
    EXPECT_EQ(ReadConfigDword(&board, 0x00, &word), 0u);
    EXPECT_EQ(ReadConfigByte(&board, 0x43, &byte), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(byte, 0u);
    EXPECT_EQ(board.status, 0u);
}

// Under NT both accesses travel as escapes, with the value to write in the fourth word, and the
// ports stay untouched.
TEST_F(DeviceAccess, NtConfigurationGoesThroughTheDriverWithoutALogLine) {
    NtDriver driver;
    driver.configValue = 0x0D401D7B;
    display.answer = driver;
    BoardContext board = Board(OS_NT);
    uint32_t word = 0;
    EXPECT_EQ(ReadConfigDword(&board, 0x00, &word), 0u);
    EXPECT_EQ(word, 0x0D401D7Bu);
    EXPECT_EQ(WriteConfigDword(&board, 0x30, 0xE0000000), 0u);
    EXPECT_EQ(NtCalls(display.sent), (std::vector<std::vector<uint32_t>>{{FNNT_READ_CONFIG, 0x00, 4, 0},
                                                                        {FNNT_WRITE_CONFIG, 0x30, 4, 0xE0000000}}));
    EXPECT_TRUE(ports.events.empty());
    EXPECT_EQ(log.Count(WIN9X_LINE), 0);
}

// ---------------------------------------------------------------------------
// The port path

struct PortCase {
    const char* what;
    OsKind osKind;
    uint8_t bus;
    // The device byte as it goes into the address word, with the device number in its upper five
    // bits and the function in the lower three: 0x08 is device 1, function 0.
    uint8_t device;
    // Gives the value read, or for a write the returned status, which is why the write rows expect
    // 0.
    std::function<uint32_t(BoardContext*)> access;
    std::vector<std::string> events;
    uint32_t expected;
};

class PortPathTest : public DeviceFixture, public testing::WithParamInterface<PortCase> {};

// The address port and the data port work as a pair. An interrupt handler that selected another
// register between the two steps would redirect the data access, so cli must come before the
// address and sti after the data. The log gets one line for the whole access, not one for each
// port operation.
TEST_P(PortPathTest, SelectsTheRegisterThenUsesTheDataPortWithInterruptsMasked) {
    const PortCase& c = GetParam();
    ports.byteValue = 0xC8;
    ports.dwordValue = 0xC8001234;
    BoardContext board = Board(c.osKind);
    board.pciBus = c.bus;
    board.pciDevice = c.device;
    EXPECT_EQ(c.access(&board), c.expected);
    EXPECT_EQ(ports.events, c.events);
    EXPECT_EQ(log.Count(WIN9X_LINE), 1);
    EXPECT_EQ(board.status, 0u);
    EXPECT_TRUE(display.sent.empty());
}

uint32_t ByteRead(BoardContext* board, uint32_t reg) {
    uint8_t value = 0;
    ReadConfigByte(board, reg, &value);
    return value;
}

uint32_t DwordRead(BoardContext* board, uint32_t reg) {
    uint32_t value = 0;
    ReadConfigDword(board, reg, &value);
    return value;
}

// The address word is 0x80000000 plus bus << 16, device byte << 8 and the register with its low
// two bits kept. Those two bits also pick the data port from 0xCFC up. Register 0x43 on bus 1,
// device byte 0x08 gives 0x80010843 and port 0xCFF; register 0x41 on bus 2, device byte 0x10 gives
// 0x80021041 and port 0xCFD.
INSTANTIATE_TEST_SUITE_P(
    Accesses, PortPathTest,
    testing::Values(
        PortCase{"byte read", OS_WIN9X, 1, 0x08, [](BoardContext* b) { return ByteRead(b, 0x43); },
                 {"cli", "out32 cf8 80010843", "in8 cff", "sti"}, 0xC8},
        PortCase{"word read", OS_WIN9X, 1, 0x08, [](BoardContext* b) { return DwordRead(b, 0x40); },
                 {"cli", "out32 cf8 80010840", "in32 cfc", "sti"}, 0xC8001234},
        PortCase{"byte write", OS_WIN9X, 2, 0x10, [](BoardContext* b) { return WriteConfigByte(b, 0x41, 0x5A); },
                 {"cli", "out32 cf8 80021041", "out8 cfd 5a", "sti"}, 0},
        PortCase{"word write", OS_WIN9X, 0xFF, 0xF8,
                 [](BoardContext* b) { return WriteConfigDword(b, 0x30, 0xFFFFFFFF); },
                 {"cli", "out32 cf8 80fff830", "out32 cfc ffffffff", "sti"}, 0},
        PortCase{"other systems too", OS_OTHER, 0, 0, [](BoardContext* b) { return ByteRead(b, 0x02); },
                 {"cli", "out32 cf8 80000002", "in8 cfe", "sti"}, 0xC8}),
    ([](const testing::TestParamInfo<PortCase>& info) { return testsupport::CaseName({info.param.what}); }));

// ---------------------------------------------------------------------------
// Mappings

TEST_F(DeviceAccess, MapRegisterApertureOnWin9xWritesThreeLines) {
    // The command byte reads as 0x01 and goes back as 0x03: bit 1, memory decoding, is added and
    // the other bits are kept. That read and that write log one line each, and the mapping adds
    // the third.
    display.Reply(PACKET_9X_OUTPUT_SIZE, {{0, 0}, {4, 0x30000000}});
    ports.byteValue = 0x01;
    BoardContext board = Board(OS_WIN9X);
    board.pciBus = 1;
    EXPECT_EQ(MapRegisterAperture(&board, 0xE7FFC000, 0x4000), 0u);
    EXPECT_EQ(board.registerAperture, 0x30000000u);
    EXPECT_EQ(log.Count(WIN9X_LINE), 3);
    EXPECT_EQ(ports.events, (std::vector<std::string>{"cli", "out32 cf8 80010004", "in8 cfc", "sti", "cli",
                                                      "out32 cf8 80010004", "out8 cfc 03", "sti"}));
    ASSERT_EQ(display.sent.size(), 1u);
    EXPECT_EQ(Word(display.sent[0].packet, 12), FN9X_MAP_MEMORY);
    EXPECT_EQ(Word(display.sent[0].packet, 16), 0xE7FFC000u);
    EXPECT_EQ(Word(display.sent[0].packet, 20), 0x4000u);
}

// On this path only the register mapping touches the command register, so the single line is the
// mapping's own. The first reply word is 1 here and 0 in the register test, and the mapping
// succeeds with either.
TEST_F(DeviceAccess, MapRomApertureOnWin9xWritesOneLineAndLeavesTheCommandRegister) {
    display.Reply(PACKET_9X_OUTPUT_SIZE, {{0, 1}, {4, 0x30100000}});
    BoardContext board = Board(OS_WIN9X);
    EXPECT_EQ(MapRomAperture(&board, 0xE1000000, 0x20000), 0u);
    EXPECT_EQ(board.romAperture, 0x30100000u);
    EXPECT_EQ(board.romSize, 0x20000u);
    EXPECT_EQ(log.Count(WIN9X_LINE), 1);
    EXPECT_TRUE(ports.events.empty());
}

// Memory decoding has to be on before a window is of use, so each mapping reads the command byte,
// writes it back with bit 1 added (0x05 becomes 0x07) and only then maps. The double does not
// remember writes, so the second mapping sees 0x05 again and repeats the whole sequence.
TEST_F(DeviceAccess, NtMappingsSetTheMemoryEnableBitFirst) {
    NtDriver driver;
    driver.configValue = 0x05;
    display.answer = driver;
    BoardContext board = Board(OS_NT);
    EXPECT_EQ(MapRegisterAperture(&board, 0xE7FFC000, 0x4000), 0u);
    EXPECT_EQ(board.registerAperture, 0x20000000u);
    // A different address for the ROM shows that each mapping fills its own field.
    driver.mapped = 0x21000000;
    display.answer = driver;
    EXPECT_EQ(MapRomAperture(&board, 0xE1000000, 0x10000), 0u);
    EXPECT_EQ(board.romAperture, 0x21000000u);
    EXPECT_EQ(board.romSize, 0x10000u);
    EXPECT_EQ(NtCalls(display.sent),
              (std::vector<std::vector<uint32_t>>{{FNNT_READ_CONFIG, 0x04, 1, 0},
                                                  {FNNT_WRITE_CONFIG, 0x04, 1, 0x07},
                                                  {FNNT_MAP_MEMORY, 0xE7FFC000, 0x4000, 0},
                                                  {FNNT_READ_CONFIG, 0x04, 1, 0},
                                                  {FNNT_WRITE_CONFIG, 0x04, 1, 0x07},
                                                  {FNNT_MAP_MEMORY, 0xE1000000, 0x10000, 0}}));
    EXPECT_EQ(log.Count(WIN9X_LINE), 0);
}

// The status is held against a mapping on entry, not between its steps. Here it is still clean at
// the start, so the refused command write is recorded and returned while the mapping goes on and
// fills the aperture. A caller can therefore get a failed status together with a mapped window.
TEST_F(DeviceAccess, AFailedCommandWriteDoesNotStopTheMapping) {
    NtDriver driver;
    driver.writesAccepted = false;
    display.answer = driver;
    BoardContext board = Board(OS_NT);
    EXPECT_EQ(MapRegisterAperture(&board, 0xE7FFC000, 0x4000), 0x90009000u);
    EXPECT_EQ(board.registerAperture, 0x20000000u);
}

// A refused mapping replaces the old aperture with zero but records no failure. Callers have to
// look at the aperture, since the returned status is 0.
TEST_F(DeviceAccess, AFailedMappingLeavesZeroAndTheStatus) {
    NtDriver driver;
    driver.mapped = 0;
    display.answer = driver;
    BoardContext board = Board(OS_NT);
    board.registerAperture = 0x12345678;
    EXPECT_EQ(MapRegisterAperture(&board, 0xE7FFC000, 0x4000), 0u);
    EXPECT_EQ(board.registerAperture, 0u);
}

// ---------------------------------------------------------------------------
// Byte access

TEST_F(DeviceAccess, EachByteAccessIsOneAccessInProgramOrder) {
    // Repeated accesses to a device register are not redundant, as each may have an effect on the
    // device. Two equal writes and two equal reads must therefore all reach memory, in order, at
    // aperture plus offset: 0x20000000 + 0x1E4E is 0x20001E4E.
    BoardContext board = Board(OS_NT);
    board.registerAperture = 0x20000000;
    board.romAperture = 0x30000000;
    board.romSize = 0x100;
    memory.readValue = 0xA5;
    uint8_t control = 0;
    uint8_t rom = 0;
    EXPECT_EQ(WriteRegisterByte(&board, 0x1E4E, 0x0A), 0u);
    EXPECT_EQ(WriteRegisterByte(&board, 0x1E4E, 0x0A), 0u);
    EXPECT_EQ(ReadRegisterByte(&board, 0x1E4E, &control), 0u);
    EXPECT_EQ(ReadRegisterByte(&board, 0x1E4E, &control), 0u);
    EXPECT_EQ(ReadRomByte(&board, 0, &rom), 0u);
    EXPECT_EQ(ReadRomByte(&board, 0x12345, &rom), 0u) << "offsets are not held against the mapped length";
    EXPECT_EQ(memory.events, (std::vector<std::string>{"w 20001e4e 0a", "w 20001e4e 0a", "r 20001e4e", "r 20001e4e",
                                                       "r 30000000", "r 30012345"}));
    EXPECT_EQ(control, 0xA5);
    EXPECT_EQ(rom, 0xA5);
}

// Skipping is silent: the status stays 0 and the output keeps its old value, so a caller cannot
// learn from the result that nothing was read.
TEST_F(DeviceAccess, AnUnmappedWindowIsNotTouched) {
    BoardContext board = Board(OS_NT);
    uint8_t value = 0x5A;
    EXPECT_EQ(WriteRegisterByte(&board, 0x1E4E, 0x0A), 0u);
    EXPECT_EQ(ReadRegisterByte(&board, 0x1E4E, &value), 0u);
    EXPECT_EQ(ReadRomByte(&board, 0, &value), 0u);
    EXPECT_TRUE(memory.events.empty());
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(board.status, 0u);
}

// ---------------------------------------------------------------------------
// Delays

struct DelayCase {
    uint64_t frequency;
    uint32_t microseconds;
    // How far the fake counter moves on each read.
    uint64_t step;
    uint64_t waited;  // counter ticks from the first read to the last
};

class DelayTest : public DeviceFixture, public testing::WithParamInterface<DelayCase> {};

TEST_P(DelayTest, SpinsOnTheCounterUntilTheTicksHavePassed) {
    const DelayCase& c = GetParam();
    clock.frequency = c.frequency;
    // Takes the frequency from the clock, so it must run after the frequency is set and before the
    // first delay.
    InitDelayTimer();
    clock.frequency = 1;  // read once: later changes do not matter
    clock.step = c.step;
    BoardContext board = Board(OS_NT);
    uint64_t readsBefore = clock.counterReads;
    // The counter moves on before a read returns, so the delay's first reading is one step past
    // the present value.
    uint64_t start = clock.counter + c.step;
    EXPECT_EQ(DelayMicroseconds(&board, c.microseconds), 0u);
    EXPECT_EQ(clock.counter - start, c.waited);
    // One read for the start and one for each step waited: 10000000 ticks in steps of 1000000 make
    // 11 reads.
    EXPECT_EQ(clock.counterReads - readsBefore, 1 + c.waited / c.step);
}

// The wait is frequency times microseconds over 1000000, rounded down: 3579545 Hz for 1000 us
// gives 3579 ticks. Where that comes to 0, as with 999 us at 1000 Hz or a frequency of 0, one
// further read is still made. The longest delay at 10 MHz needs 42949672950 ticks, more than 32
// bits hold, and ends on the first step past that, 43000000000.
INSTANTIATE_TEST_SUITE_P(Frequencies, DelayTest,
                         testing::Values(DelayCase{3579545, 1000, 1, 3579}, DelayCase{10000000, 1, 1, 10},
                                         DelayCase{1000, 999, 1, 1}, DelayCase{0, 1000, 1, 1},
                                         DelayCase{10000000, 1000000, 1000000, 10000000},
                                         DelayCase{10000000, 0xFFFFFFFF, 1000000000, 43000000000ull}),
    ([](const testing::TestParamInfo<DelayCase>& info) {
        return testsupport::CaseName({std::to_string(info.param.microseconds) + "us", "at", std::to_string(info.param.frequency) + "Hz"});
    }));

}  // namespace
}  // namespace device_test
