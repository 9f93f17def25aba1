// vireon simulate as a user runs it: the boards it refuses or mends, and the
// temporary state folder it makes and removes.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "process.h"
#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;

// The folder named by the "vireon: state folder DIR" line.
std::string StateFolderOf(const Outcome& outcome) {
    // The match results point into outcome.out, so the text is copied into the returned string.
    std::smatch found;
    // The folder name runs to the line end and may hold no white space. With no such line the
    // result is empty, which callers must check before using it as a path.
    if (!std::regex_search(outcome.out, found, std::regex("vireon: state folder (\\S+)\n"))) return {};
    return found[1];
}

// Options that simulate must turn down. The name becomes part of the test's name, so it is unique
// and uses only letters, digits and underscores.
struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> said;  // what the one line must hold
};

class SimulateRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(SimulateRefuses, WithOneLineAndStatusTwoBeforeMakingTheStateFolder) {
    // The parent exists but "state" inside it does not, so its absence at the end shows that the
    // refusal came before any folder was made.
    TempFolder parent;
    std::vector<std::string> arguments = {"simulate", "--state-dir", parent / "state"};
    // The case's options follow the common ones, so a case lists only what makes it wrong.
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    Outcome outcome = RunVireon(arguments);
    EXPECT_EQ(outcome.exitCode, 2);
    ASSERT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    // Each text is looked for separately, in any order, so the wording between them can change
    // without breaking the case.
    for (const std::string& text : GetParam().said) EXPECT_NE(outcome.err.find(text), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(std::filesystem::exists(parent / "state"));
}

// Cases without --chip rely on the default, which the first one shows to be chip D. Limits are
// tried just outside their range: revision 256 where 255 is the highest, and 0 passes where 1 is
// the lowest.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SimulateRefuses,
    testing::Values(
        RefusalCase{"parallel_part_on_the_serial_link",
                    {"--part", "parallel-64k"},
                    {"chip D", "serial link", "parallel-64k", "serial-a, serial-b, eeprom-32k or eeprom-64k"}},
        RefusalCase{"serial_part_on_the_parallel_link", {"--chip", "B1", "--part", "serial-b"}, {"parallel link", "parallel-32k"}},
        RefusalCase{"pages_the_agent_does_not_refresh",
                    {"--chip", "A0", "--part", "parallel-64k"},
                    {"does not refresh chip A0", "128 bytes", "parts that work on this chip: parallel-32k"}},
        RefusalCase{"serial_flash_below_its_revision",
                    {"--chip", "C", "--revision", "0x10", "--part", "serial-a"},
                    {"write probe", "eeprom-32k"}},
        RefusalCase{"unknown_chip", {"--chip", "E"}, {"--chip 'E'", "A0, A1, B0, B1, C or D"}},
        RefusalCase{"unknown_part",
                    {"--part=floppy"},
                    {"--part 'floppy'", "serial-a, serial-b, eeprom-32k, eeprom-64k, parallel-32k or parallel-64k"}},
        RefusalCase{"no_part", {"--part", "none"}, {"--part 'none'"}},
        RefusalCase{"revision_too_large", {"--revision", "256"}, {"--revision '256'", "0 to 255"}},
        RefusalCase{"no_passes", {"--passes", "0"}, {"--passes '0'", "1 to 100"}},
        RefusalCase{"decay_not_a_number", {"--decay", "fast"}, {"--decay 'fast'", "a number of bits"}},
        RefusalCase{"unknown_option", {"--trace-everything"}, {"--trace-everything", "--keep"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Options that name a chip but no part, leaving simulate to choose one. The refusals above name a
// part that does not fit, and that is an error instead of a replacement.
struct MendCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string taken;  // the part simulate takes instead of the chip's default
};

class SimulateMends : public testing::TestWithParam<MendCase> {};

TEST_P(SimulateMends, AChipsDefaultPartTheAgentDoesNotRefreshWithAPartThatWorks) {
    TempFolder state;
    std::vector<std::string> arguments = {"simulate", "--passes", "1", "--state-dir", state.path()};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    Outcome outcome = RunVireon(arguments, seconds(180));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
    // Exactly one line may announce the replacement, so the user is told once which part was
    // taken.
    std::vector<std::string> said = LinesStartingWith(outcome.out, "vireon: the agent does not refresh");
    ASSERT_EQ(said.size(), 1u) << outcome.out;
    EXPECT_NE(said[0].find("taking --part " + GetParam().taken + " instead"), std::string::npos) << said[0];
    // The board file shows that the announced part was really used. The line end in the searched
    // text keeps a longer part name from matching.
    EXPECT_NE(testsupport::ReadFileText(state / "board.txt").find("part = " + GetParam().taken + "\n"), std::string::npos);
    // The run must reach an actual refresh, not just accept the board.
    EXPECT_NE(outcome.out.find("KTXVR: Start automatic refresh."), std::string::npos) << outcome.out;
    // simulate removes a temporary folder it made itself, but must leave one passed with
    // --state-dir.
    EXPECT_TRUE(std::filesystem::exists(state.path())) << "a state folder it was given is the user's";
}

// Revision 0x7f is one below 0x80, the revision at which the board cases further down try chip C
// with a serial part.
INSTANTIATE_TEST_SUITE_P(Chips, SimulateMends,
                         testing::Values(MendCase{"a0", {"--chip", "A0"}, "parallel-32k"},
                                         MendCase{"c_below_the_serial_flash_revision",
                                                  {"--chip", "C", "--revision", "0x7f"},
                                                  "eeprom-32k"}),
                         [](const testing::TestParamInfo<MendCase>& info) { return info.param.name; });

// What simulate refuses, the agent itself would not refresh; what it takes,
// the agent refreshes.
struct BoardCase {
    // Used as the test's name, so it must be unique and free of punctuation other than the
    // underscore.
    const char* name;
    const char* chip;
    // Kept as text because it goes unchanged both to the --revision option and into the board
    // file.
    const char* revision;
    const char* part;
};

class SimulateJudges : public testing::TestWithParam<BoardCase> {};

// Compares two judgements of one board. If simulate takes it, its own log must show the refresh
// starting; if simulate refuses it, the service is run on an equal board and must not start one. A
// case therefore doesn't say which answer is expected, only that the two agree.
TEST_P(SimulateJudges, ABoardAsTheAgentDoes) {
    const BoardCase& board = GetParam();
    TempFolder state;
    Outcome simulated = RunVireon({"simulate", "--passes", "1", "--state-dir", state.path(), "--chip", board.chip,
                                   "--revision", board.revision, "--part", board.part},
                                  seconds(180));
    // Only status 2 counts as a refusal. Any other failure enters this branch and is caught by the
    // check for 0.
    if (simulated.exitCode != 2) {
        EXPECT_EQ(simulated.exitCode, 0) << simulated.out << simulated.err;
        EXPECT_NE(simulated.out.find("KTXVR: Start automatic refresh."), std::string::npos) << simulated.out;
        return;
    }
    Scenario agent(board.chip, board.part, {"\"HVIndex\"=dword:00000000"});
    // The Scenario constructor takes no revision, so it is set in the board file afterwards and
    // before the run reads it.
    agent.SetBoardValue("revision", board.revision);
    // One virtual day after START, which gives the agent time to begin a refresh if it is going
    // to.
    Outcome served = agent.RunUntil("2003-03-11 14:22:05.300");
    EXPECT_EQ(served.exitCode, 0) << served.err;
    // The closing line proves that the agent ran to its end; without it, the missing start line
    // below would prove nothing.
    EXPECT_NE(served.err.find("KTXVR: Vireon closed on"), std::string::npos) << served.err;
    EXPECT_EQ(served.err.find("KTXVR: Start automatic refresh."), std::string::npos)
        << "simulate refused a board the agent refreshes: " << simulated.err << "\n"
        << served.err;
}

// Parts of different kinds are tried on chips C, D, A1 and B0, with revisions on both sides of
// 0x80 for C and D, since the verdict can depend on chip, part and revision together.
INSTANTIATE_TEST_SUITE_P(Boards, SimulateJudges,
                         testing::Values(BoardCase{"d_parallel_64k", "D", "0x80", "parallel-64k"},
                                         BoardCase{"d_eeprom_64k", "D", "0x00", "eeprom-64k"},
                                         BoardCase{"d_serial_b_below_0x80", "D", "0x7f", "serial-b"},
                                         BoardCase{"c_serial_b", "C", "0x80", "serial-b"},
                                         BoardCase{"c_eeprom_64k_below_0x80", "C", "0x01", "eeprom-64k"},
                                         BoardCase{"c_parallel_32k_revision_0", "C", "0x00", "parallel-32k"},
                                         BoardCase{"a1_parallel_64k", "A1", "0x00", "parallel-64k"},
                                         BoardCase{"b0_eeprom_32k", "B0", "0x00", "eeprom-32k"}),
                         [](const testing::TestParamInfo<BoardCase>& info) { return info.param.name; });

TEST(SimulateDecay, ShowsTheBitsLostAndMendedPerPassAndWritesThemAsCsv) {
    TempFolder state;
    Outcome run = RunVireon({"simulate", "--decay", "8", "--passes", "3", "--state-dir", state.path(), "--health-csv",
                             state / "health.csv"},
                            seconds(180));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("  flash equals the image: yes\n"), std::string::npos) << run.out;
    std::map<std::string, uint32_t> values = StoreDwords(state.path(), "D");
    std::string lastWorst = "(worst: sector " + std::to_string(values["VireonLostBitsUnit"]) + ", " +
                            std::to_string(values["VireonLostBitsWorst"]) + " bits)";
    for (const std::string& line :
         {std::string("    pass  1  2003-03-10      0 lost,     0 mended\n"),
          std::string("    pass  2  2003-03-17      8 lost,     8 mended  (worst: sector "),
          "    pass  3  2003-03-24      8 lost,     8 mended  " + lastWorst + "\n",
          std::string("  board decay (8 bits a week): 16 bits turned in 2 weeks, 16 mended by writes, 0 lost now\n")}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    std::vector<std::string> rows = Lines(testsupport::ReadFileText(state / "health.csv"));
    ASSERT_EQ(rows.size(), 4u) << testsupport::ReadFileText(state / "health.csv");
    EXPECT_EQ(rows[0], "pass,date,lost_bits,worst_unit,worst_kind,worst_bits,mended_bits");
    EXPECT_EQ(rows[1], "1,2003-03-10,0,,,,0");
    EXPECT_TRUE(std::regex_match(rows[2], std::regex("2,2003-03-17,8,[0-3],sector,[1-8],8"))) << rows[2];
    EXPECT_EQ(rows[3], "3,2003-03-24,8," + std::to_string(values["VireonLostBitsUnit"]) + ",sector," +
                           std::to_string(values["VireonLostBitsWorst"]) + ",8");
}

TEST(SimulateStateFolder, ATemporaryOneIsRemovedUnlessKeptAndNamedEitherWay) {
    // No --state-dir is given, so simulate makes a temporary folder of its own.
    Outcome removed = RunVireon({"simulate", "--passes", "1"}, seconds(180));
    EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    std::string folder = StateFolderOf(removed);
    // An empty name must stop the test here, since an empty path does not exist either and the
    // next check would pass for the wrong reason.
    ASSERT_FALSE(folder.empty()) << removed.out;
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_NE(removed.out.find("vireon: removed the state folder " + folder + " (--keep keeps it)\n"), std::string::npos)
        << removed.out;

    Outcome kept = RunVireon({"simulate", "--passes", "1", "--keep"}, seconds(180));
    EXPECT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    folder = StateFolderOf(kept);
    ASSERT_FALSE(folder.empty()) << kept.out;
    // Looks for the backup inside, so a folder that was kept but emptied would not pass.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "HVData.bin"));
    EXPECT_NE(kept.out.find("vireon: the state folder " + folder + " is kept\n"), std::string::npos) << kept.out;
    // With --keep nobody else removes this folder, and it lies outside any TempFolder, so the test
    // deletes it.
    std::filesystem::remove_all(folder);
}

TEST(SimulateOutput, QuietGivesTheSummaryAndATraceKeepsOneUnitUnlessTheBoardSaysOtherwise) {
    TempFolder state;
    // No board file exists yet, so the trace falls back to its default of a single unit per pass.
    Outcome quiet = RunVireon({"simulate", "--passes", "1", "--quiet", "--state-dir", state.path(), "--part", "eeprom-32k",
                               "--trace", state / "unit.txt"},
                              seconds(180));
    ASSERT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
    // --quiet must drop both the agent's log lines and simulate's own line for each unit, while
    // the summary checked below stays.
    EXPECT_EQ(quiet.out.find("KTXVR: "), std::string::npos) << "no log with --quiet:\n" << quiet.out;
    EXPECT_EQ(quiet.out.find("vireon: unit "), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("unit #1 of each pass only"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("  units written and verified: 512 (failed: 0)\n"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("  next planned pass: 2003-03-17 03:00:00\n"), std::string::npos) << "the ISO form";
    // Serves as the yardstick for the longer trace below, so no absolute size is written into the
    // test.
    uintmax_t oneUnit = std::filesystem::file_size(state / "unit.txt");

    TempFolder other;
    // Creating the board file in the state folder beforehand makes simulate use it, along with the
    // trace settings added next.
    ASSERT_EQ(RunVireon({"board", "create", other / "board.txt", "--chip", "D", "--part", "eeprom-32k"}).exitCode, 0);
    SetBoardFileValue(other / "board.txt", "trace-from", "1");
    SetBoardFileValue(other / "board.txt", "trace-units", "8");
    Outcome eight = RunVireon({"simulate", "--passes", "1", "--quiet", "--state-dir", other.path(), "--trace",
                               other / "units.txt"},
                              seconds(180));
    ASSERT_EQ(eight.exitCode, 0) << eight.out << eight.err;
    EXPECT_NE(eight.out.find("8 unit(s) from #1, as the board file says"), std::string::npos) << eight.out;
    // Eight units should take about eight times the space of one. The bounds of 6 and 10 leave
    // room for text that does not grow with the units and for lines of varying length.
    EXPECT_GT(std::filesystem::file_size(other / "units.txt"), 6 * oneUnit);
    EXPECT_LT(std::filesystem::file_size(other / "units.txt"), 10 * oneUnit);
}

// A board file names only files in its folder: the trace is made beside it
// and moved where --trace asked, out of the temporary state folder.
TEST(SimulateTrace, EndsWhereTraceAskedOutsideTheBoardsFolder) {
    // A folder unrelated to the run: without --state-dir the board lives in a temporary folder, so
    // the trace has to cross from one to the other.
    TempFolder elsewhere;
    Outcome simulated = RunVireon({"simulate", "--passes", "1", "--chip", "A1", "--part", "parallel-32k", "--trace",
                                   elsewhere / "escapes.txt"},
                                  seconds(180));
    EXPECT_EQ(simulated.exitCode, 0) << simulated.out << simulated.err;
    std::string trace = testsupport::ReadFileText(elsewhere / "escapes.txt");
    // The heading must be the very first text, which shows that the file arrived from its
    // beginning.
    EXPECT_EQ(trace.rfind("# Vireon simulated board: display-driver escapes", 0), 0u) << trace.substr(0, 200);
    // Offset 0x40 is 64, so this is the second 64-byte block, number 1 when counting from 0. A
    // result equal to the length means the whole block was written.
    EXPECT_NE(trace.find(" nt-write-block offset=0x00000040 length=64 result=64\n"), std::string::npos) << trace;
    // The temporary folder is gone although the trace made in it survives, so the move happened
    // before the removal.
    EXPECT_FALSE(std::filesystem::exists(StateFolderOf(simulated)));
}

}  // namespace
}  // namespace e2e
