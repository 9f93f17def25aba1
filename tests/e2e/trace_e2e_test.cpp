// The board's trace of one refresh unit, read as an engineer would: the
// serial link's dump decoded by sigrok-cli's SPI decoder, and the unit's
// framing and order checked from the decoded bytes alone; the escape lines
// of a parallel part's page.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash/serial.h"
#include "scenario.h"
#include "tests/support/case_name.h"

namespace e2e {
namespace {

// The compact axis is read as it is; the virtual clock's idle stretches are
// shortened by the reader, which would otherwise make a sample of each
// nanosecond.
constexpr const char* SIGROK_DECODE =
    "sigrok-cli -I %s -i '%s' -P spi:clk=clk:mosi=mosi:miso=miso:cs=cs "
    "-A spi=mosi-transfer:miso-transfer --protocol-decoder-jsontrace";

// One chip-select window as the decoder saw it.
struct Command {
    // Both directions are clocked together, so miso[i] came in while mosi[i] went out and the two
    // have equal length. The opcode is mosi[0], a status answer is miso[1], and read data starts
    // after the opcode and address bytes.
    std::vector<uint8_t> mosi;
    std::vector<uint8_t> miso;
};

// The shell's own lookup returns zero when the program is on the path; its output is thrown away.
bool SigrokInstalled() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

// Returns what the command wrote to standard output. The status is the raw one from pclose, zero
// only for a clean exit, and is left untouched when the pipe cannot be opened, so the caller must
// set a failing value first.
std::string RunCapturing(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[65536];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, read);
    *status = pclose(pipe);
    return output;
}

// Splits at white space and reads each word in base 16: "06 0C" gives {0x06, 0x0C}. Empty text
// gives no bytes, and a word that does not start as a number makes stoul throw, which fails the
// test.
std::vector<uint8_t> HexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

// The field "key": "value" of one line of the decoder's JSON trace.
std::string Field(const std::string& line, const std::string& key) {
    // The marker includes the opening quote, so only text values are found. A number such as the
    // time stamp has to be cut out separately.
    std::string marker = "\"" + key + "\": \"";
    size_t start = line.find(marker);
    if (start == std::string::npos) return {};
    start += marker.size();
    return line.substr(start, line.find('"', start) - start);
}

// The decoder writes each window's transfers as begin events, MISO and MOSI
// with the same time stamp.
std::vector<Command> DecodeWindows(const std::string& json) {
    // Events with equal stamps fill one Command and a new stamp opens the next: stamps 5, 5, 9
    // give two windows, the first with both directions filled.
    std::vector<Command> commands;
    std::string lastStamp;
    for (const std::string& line : Lines(json)) {
        // End events are skipped; otherwise each transfer would be taken up a second time.
        if (line.find("\"ph\": \"B\"") == std::string::npos) continue;
        size_t stampAt = line.find("\"ts\": ");
        // The stamp stays text, key included, because it is only compared for equality.
        std::string stamp = line.substr(stampAt, line.find(',', stampAt) - stampAt);
        if (commands.empty() || stamp != lastStamp) commands.emplace_back();
        lastStamp = stamp;
        std::string tid = Field(line, "tid");
        (tid == "MOSI transfer" ? commands.back().mosi : commands.back().miso) = HexBytes(Field(line, "name"));
    }
    return commands;
}

// The address follows the opcode, highest byte first: 00 80 00 gives 0x8000, or 32768. The command
// must hold at least 1 + addressBytes bytes, which callers assert beforehand.
uint32_t Address(const Command& command, uint32_t addressBytes) {
    uint32_t address = 0;
    for (uint32_t i = 1; i <= addressBytes; ++i) address = address << 8 | command.mosi[i];
    return address;
}

struct SerialKind {
    const char* part;
    const char* revision;       // empty: the chip's default
    const char* until;          // the second unit is done by then
    uint32_t unitSize;
    // An erase is checked with three address bytes whatever stands here.
    uint32_t addressBytes;      // of reads and programs
    uint8_t eraseOpcode;        // 0: pages are written without an erase
    // "compact" is read as plain VCD; any other value has the reader compress the time axis.
    const char* traceTime;
};

class SerialUnitTrace : public testing::TestWithParam<SerialKind> {};

// Walks the decoded windows once, carrying protection level, erase, programmed bytes and read-back
// along, so each command is judged by what came before it.
TEST_P(SerialUnitTrace, DecodesToAUnitFramedAndOrderedAsThePartRequires) {
    if (!SigrokInstalled()) GTEST_SKIP() << "sigrok-cli is not installed (scripts/setup.sh installs it): the trace is not decoded";
    const SerialKind& kind = GetParam();
    Scenario board("D", kind.part, {"\"HVIndex\"=dword:00000000"});
    if (*kind.revision != 0) board.SetBoardValue("revision", kind.revision);
    board.SetBoardValue("trace", "unit.vcd");
    // Counting starts at 0, so this records the second unit alone. For serial-a that is bytes
    // 32768 to 65535.
    board.SetBoardValue("trace-from", "1");
    board.SetBoardValue("trace-units", "1");
    board.SetBoardValue("trace-time", kind.traceTime);
    // Read before the run, so the traced bytes are compared with the contents the board started
    // with, not with what the run left.
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    Outcome run = board.RunUntil(kind.until);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_THAT(run.err, testing::HasSubstr("#001 - ")) << "the second unit ran";

    char command[512];
    bool compact = std::string(kind.traceTime) == "compact";
    std::snprintf(command, sizeof(command), SIGROK_DECODE, compact ? "vcd" : "vcd:compress=1000",
                  (board.state() + "/unit.vcd").c_str());
    // Stays -1 if the pipe cannot be opened, so the assertion on it fails.
    int status = -1;
    std::vector<Command> commands = DecodeWindows(RunCapturing(command, &status));
    ASSERT_EQ(status, 0) << command;
    ASSERT_FALSE(commands.empty()) << command;

    const uint32_t unit = kind.unitSize;  // unit 1 starts one unit in
    const uint32_t a = kind.addressBytes;
    // One flag for each byte of the unit, counted from the unit's start, so the part may be
    // programmed in pieces of any size and order.
    std::vector<bool> programmed(unit, false);
    bool erased = kind.eraseOpcode == 0;
    bool checkedFirst = false;
    bool readBack = false;
    uint32_t level = 3;  // the part is left protected between units
    // The number of windows stands for "no status write seen" and is ruled out before it is used
    // as an index.
    size_t lastWriteStatus = commands.size();
    for (size_t i = 0; i < commands.size(); ++i) {
        const Command& c = commands[i];
        SCOPED_TRACE("window " + std::to_string(i));
        ASSERT_FALSE(c.mosi.empty());
        ASSERT_EQ(c.miso.size(), c.mosi.size());
        uint8_t opcode = c.mosi[0];
        // An erase opcode of 0 means the part has none, so it must not match a command here.
        bool writes = opcode == SPI_WRITE_STATUS || opcode == SPI_PAGE_PROGRAM || (opcode == kind.eraseOpcode && opcode != 0);
        if (writes) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(commands[i - 1].mosi, std::vector<uint8_t>{SPI_WRITE_ENABLE}) << "write enable first";
            // Busy polled until clear, nothing else in between.
            size_t poll = i + 1;
            // Stops at the first window that is no status read or that shows the part ready. With
            // a write in window 2, busy in 3 and 4 and ready in 5, poll ends at 5. The outer loop
            // still visits these windows for their own checks.
            while (poll < commands.size() && commands[poll].mosi[0] == SPI_READ_STATUS && (commands[poll].miso[1] & SPI_STATUS_BUSY) != 0)
                ++poll;
            ASSERT_LT(poll, commands.size()) << "the unit ends while the part is busy";
            EXPECT_EQ(commands[poll].mosi[0], SPI_READ_STATUS) << "the next command came before the part was ready";
            EXPECT_GT(poll, i + 1) << "the part was busy at least once";
        }
        switch (opcode) {
        case SPI_WRITE_ENABLE:
        case SPI_READ_STATUS:
            EXPECT_EQ(c.mosi.size(), opcode == SPI_WRITE_ENABLE ? 1u : 2u);
            break;
        case SPI_WRITE_STATUS:
            ASSERT_EQ(c.mosi.size(), 2u);
            // Bits 2 and 3 are the protection level: 0x0C gives 3, 0x00 gives 0.
            level = c.mosi[1] >> 2 & 3;
            EXPECT_TRUE(c.mosi[1] == 0x00 || c.mosi[1] == 0x0C) << int(c.mosi[1]);
            lastWriteStatus = i;
            break;
        case SPI_PAGE_PROGRAM: {
            ASSERT_GT(c.mosi.size(), 1 + a);
            EXPECT_EQ(level, 0u) << "programmed while protected";
            EXPECT_TRUE(erased) << "programmed before the erase";
            EXPECT_FALSE(readBack) << "programmed after the read-back";
            uint32_t at = Address(c, a);
            uint32_t length = static_cast<uint32_t>(c.mosi.size() - 1 - a);
            ASSERT_GE(at, unit);
            // The program must lie inside the unit: with 64-byte units it starts at 64 or later
            // and ends at 128 at the latest.
            ASSERT_LE(at + length, 2 * unit);
            // A refresh writes back what was there, so the data sent must equal the image at the
            // same absolute address.
            EXPECT_TRUE(std::equal(c.mosi.begin() + 1 + a, c.mosi.end(), image.begin() + at)) << "at " << at;
            for (uint32_t k = 0; k < length; ++k) programmed[at - unit + k] = true;
            break;
        }
        // Two reads are expected and told apart by the flags: with no byte programmed it is the
        // look before writing, otherwise it is the read-back and every byte must be programmed.
        case SPI_READ_DATA:
            // The unit, no byte more: each of its reads is a third of the traffic.
            ASSERT_EQ(c.mosi.size(), 1 + a + unit) << "the unit read whole";
            EXPECT_EQ(Address(c, a), unit);
            EXPECT_TRUE(std::equal(c.miso.begin() + 1 + a, c.miso.end(), image.begin() + unit));
            if (std::count(programmed.begin(), programmed.end(), true) == 0) {
                EXPECT_FALSE(checkedFirst) << "the unit read twice before its write";
                checkedFirst = true;  // the flash still holds the image there: the unit may be written
                break;
            }
            EXPECT_EQ(std::count(programmed.begin(), programmed.end(), false), 0) << "read back before it was all programmed";
            readBack = true;
            break;
        // Only the part's own erase is allowed here. It must come once, unprotected, at the unit's
        // start.
        default:
            ASSERT_EQ(opcode, kind.eraseOpcode) << "unknown command " << int(opcode);
            ASSERT_EQ(c.mosi.size(), 4u);
            EXPECT_EQ(level, 0u) << "erased while protected";
            EXPECT_FALSE(erased) << "erased twice";
            EXPECT_EQ(Address(c, 3), unit);
            erased = true;
            break;
        }
    }
    // The loop judges only the commands it meets. These flags catch a step that never came.
    EXPECT_TRUE(checkedFirst) << "the unit was written without looking at the flash first";
    EXPECT_TRUE(erased);
    EXPECT_TRUE(readBack);
    ASSERT_LT(lastWriteStatus, commands.size());
    EXPECT_EQ(commands[lastWriteStatus].mosi[1], 0x0C) << "protection restored at the end";
    const Command& last = commands.back();
    // The part's own answer is checked as well as the value sent to it: the last window must be a
    // status read showing level 3.
    EXPECT_EQ(last.mosi[0], SPI_READ_STATUS);
    EXPECT_EQ(last.miso[1] >> 2 & 3, 3) << "the part is left protected";
}

