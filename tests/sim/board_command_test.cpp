// vireon board create|show: the files it writes, what it prints, and its
// refusals.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "device/board_context.h"
#include "sim/bios_image.h"
#include "sim/board_file.h"
#include "temp_folder.h"
#include "tools/board_command.h"
#include "tests/support/case_name.h"

namespace sim_test {
namespace {

// Runs the board command in-process through RunBoardCommand and checks its exit status, the text
// on both output streams and the files left in a temporary folder. RunBoard turns a list of words
// into an argument vector and returns an Outcome for the tests to compare. Two tables drive
// parameterized suites: CreateCase for boards that must be written, UsageCase for command lines
// that must be refused with status 2. The single tests cover image padding, refusals with status
// 1, permissions and help. Board files are read back through sim::ReadBoardFile and contents as
// raw bytes, so a test does not depend on what the command says it wrote.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The list is taken by value because argv points into the strings' own buffers, which must be
// writable and outlive the call. The count leaves out the closing null: {"show", "b.txt"} gives a
// count of 2 and three entries. The first entry is the subcommand, not a program name.
Outcome RunBoard(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // As for main, the entry after the last argument is null. With an empty list it is the only
    // entry, so argv.data() still points at something.
    argv.push_back(nullptr);
    // gtest allows one capture per stream at a time, so both are started just before the call and
    // fetched just after it. That lets one test call RunBoard again.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = RunBoardCommand(static_cast<int>(arguments.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {status, out, err};
}

// Counts newline characters rather than pieces of text: "a\n" gives 1 and "a" gives 0. Expecting 1
// therefore also fails for a message that has no newline at all.
size_t LineCount(const std::string& text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// The options follow "create FILE"; the other fields are what the written file must read back as.
// They are stated even where the options leave them out, so the table also pins the defaults.
struct CreateCase {
    std::vector<std::string> options;
    uint32_t deviceId;
    sim::PartKind part;
    uint8_t revision;
};

class BoardCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(BoardCreate, WritesTheBoardFileAndTheBuiltInBiosBesideIt) {
    TempFolder folder;
    std::vector<std::string> arguments = {"create", folder / "board.txt"};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    Outcome outcome = RunBoard(arguments);
    // Fatal, because everything below reads files that exist only after a successful create.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");

    sim::BoardDescription board;
    std::string error;
    ASSERT_TRUE(sim::ReadBoardFile(folder / "board.txt", &board, &error)) << error;
    EXPECT_EQ(board.deviceId, GetParam().deviceId);
    EXPECT_EQ(board.part, GetParam().part);
    EXPECT_EQ(board.revision, GetParam().revision);
    // No case in the table passes --option-byte, so the part's default is expected throughout.
    EXPECT_EQ(board.optionByte, sim::DefaultOptionByte(board.part));
    EXPECT_EQ(board.romSize, sim::PartSize(board.part));
    // The contents name is the board file's name with .bin for its extension, stored without the
    // folder.
    EXPECT_EQ(board.contents, "board.bin");
    // The image is built again from the same device, size and string, so a difference of one byte
    // or in length fails.
    EXPECT_EQ(testsupport::ReadFileBytes(folder / "board.bin"),
              sim::MakeSyntheticBios(board.deviceId, sim::PartSize(board.part), "VIRSIM0000000001"));
}

// Without --part, the part depends on the revision as well as the chip: C alone gets revision 0x80
// and SerialA, while C with --revision 0 gets Parallel64K. The last case puts --part first, where
// it replaces D's SerialA, and gives its revision in hexadecimal.
INSTANTIATE_TEST_SUITE_P(Chips, BoardCreate,
                         testing::Values(CreateCase{{"--chip", "A0"}, DEVID_A0, sim::PartKind::Parallel64K, 0},
                                         CreateCase{{"--chip", "B1"}, DEVID_B1, sim::PartKind::Parallel64K, 0},
                                         CreateCase{{"--chip", "C"}, DEVID_C, sim::PartKind::SerialA, 0x80},
                                         CreateCase{{"--chip", "C", "--revision", "0"}, DEVID_C,
                                                    sim::PartKind::Parallel64K, 0},
                                         CreateCase{{"--chip", "D"}, DEVID_D, sim::PartKind::SerialA, 0x80},
                                         CreateCase{{"--part", "eeprom-32k", "--chip", "D", "--revision", "0x12"},
                                                    DEVID_D, sim::PartKind::Eeprom32K, 0x12}),
    ([](const testing::TestParamInfo<CreateCase>& info) { return testsupport::CaseName(info.param.options); }));

TEST(BoardCommand, ShowPrintsABoardFileWithEveryKey) {
    TempFolder folder;
    ASSERT_EQ(RunBoard({"create", folder / "b.txt", "--chip", "B0", "--option-byte", "0x47"}).status, 0);
    Outcome shown = RunBoard({"show", folder / "b.txt"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The newline closing each string makes the value match in full; without it "rom-size = 65536"
    // would also be found in "rom-size = 655360".
    for (const char* line : {"chip = B0\n", "part = parallel-64k\n", "option-byte = 0x47\n", "rom-size = 65536\n",
                             "contents = b.bin\n", "io-disabled = no\n", "fail-block-writes = 0\n", "power-cut-after = 0\n",
                             "power-cut-tear = no\n", "power-cut-seed = 0\n", "decay = 0\n", "decay-seed = 0\n"}) {
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
    }
    // This line begins with #, and the copy made below must still be readable, so the board file
    // reader has to pass over it.
    EXPECT_NE(shown.out.find("# contents file " + (folder / "b.bin") + ": 65536 bytes"), std::string::npos)
        << shown.out;

    // What show prints is itself a board file describing the same board.
    testsupport::WriteFileText(folder / "copy.txt", shown.out);
    sim::BoardDescription original, copy;
    std::string error;
    ASSERT_TRUE(sim::ReadBoardFile(folder / "b.txt", &original, &error)) << error;
    ASSERT_TRUE(sim::ReadBoardFile(folder / "copy.txt", &copy, &error)) << error;
    // Comparing the formatted text covers every key FormatBoardFile writes, without a list of
    // fields to keep up to date here.
    EXPECT_EQ(sim::FormatBoardFile(copy), sim::FormatBoardFile(original));
}

TEST(BoardCommand, AnImageFillsThePartAndTheRestIsErased) {
    TempFolder folder;
    std::vector<uint8_t> image(1000);
    // As 31 is odd, the low byte repeats only after 256 steps (i = 9 gives 279, stored as 23), so
    // a shifted or partly copied image does not match.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31);
    testsupport::WriteFileBytes(folder / "image.rom", image);
    ASSERT_EQ(RunBoard({"create", folder / "board.txt", "--chip", "A1", "--part", "parallel-32k", "--image",
                   folder / "image.rom"})
                  .status,
              0);
    std::vector<uint8_t> contents = testsupport::ReadFileBytes(folder / "board.bin");
    // Fatal, since the ranges below start at offset 1000 and need a full part. The erased rest is
    // 32768 - 1000 = 31768 bytes.
    ASSERT_EQ(contents.size(), 32768u);
    EXPECT_EQ(std::vector<uint8_t>(contents.begin(), contents.begin() + 1000), image);
    EXPECT_EQ(std::vector<uint8_t>(contents.begin() + 1000, contents.end()), std::vector<uint8_t>(31768, 0xFF));

    // The upper limit: an image of exactly the part's size is accepted and nothing is padded. One
    // byte more is refused in the next test.
    testsupport::WriteFileBytes(folder / "exact.rom", std::vector<uint8_t>(32768, 0x11));
    EXPECT_EQ(RunBoard({"create", folder / "exact.txt", "--chip", "A1", "--part", "parallel-32k", "--image",
                   folder / "exact.rom"})
                  .status,
              0);
    EXPECT_EQ(testsupport::ReadFileBytes(folder / "exact.bin"), std::vector<uint8_t>(32768, 0x11));
}

TEST(BoardCommand, AnImageLargerThanThePartWritesNothing) {
    TempFolder folder;
    testsupport::WriteFileBytes(folder / "big.rom", std::vector<uint8_t>(32769, 0));
    Outcome outcome = RunBoard({"create", folder / "board.txt", "--chip", "A1", "--part", "parallel-32k", "--image",
                           folder / "big.rom"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LineCount(outcome.err), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find("larger than the part"), std::string::npos) << outcome.err;
    // Neither file may be left behind, so the size has to be checked before the first of them is
    // written.
    EXPECT_FALSE(std::filesystem::exists(folder / "board.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "board.bin"));
}

TEST(BoardCommand, ABoardWithoutAPartHasNoContentsFile) {
    TempFolder folder;
    // The explicit none replaces the SerialA that chip D gets by default. With no part there is
    // nothing to store, and the ROM size reads back as 0.
    ASSERT_EQ(RunBoard({"create", folder / "board.txt", "--chip", "D", "--part", "none"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "board.bin"));
    sim::BoardDescription board;
    std::string error;
    ASSERT_TRUE(sim::ReadBoardFile(folder / "board.txt", &board, &error)) << error;
    EXPECT_EQ(board.part, sim::PartKind::None);
    EXPECT_EQ(board.romSize, 0u);
}

TEST(BoardCommand, AnExistingBoardIsNotOverwritten) {
    TempFolder folder;
    // The text is not a valid board file, so the refusal must come from the file being there and
    // not from what it holds.
    testsupport::WriteFileText(folder / "board.txt", "mine");
    Outcome outcome = RunBoard({"create", folder / "board.txt", "--chip", "D"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LineCount(outcome.err), 1u);
    EXPECT_EQ(testsupport::ReadFileText(folder / "board.txt"), "mine");

    // Only the contents file exists this time. The name other.txt leads to other.bin, and finding
    // that is enough to refuse the whole command, so no board file appears either.
    testsupport::WriteFileBytes(folder / "other.bin", {1, 2, 3});
    EXPECT_EQ(RunBoard({"create", folder / "other.txt", "--chip", "D"}).status, 1);
    EXPECT_EQ(testsupport::ReadFileBytes(folder / "other.bin"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(folder / "other.txt"));
}

// A board's flash is its owner's: the files and the folders made for it are
// closed to group and others whatever the umask.
TEST(BoardCommand, CreatedFilesAndFoldersAreTheOwnersUnderAnyUmask) {
    TempFolder folder;
    // With a mask of 0 the modes found are exactly those the command asked for; a usual mask such
    // as 022 could hide a mode that is too wide.
    mode_t before = umask(0);
    Outcome outcome = RunBoard({"create", folder / "new/sub/board.txt", "--chip", "D"});
    // The mask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early.
    umask(before);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::pair<std::string, mode_t> made[] = {
        {"new", 0700}, {"new/sub", 0700}, {"new/sub/board.txt", 0600}, {"new/sub/board.bin", 0600}};
    for (const auto& [name, mode] : made) {
        struct stat info = {};
        ASSERT_EQ(stat((folder / name).c_str(), &info), 0) << name;
        // The mask drops the file type and keeps the setuid, setgid and sticky bits with the
        // permissions: 0100600 becomes 0600, and a stray special bit would fail.
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
    }
}

// Failures carry the system's reason, not only the path.
TEST(BoardCommand, FilesThatCannotBeWrittenOrReadAreSaidWithTheReason) {
    TempFolder folder;
    // A plain file where a folder is needed makes the system answer "Not a directory", which works
    // for any user, unlike a test built on permissions.
    testsupport::WriteFileText(folder / "file", "not a folder");
    Outcome unwritten = RunBoard({"create", folder / "file/board.txt", "--chip", "D"});
    EXPECT_EQ(unwritten.status, 1);
    EXPECT_EQ(unwritten.err, "vireon: cannot create the folder " + (folder / "file") + ": Not a directory\n");
    Outcome unread = RunBoard({"create", folder / "board.txt", "--chip", "D", "--image", folder / "none.rom"});
    EXPECT_EQ(unread.status, 1);
    EXPECT_EQ(unread.err, "vireon: cannot open the image " + (folder / "none.rom") + ": No such file or directory\n");
    Outcome shown = RunBoard({"show", folder / "none.txt"});
    EXPECT_EQ(shown.err, "vireon: cannot open the board file " + (folder / "none.txt") + ": No such file or directory\n");
}

// What board create writes names its contents file as the board file's
// folder rule asks, and reads back; a hand-edited path out of the folder is
// refused naming the key.
TEST(BoardCommand, ACreatedBoardNamesItsContentsInsideItsFolder) {
    TempFolder folder;
    ASSERT_EQ(RunBoard({"create", folder / "board.txt", "--chip", "A0", "--part", "parallel-32k"}).status, 0);
    sim::BoardDescription board;
    std::string error;
    ASSERT_TRUE(sim::ReadBoardFile(folder / "board.txt", &board, &error)) << error;
    EXPECT_EQ(board.contents, "board.bin");
    std::string text = testsupport::ReadFileText(folder / "board.txt");
    // The leading newline ties the match to the start of a line, and the nine characters replaced
    // below are the whole of "\ntrace =\n", so the neighbouring lines stay intact.
    size_t trace = text.find("\ntrace =\n");
    ASSERT_NE(trace, std::string::npos) << text;
    text.replace(trace, 9, "\ntrace = ../../victim.txt\n");
    testsupport::WriteFileText(folder / "board.txt", text);
    Outcome outcome = RunBoard({"show", folder / "board.txt"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LineCount(outcome.err), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find("bad value '../../victim.txt' for trace"), std::string::npos) << outcome.err;
}

// The bad value stands on the second line, hence the ":2:" after the path. Standard output must
// stay empty, so nothing is printed before the file has been read successfully.
TEST(BoardCommand, ShowingAMalformedFileIsOneLine) {
    TempFolder folder;
    testsupport::WriteFileText(folder / "board.txt", "chip = D\nrevision = many\ncontents = b.bin\n");
    Outcome outcome = RunBoard({"show", folder / "board.txt"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LineCount(outcome.err), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find(folder / "board.txt:2:"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

TEST(BoardCommand, HelpIsOnStandardOutput) {
    // The first element spells out its type because the list's element type is deduced from it;
    // the bare braces after it cannot supply one.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--help"}, {"create", "--help"}, {"show", "-h"}}) {
        Outcome outcome = RunBoard(arguments);
        EXPECT_EQ(outcome.status, 0);
        // Searching backwards from position 0 can match only there, so this asks that the text
        // begin with the usage line.
        EXPECT_EQ(outcome.out.rfind("usage: vireon board", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
}

// The word FILE in the arguments stands for a path that is known only once the test has its
// folder; named is text the error must contain.
struct UsageCase {
    std::vector<std::string> arguments;
    std::string named;
};

class BoardUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(BoardUsage, ABadOptionOrValueIsOneLineNamingItAndStatusTwo) {
    TempFolder folder;
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        // Only the arguments are replaced. Where named is "FILE", the command's own message has to
        // contain that word.
        if (argument == "FILE") argument = folder / "board.txt";
    }
    Outcome outcome = RunBoard(arguments);
    // Status 2 marks a command line that is wrong in itself; a well-formed command that fails on
    // its files gives 1.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(LineCount(outcome.err), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().named), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "board.txt"));
}

// Revision 300 does not fit the eight-bit field. The --image with --part none is refused as a
// pair, since each is accepted alone elsewhere, and with status 2 although the test never makes
// x.rom.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BoardUsage,
    testing::Values(UsageCase{{}, "create or show"}, UsageCase{{"explode"}, "explode"},
                    UsageCase{{"create", "FILE", "--chip", "E"}, "--chip"},
                    UsageCase{{"create", "FILE", "--chip"}, "--chip"},
                    UsageCase{{"create", "FILE", "--chip", "D", "--revision", "300"}, "--revision"},
                    UsageCase{{"create", "FILE", "--chip", "D", "--option-byte", "zz"}, "--option-byte"},
                    UsageCase{{"create", "FILE", "--chip", "D", "--part", "floppy"}, "--part"},
                    UsageCase{{"create", "FILE", "--chip", "D", "--colour", "red"}, "--colour"},
                    UsageCase{{"create", "FILE"}, "--chip"}, UsageCase{{"create", "--chip", "D"}, "FILE"},
                    UsageCase{{"create", "FILE", "FILE", "--chip", "D"}, "unexpected argument"},
                    UsageCase{{"create", "FILE", "--chip", "D", "--part", "none", "--image", "x.rom"}, "--image"},
                    UsageCase{{"show"}, "FILE"}, UsageCase{{"show", "FILE", "--verbose"}, "--verbose"}),
    ([](const testing::TestParamInfo<UsageCase>& info) {
        // gtest needs a non-empty name for each case, and the first case has no words to build one
        // from.
        return info.param.arguments.empty() ? std::string("no_arguments") : testsupport::CaseName(info.param.arguments);
    }));

}  // namespace
}  // namespace sim_test
