// Board files: defaults, the written form read back, clear refusals, and
// boards loaded from them keeping their flash across a reload.
#include <filesystem>

#include <gtest/gtest.h>

#include "board_fixture.h"
#include "device/board_context.h"
#include "sim/board.h"
#include "sim/board_file.h"
#include "temp_folder.h"
#include "tests/support/case_name.h"

namespace sim_test {
namespace {

// One set of board keys and the values that must come out of it. The settings hold only the keys a
// board file would give, and the other members are what DescribeBoard must fill in or take over
// from them.
struct DefaultsCase {
    sim::BoardSettings settings;
    uint32_t deviceId;
    uint8_t revision;
    sim::PartKind part;
    uint8_t optionByte;
    uint32_t romSize;
};

class BoardDefaults : public testing::TestWithParam<DefaultsCase> {};

// Calls DescribeBoard directly on the settings, so no file is read and "test" merely stands where
// the file name would go in an error. The ASSERT stops a refused case before its half-filled
// description is compared.
TEST_P(BoardDefaults, FollowTheChipAndThePart) {
    const DefaultsCase& c = GetParam();
    sim::BoardDescription board;
    std::string error;
    ASSERT_TRUE(sim::DescribeBoard(c.settings, "test", &board, &error)) << error;
    EXPECT_EQ(board.deviceId, c.deviceId);
    EXPECT_EQ(board.revision, c.revision);
    EXPECT_EQ(board.part, c.part);
    EXPECT_EQ(board.optionByte, c.optionByte);
    EXPECT_EQ(board.romSize, c.romSize);
    // The bus, device and display name are not part of DefaultsCase because no case sets their
    // keys, so the same three defaults must hold for each chip.
    EXPECT_EQ(board.pciBus, 1);
    EXPECT_EQ(board.pciDevice, 0);
    EXPECT_EQ(board.displayName, "\\\\.\\DISPLAY1");
}

// Defaults follow one another: chip, then revision, then part, then option byte and ROM size. Chip
// C alone gets revision 0x80, so a SerialA part, option byte 0x48 and 131072 bytes. With revision
// 0x7F the same chip gets Eeprom64K, 0x40 and 65536. A given key replaces only its own link and
// what hangs on it: naming eeprom-32k for chip D leaves the revision at 0x80 but brings the ROM
// down to 32768. The last case shows a ROM size set apart from its part.
INSTANTIATE_TEST_SUITE_P(
    Chips, BoardDefaults,
    testing::Values(
        DefaultsCase{{{"chip", {"A0"}}, {"contents", {"a.bin"}}}, DEVID_A0, 0, sim::PartKind::Parallel64K, 0x40, 65536},
        DefaultsCase{{{"chip", {"B1"}}, {"contents", {"a.bin"}}}, DEVID_B1, 0, sim::PartKind::Parallel64K, 0x40, 65536},
        DefaultsCase{{{"chip", {"C"}}, {"contents", {"a.bin"}}}, DEVID_C, 0x80, sim::PartKind::SerialA, 0x48, 131072},
        DefaultsCase{{{"chip", {"C"}}, {"revision", {"0"}}, {"contents", {"a.bin"}}}, DEVID_C, 0,
                     sim::PartKind::Parallel64K, 0x40, 65536},
        DefaultsCase{{{"chip", {"C"}}, {"revision", {"0x7F"}}, {"contents", {"a.bin"}}}, DEVID_C, 0x7F,
                     sim::PartKind::Eeprom64K, 0x40, 65536},
        DefaultsCase{{{"chip", {"D"}}, {"contents", {"a.bin"}}}, DEVID_D, 0x80, sim::PartKind::SerialA, 0x48, 131072},
        DefaultsCase{{{"chip", {"D"}}, {"revision", {"0x10"}}, {"contents", {"a.bin"}}}, DEVID_D, 0x10,
                     sim::PartKind::Eeprom64K, 0x40, 65536},
        DefaultsCase{{{"chip", {"D"}}, {"part", {"eeprom-32k"}}, {"contents", {"a.bin"}}}, DEVID_D, 0x80,
                     sim::PartKind::Eeprom32K, 0x40, 32768},
        DefaultsCase{{{"chip", {"D"}}, {"part", {"serial-b"}}, {"option-byte", {"0x08"}}, {"contents", {"a.bin"}}},
                     DEVID_D, 0x80, sim::PartKind::SerialB, 0x08, 131072},
        DefaultsCase{{{"chip", {"A1"}}, {"part", {"none"}}}, DEVID_A1, 0, sim::PartKind::None, 0x00, 0},
        DefaultsCase{{{"chip", {"0x1234"}}, {"rom-size", {"4096"}}, {"contents", {"a.bin"}}}, 0x1234, 0,
                     sim::PartKind::Parallel64K, 0x40, 4096}),
    ([](const testing::TestParamInfo<DefaultsCase>& info) {
        // The test name is built from the keys and values of the case, so two cases with the same
        // settings would clash. The contents key is left out because it is a.bin wherever it
        // appears and tells no cases apart.
        std::vector<std::string> parts;
        for (const auto& [key, setting] : info.param.settings)
            if (key != "contents") parts.insert(parts.end(), {key, setting.value});
        return testsupport::CaseName(parts);
    }));

// Starts from chip C and moves values off their defaults, so a key lost in writing or reading
// cannot be hidden by the default that replaces it. For example the revision is 0x81 where chip C
// gives 0x80, and the ROM size 65536 where it gives 131072.
sim::BoardDescription EveryKeySet() {
    sim::BoardDescription board = Describe("C");
    board.revision = 0x81;
    board.part = sim::PartKind::SerialB;
    board.optionByte = 0xC8;
    board.wordF4 = 0x00000006;
    board.romSize = 65536;
    // The space inside the name must survive, although spaces around a value are dropped when the
    // file is read.
    board.contents = "flash/board one.bin";
    board.pciBus = 4;
    board.pciDevice = 0x2B;
    board.displayName = "\\\\.\\DISPLAY3";
    // Both fault structures are filled by position. A member added or moved in either one shifts
    // the values after it, so this list and the next must change along with them.
    board.faults = {7, 0x80000104, 0x80000105, true, true, true, true, true};
    board.partFaults = {true, true, 2, 3, 4, 5, true, 812, true, 0xDEADBEEF, 24, 0xC0FFEE};
    board.trace = "traces/link.vcd";
    board.traceWindow = {3, 2};
    board.traceTime = sim::TraceTime::Virtual;
    return board;
}

// Takes each board through FormatBoardFile, a real file and ReadBoardFile, then compares both the
// text and the fields. Two boards are mostly defaults and the third has its values changed, which
// covers empty as well as filled keys.
TEST(BoardFile, WhatIsWrittenReadsBackTheSame) {
    TempFolder folder;
    for (const sim::BoardDescription& board : {Describe("A0"), Describe("D"), EveryKeySet()}) {
        std::string text = sim::FormatBoardFile(board);
        testsupport::WriteFileText(folder / "board.txt", text);
        sim::BoardDescription read;
        std::string error;
        ASSERT_TRUE(sim::ReadBoardFile(folder / "board.txt", &read, &error)) << error << "\n" << text;
        // Equal text alone is not enough: a field that FormatBoardFile left out would be missing
        // from both texts and still match. The field comparisons below catch that.
        EXPECT_EQ(sim::FormatBoardFile(read), text);
        EXPECT_EQ(read.deviceId, board.deviceId);
        EXPECT_EQ(read.contents, board.contents);
        EXPECT_EQ(read.faults.failEscapeNumber, board.faults.failEscapeNumber);
        EXPECT_EQ(read.faults.namedDcFails, board.faults.namedDcFails);
        EXPECT_EQ(read.partFaults.dropProgramCount, board.partFaults.dropProgramCount);
        EXPECT_EQ(read.partFaults.noIdentification, board.partFaults.noIdentification);
        EXPECT_EQ(read.partFaults.powerCutAfter, board.partFaults.powerCutAfter);
        EXPECT_EQ(read.partFaults.powerCutTear, board.partFaults.powerCutTear);
        EXPECT_EQ(read.partFaults.powerCutSeed, board.partFaults.powerCutSeed);
        EXPECT_EQ(read.partFaults.decayBitsPerWeek, board.partFaults.decayBitsPerWeek);
        EXPECT_EQ(read.partFaults.decaySeed, board.partFaults.decaySeed);
        EXPECT_EQ(read.displayName, board.displayName);
        EXPECT_EQ(read.pciDevice, board.pciDevice);
        EXPECT_EQ(read.wordF4, board.wordF4);
        EXPECT_EQ(read.trace, board.trace);
        EXPECT_EQ(read.traceWindow.first, board.traceWindow.first);
        EXPECT_EQ(read.traceWindow.count, board.traceWindow.count);
        EXPECT_EQ(read.traceTime, board.traceTime);
        // The newline in front ties the match to the start of a line, and the one behind it to the
        // whole value. An empty trace must be written as "trace =" with no space after the sign.
        EXPECT_NE(text.find(board.trace.empty() ? "\ntrace =\n" : "\ntrace = " + board.trace + "\n"),
                  std::string::npos)
            << "the trace key is shown even when empty\n" << text;
    }
}

TEST(BoardFile, TakesCommentsBlankLinesSpacesAndCrLf) {
    TempFolder folder;
    // Each line bends the layout in its own way: spaces missing on one or both sides of the sign,
    // indentation, a tab before a comment, an empty line, and CR LF endings throughout. A carriage
    // return left on a value would spoil the name x.bin or make a number unreadable.
    testsupport::WriteFileText(folder / "board.txt",
              "# a board\r\n\r\n   chip=B0  \r\n\t# indented comment\r\nrevision =0x2\r\ncontents= x.bin\r\n"
              "io-disabled = yes\r\nfail-function = 2147483910\r\nbus = 010\r\n");
    sim::BoardDescription board;
    std::string error;
    ASSERT_TRUE(sim::ReadBoardFile(folder / "board.txt", &board, &error)) << error;
    EXPECT_EQ(board.deviceId, DEVID_B0);
    EXPECT_EQ(board.revision, 2);
    EXPECT_EQ(board.contents, "x.bin");
    EXPECT_TRUE(board.faults.ioDisabled);
    // The decimal 2147483910 is 2147483648 + 262, which is 0x80000106. Numbers may be written
    // either way, and the value needs all 32 bits unsigned.
    EXPECT_EQ(board.faults.failFunction, 0x80000106u);
    EXPECT_EQ(board.pciBus, 10) << "a leading zero is not octal";
}

// What a power cut leaves of the board file: the same file, comments and
// all, with the cut taken out.
TEST(BoardFile, WithoutThePowerCutKeepsEveryOtherLine) {
    TempFolder folder;
    // The line endings are mixed on purpose and the cut line has stray spaces. Only that line may
    // be rewritten, to "power-cut-after = 0"; the CR LF after the chip line and the power-cut-tear
    // line must come through byte for byte.
    std::string text = "# a board\nchip = D\r\n  power-cut-after = 812  \npower-cut-tear = yes\n# end\n";
    testsupport::WriteFileText(folder / "board.txt", text);
    sim::BoardSettings settings;
    std::string error;
    ASSERT_TRUE(sim::ReadBoardSettings(folder / "board.txt", &settings, &error)) << error;
    std::string without;
    ASSERT_TRUE(sim::BoardFileWithoutPowerCut(folder / "board.txt", settings, &without, &error)) << error;
    EXPECT_EQ(without, "# a board\nchip = D\r\npower-cut-after = 0\npower-cut-tear = yes\n# end\n");
    // The settings are still good here, yet the call must fail, because the lines to keep come
    // from the file itself and not from the settings.
    EXPECT_FALSE(sim::BoardFileWithoutPowerCut(folder / "gone.txt", settings, &without, &error));
    EXPECT_NE(error.find("gone.txt"), std::string::npos) << error;
}

// A broken board file and the part of the message that must point at the fault. The text is a
// std::string rather than a C string because some cases hold NUL bytes, and those need an explicit
// length to get past the first NUL.
struct MalformedCase {
    const char* what;
    std::string text;
    std::string named;  // what the error line must contain
};

class MalformedBoardFile : public testing::TestWithParam<MalformedCase> {};

// Checks each broken file twice, through ReadBoardFile and through Board::Load, so that loading a
// board reports the same fault instead of hiding it or going on with a partial description.
TEST_P(MalformedBoardFile, GivesOneLineNamingTheFileAndTheFault) {
    TempFolder folder;
    std::string path = folder / "board.txt";
    testsupport::WriteFileText(path, GetParam().text);
    sim::BoardDescription board;
    std::string error;
    EXPECT_FALSE(sim::ReadBoardFile(path, &board, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().named), std::string::npos) << error;
    // A line break is not printable either, so this one check holds the message to a single line
    // as well as keeping control bytes out of it. The cast is needed because isprint is undefined
    // for negative char values.
    for (char c : error) ASSERT_TRUE(std::isprint(static_cast<unsigned char>(c))) << error;

    StillTime time;
    std::string loadError;
    EXPECT_EQ(sim::Board::Load(path, time, &loadError), nullptr);
    EXPECT_NE(loadError.find(GetParam().named), std::string::npos) << loadError;
}

// Where the expected text starts with a number between colons, it also fixes the line that is
// blamed. Several values sit just past a limit: 256 for a byte, 0x10000 for a 16-bit id,
// 4294967296 for a 32-bit count. The garbage case contains an equals sign, so it passes the 'key =
// value' check and fails on its key; its length of 14 counts the literal's closing NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, MalformedBoardFile,
    testing::Values(
        MalformedCase{"no equals sign", "chip D\n", ":1: expected 'key = value'"},
        MalformedCase{"unknown key", "chip = D\ncontents = a.bin\ncolour = red\n", ":3: unknown key 'colour'"},
        MalformedCase{"key twice", "chip = D\nchip = C\n", ":2: key 'chip' given twice"},
        MalformedCase{"unknown chip", "chip = E\ncontents = a.bin\n", ":1: bad value 'E' for chip"},
        MalformedCase{"chip id too wide", "chip = 0x10000\ncontents = a.bin\n", "bad value '0x10000' for chip"},
        MalformedCase{"revision too large", "chip = D\nrevision = 256\ncontents = a.bin\n", ":2: bad value '256' for revision"},
        MalformedCase{"negative revision", "chip = D\nrevision = -1\ncontents = a.bin\n", "bad value '-1' for revision"},
        MalformedCase{"hex prefix without digits", "chip = D\nrevision = 0x\ncontents = a.bin\n", "bad value '0x'"},
        MalformedCase{"option byte too large", "chip = D\noption-byte = 0x1FF\ncontents = a.bin\n", "for option-byte"},
        MalformedCase{"rom size not a power of two", "chip = D\nrom-size = 3000\ncontents = a.bin\n", "for rom-size"},
        MalformedCase{"rom size too small", "chip = D\nrom-size = 1024\ncontents = a.bin\n", "for rom-size"},
        MalformedCase{"unknown part", "chip = D\npart = floppy\ncontents = a.bin\n", "bad value 'floppy' for part"},
        MalformedCase{"not yes or no", "chip = D\ncontents = a.bin\nno-display = maybe\n", "for no-display (yes or no)"},
        MalformedCase{"empty contents", "chip = D\ncontents =\n", "bad value '' for contents"},
        // A NUL would cut the name short where it is opened; control bytes do not show back.
        MalformedCase{"NUL in the contents name", std::string("chip = D\ncontents = fla\0sh.bin\n", 31),
                      ":2: bad value 'fla?sh.bin' for contents"},
        MalformedCase{"control byte in the trace name", "chip = D\ncontents = a.bin\ntrace = link\x01.vcd\n",
                      ":3: bad value 'link?.vcd' for trace"},
        MalformedCase{"control byte in the display name", "chip = D\ncontents = a.bin\ndisplay-name = \\\\.\\DISP\x1bLAY1\n",
                      ":3: bad value '\\\\.\\DISP?LAY1' for display-name"},
        MalformedCase{"display name too long", "chip = D\ncontents = a.bin\ndisplay-name = " + std::string(32, 'N') + "\n",
                      "for display-name"},
        MalformedCase{"count too large", "chip = D\ncontents = a.bin\nfail-escape = 4294967296\n", "for fail-escape"},
        MalformedCase{"trace unit not a number", "chip = D\ncontents = a.bin\ntrace-from = two\n", "for trace-from"},
        MalformedCase{"trace time of another kind", "chip = D\ncontents = a.bin\ntrace-time = real\n",
                      ":3: bad value 'real' for trace-time"},
        MalformedCase{"trace count too large", "chip = D\ncontents = a.bin\ntrace-units = 4294967296\n",
                      "for trace-units"},
        MalformedCase{"decay not a number", "chip = D\ncontents = a.bin\ndecay = fast\n",
                      ":3: bad value 'fast' for decay (programmed bits a week, 0 for none)"},
        MalformedCase{"no chip", "revision = 1\ncontents = a.bin\n", "the key 'chip' is missing"},
        MalformedCase{"no contents", "chip = A0\n", "the key 'contents' is missing"},
        MalformedCase{"binary garbage", std::string("\x7f" "ELF\x01\x01\x01\0\0\0=\xff\xfe", 14), "unknown key"},
        MalformedCase{"far too large", std::string(70000, '#'), "larger than 64 KiB"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return testsupport::CaseName({info.param.what}); });

TEST(BoardFile, AMissingFileIsNamed) {
    TempFolder folder;
    sim::BoardDescription board;
    std::string error;
    EXPECT_FALSE(sim::ReadBoardFile(folder / "nowhere.txt", &board, &error));
    // The whole message is compared, including the system's own wording for a file that does not
    // exist.
    EXPECT_EQ(error, "cannot open the board file " + (folder / "nowhere.txt") + ": No such file or directory");
}

// None of these folders exist, so the result must come from the path text alone. A board file
// given without a folder must yield plain x.bin, not /x.bin.
TEST(BoardFile, ContentsPathsStartAtTheBoardFilesFolder) {
    EXPECT_EQ(sim::ResolveContentsPath("/boards/one/board.txt", "board.bin"), "/boards/one/board.bin");
    EXPECT_EQ(sim::ResolveContentsPath("/boards/one/board.txt", "sub/x.bin"), "/boards/one/sub/x.bin");
    EXPECT_EQ(sim::ResolveContentsPath("board.txt", "x.bin"), "x.bin");
}

// contents and trace name files the simulator writes: a board file can name
// only files in its own folder or below.
struct FolderPathCase {
    // Becomes the test's name as it stands, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    const char* path;
    bool taken;
};

class BoardFolderPaths : public testing::TestWithParam<FolderPathCase> {};

// Runs each path through both keys, since the same rule must guard the contents file and the trace
// file.
TEST_P(BoardFolderPaths, AreTakenOnlyInsideTheBoardFilesFolder) {
    const FolderPathCase& c = GetParam();
    for (const char* key : {"contents", "trace"}) {
        sim::BoardSettings settings = {{"chip", {"D", 1}}, {"contents", {"a.bin", 2}}};
        // For contents this replaces the good a.bin, and for trace it adds a key beside it. The
        // second value is the line number, so a refusal of /etc/y as a trace must read
        // "board.txt:3: bad value '/etc/y' for trace".
        settings[key] = {c.path, 3};
        sim::BoardDescription board;
        std::string error;
        EXPECT_EQ(sim::DescribeBoard(settings, "board.txt", &board, &error), c.taken) << key << ": " << error;
        if (!c.taken) {
            EXPECT_NE(error.find(std::string("board.txt:3: bad value '") + c.path + "' for " + key), std::string::npos)
                << error;
            EXPECT_NE(error.find("relative to the board file's folder, without '..'"), std::string::npos) << error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BoardFile, BoardFolderPaths,
    testing::Values(FolderPathCase{"plain_name", "board.bin", true}, FolderPathCase{"below", "flash/board one.bin", true},
                    FolderPathCase{"dots_in_a_name", "..board.bin", true},
                    FolderPathCase{"absolute", "/etc/y", false},
                    FolderPathCase{"parent", "../../../../etc/x", false},
                    FolderPathCase{"parent_inside", "flash/../../x.bin", false},
                    FolderPathCase{"parent_at_the_end", "flash/..", false},
                    FolderPathCase{"windows_parent", "flash\\..\\..\\x.bin", false},
                    FolderPathCase{"windows_absolute", "\\x.bin", false},
                    FolderPathCase{"drive", "C:x.bin", false}),
    [](const testing::TestParamInfo<FolderPathCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Loading

class LoadedBoard : public BoardFixture {
protected:
    // Loads a board from its file and opens the display context that Nt sends its calls through.
    // The context comes from the board just loaded, so it must be fetched again after each load.
    void Load(const std::string& path) {
        std::string error;
        board = sim::Board::Load(path, time, &error);
        ASSERT_TRUE(board) << error;
        dc = board->Display().CreateDC(nullptr, board->Description().displayName.c_str());
    }
    TempFolder folder;
};

TEST_F(LoadedBoard, KeepsItsFlashInTheContentsFileAcrossAReload) {
    std::filesystem::create_directory(folder / "boards");
    testsupport::WriteFileText(folder / "boards/board.txt", "chip = A0\ncontents = flash.bin\n");
    Load(folder / "boards/board.txt");
    ASSERT_NE(board->Part(), nullptr);
    EXPECT_EQ(board->Part()->Size(), 65536u);

    std::vector<uint8_t> page(128);
    // Multiplying by 3 gives 128 different bytes (1, 4, 7 and so on, wrapping to 0 at index 85),
    // so a shifted or repeated byte shows up in the comparison.
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(3 * i + 1);
    std::vector<uint8_t> reply;
    // The words are the offset and the length, and the page follows them as data. The return value
    // only says that the call went through; the number of bytes written is the word at offset 4 of
    // the reply.
    ASSERT_EQ(Nt(0x80000104, {0x4000, 128}, &reply, page), 1);
    ASSERT_EQ(WordAt(reply, 4), 128u);
    // The first board must be gone before the file is read and loaded again, so that the page can
    // only come from what outlives it.
    board.reset();

    std::vector<uint8_t> contents = testsupport::ReadFileBytes(folder / "boards/flash.bin");
    ASSERT_EQ(contents.size(), 65536u) << "the contents file sits beside the board file";
    EXPECT_EQ(std::vector<uint8_t>(contents.begin() + 0x4000, contents.begin() + 0x4080), page);

    Load(folder / "boards/board.txt");
    ASSERT_EQ(Nt(0x80000103, {0x4000, 128}, &reply), 1);
    ASSERT_EQ(WordAt(reply, 4), 128u);
    // The data starts at byte 8 of the reply, right after the count at byte 4.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 8, reply.begin() + 8 + 128), page);
}

TEST_F(LoadedBoard, AContentsFileOfTheWrongSizeIsRefusedWithTheBoardFilesName) {
    testsupport::WriteFileText(folder / "board.txt", "chip = D\ncontents = flash.bin\n");
    // Chip D defaults to a part of 131072 bytes, so 1000 bytes cannot be its contents.
    testsupport::WriteFileBytes(folder / "flash.bin", std::vector<uint8_t>(1000, 0xFF));
    std::string error;
    EXPECT_EQ(sim::Board::Load(folder / "board.txt", time, &error), nullptr);
    // A result of 0 from rfind with position 0 means that the message begins with the board file's
    // path, not just that it contains it.
    EXPECT_EQ(error.rfind(folder / "board.txt", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(testsupport::ReadFileBytes(folder / "flash.bin").size(), 1000u) << "the file is left as it was";
}

// With part = none the contents key may be missing, whereas the chip = A0 case above is refused
// without it. A read then still returns 1 but reports a count of 0 bytes.
TEST_F(LoadedBoard, ABoardWithoutAPartNeedsNoContentsFile) {
    testsupport::WriteFileText(folder / "board.txt", "chip = B0\npart = none\n");
    Load(folder / "board.txt");
    EXPECT_EQ(board->Part(), nullptr);
    EXPECT_EQ(board->Config().Dword(0x30), 0u) << "no expansion ROM";
    std::vector<uint8_t> reply;
    ASSERT_EQ(Nt(0x80000103, {0, 256}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 0u);
}

// Sets keys away from their defaults and looks for each in its configuration register. The device
// id is the upper half of the dword at 0x00, the revision the low byte at 0x08, and the option
// byte the top byte at 0x40, so 0x47 reads as 0x47000000.
TEST_F(LoadedBoard, TheDescriptionShapesTheConfigurationSpace) {
    testsupport::WriteFileText(folder / "board.txt",
              "chip = C\nrevision = 0x91\noption-byte = 0x47\nword-f4 = 0x3\nrom-size = 32768\n"
              "part = eeprom-32k\ncontents = e.bin\nio-disabled = yes\n");
    Load(folder / "board.txt");
    const sim::ConfigSpace& config = board->Config();
    EXPECT_EQ(config.Dword(0x00), 0x0C301D7Bu);
    // In the PCI command register bit 0 is I/O decoding, bit 1 memory decoding and bit 2 bus
    // mastering. The result 2 therefore means memory alone.
    EXPECT_EQ(config.Dword(0x04) & 0x7, 0x2u) << "memory decoding on, I/O off";
    EXPECT_EQ(config.Dword(0x08) & 0xFF, 0x91u);
    EXPECT_EQ(config.Dword(0x14), 0xE7FFC008u);
    EXPECT_EQ(config.Dword(0x18), 0xE1000008u);
    EXPECT_EQ(config.Dword(0x40), 0x47000000u);
    EXPECT_EQ(config.Dword(0xF4), 3u);
    EXPECT_EQ(board->Part()->Size(), 32768u);
}

}  // namespace
}  // namespace sim_test