// Both serial-a cases differ only in the time axis, so the case name needs the trace time to stay
// unique. The EEPROM cases take two address bytes and no erase.
INSTANTIATE_TEST_SUITE_P(
    Parts, SerialUnitTrace,
    testing::Values(SerialKind{"serial-a", "", "2003-03-10 14:24:30.000", 32768, 3, SPI_SECTOR_ERASE_A, "compact"},
                    SerialKind{"serial-a", "", "2003-03-10 14:24:30.000", 32768, 3, SPI_SECTOR_ERASE_A, "virtual"},
                    SerialKind{"serial-b", "", "2003-03-10 14:24:30.000", 32768, 3, SPI_SECTOR_ERASE_B, "compact"},
                    SerialKind{"eeprom-32k", "0x40", "2003-03-10 14:22:30.000", 64, 2, 0, "compact"},
                    SerialKind{"eeprom-64k", "0x40", "2003-03-10 14:22:30.000", 128, 2, 0, "compact"}),
    [](const testing::TestParamInfo<SerialKind>& info) { return testsupport::CaseName({info.param.part, info.param.traceTime}); });

TEST(ParallelUnitTrace, GivesTheEscapesOfOnePageInOrder) {
    Scenario board("A0", "parallel-32k", {"\"HVIndex\"=dword:00000000"});
    board.SetBoardValue("trace", "escapes.txt");
    board.SetBoardValue("trace-from", "2");
    // Unit 2 of 64 bytes starts at 2 * 64 = 128, the 0x80 of the write below. Both reads take the
    // 256 bytes from 0 around it.
    board.SetBoardValue("trace-units", "1");
    Outcome run = board.RunUntil("2003-03-10 14:22:30.000");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    for (const std::string& line : Lines(testsupport::ReadFileText(board.state() + "/escapes.txt")))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    // The page is compared with the image, written, then read back.
    ASSERT_EQ(lines.size(), 3u) << testsupport::ReadFileText(board.state() + "/escapes.txt");
    // The pattern has to match the whole line, so extra text or a result short of the length
    // fails.
    EXPECT_THAT(lines[0], testing::MatchesRegex("[0-9]+\\.[0-9]{6} nt-read-block offset=0x00000000 length=256 result=256"));
    EXPECT_THAT(lines[1], testing::MatchesRegex("[0-9]+\\.[0-9]{6} nt-write-block offset=0x00000080 length=64 result=64"));
    EXPECT_THAT(lines[2], testing::MatchesRegex("[0-9]+\\.[0-9]{6} nt-read-block offset=0x00000000 length=256 result=256"));
}

}  // namespace
}  // namespace e2e
