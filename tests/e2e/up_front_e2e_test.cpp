// Failures said before a run, not after it: destinations that cannot be
// written, usage errors that must leave nothing behind, and what the service
// says on standard error even with its log off.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "process.h"
#include "scenario.h"

namespace e2e {
namespace {

using std::chrono::seconds;

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold just letters, digits and underscores.
struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;  // "{parent}" stands for a fresh folder
    int exitCode;
    std::string said;  // what the one line must hold
};

class RefusedUpFront : public testing::TestWithParam<RefusedCase> {};

// Runs one row's command in a fresh parent folder and checks four things: the exit code, a single
// line on standard error that holds the expected words, an empty standard output, and a parent
// folder with nothing new in it.
TEST_P(RefusedUpFront, WithOneLineAndNothingMade) {
    TempFolder parent;
    // Serves as the existing folder that the health_svg row names as its destination, and is the
    // one entry allowed to be left at the end.
    std::filesystem::create_directory(parent / "folder");
    // Works on a copy, so the shared parameter keeps its placeholder. Each round replaces the 8
    // characters of "{parent}" and searches again from the start: with a parent of /tmp/x,
    // "{parent}/none.txt" becomes "/tmp/x/none.txt". The path itself must not contain the
    // placeholder, or the loop would not end.
    auto inParent = [&parent](std::string text) {
        for (size_t at = text.find("{parent}"); at != std::string::npos; at = text.find("{parent}"))
            text.replace(at, 8, parent.path());
        return text;
    };
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().arguments) arguments.push_back(inParent(argument));
    Outcome outcome = RunVireon(arguments, seconds(60));
    EXPECT_EQ(outcome.exitCode, GetParam().exitCode) << outcome.out << outcome.err;
    ASSERT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    // The expected words go through the same replacement, because some rows quote a path from the
    // arguments.
    EXPECT_NE(outcome.err.find(inParent(GetParam().said)), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // Directory order is unspecified, but with one expected entry no sorting is needed.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(parent.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"folder"}) << "a refused command made something";
}

// Usage errors and unwritable destinations give 2, a board file that cannot be opened gives 1. The
// two --until rows fix the limit: a stop equal to the start, 14:00 and 14:00, is refused just like
// an earlier one. The chart row's input health.csv does not exist either, so the bad --svg has to
// be reported before the input is missed.
INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedUpFront,
    testing::Values(
        RefusedCase{"service_stop_before_its_start",
                    {"service", "--state-dir", "{parent}/state", "--virtual-time", "2003-03-10T14:00", "--until",
                     "2003-03-09T00:00"},
                    2,
                    "--until must come after --virtual-time"},
        RefusedCase{"service_stop_at_its_start",
                    {"service", "--state-dir", "{parent}/state", "--virtual-time", "2003-03-10T14:00", "--until",
                     "2003-03-10T14:00"},
                    2,
                    "--until must come after"},
        RefusedCase{"service_missing_board_file",
                    {"service", "--state-dir", "{parent}/state", "--board", "{parent}/none.txt"},
                    1,
                    "cannot open the board file {parent}/none.txt"},
        RefusedCase{"enable_missing_board_file",
                    {"enable", "--state-dir", "{parent}/state", "--board", "{parent}/none.txt"},
                    1,
                    "none.txt"},
        RefusedCase{"health_csv_in_a_missing_folder",
                    {"simulate", "--state-dir", "{parent}/state", "--health-csv", "{parent}/missing/health.csv"},
                    2,
                    "bad --health-csv"},
        RefusedCase{"health_svg_that_is_a_folder",
                    {"simulate", "--state-dir", "{parent}/state", "--health-svg", "{parent}/folder"},
                    2,
                    "is a folder"},
        RefusedCase{"trace_in_a_missing_folder",
                    {"simulate", "--state-dir", "{parent}/state", "--trace", "{parent}/missing/unit.vcd"},
                    2,
                    "No such file or directory"},
        RefusedCase{"chart_svg_in_a_missing_folder",
                    {"chart", "{parent}/health.csv", "--svg", "{parent}/missing/h.svg"},
                    2,
                    "bad --svg"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The message must name the missing folder, not the file that was to go in it, and give the
// system's reason.
TEST(RefusedUpFront, TheLineNamesTheFolderThatIsMissingAndWhy) {
    TempFolder parent;
    Outcome outcome = RunVireon({"simulate", "--health-csv", parent / "missing/health.csv"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find("(" + (parent / "missing") + ": No such file or directory)"), std::string::npos)
        << outcome.err;
}

// The parameter says whether the second service is given --log-to-stderr.
class SecondService : public testing::TestWithParam<bool> {};

// As on Windows the second service stays up until it is stopped; it says why
// its agent closed on standard error, whether or not its log is on.
TEST_P(SecondService, SaysOnStandardErrorThatTheAgentAlreadyRuns) {
    // With no HVIndex and no virtual time, the first agent sleeps in its first-run wait on the
    // real clock, and so keeps its mutex while the second service starts.
    Scenario board("D", "serial-a", {});
    // Started without --log-to-stderr, which is what lets the last check demand an empty standard
    // error.
    Process first({"service", "--state-dir", board.state(), "--board", board.boardFile()});
    // The first one's agent holds its mutex once status sees it running.
    bool running = false;
    // Up to 100 pauses of 0.1 s, about 10 seconds. Starting the second service before the mutex is
    // held could let it win, and the roles would be swapped.
    for (int tries = 0; tries < 100 && !running; ++tries) {
        running = RunVireon({"status", "--state-dir", board.state(), "--json"}).out.find("\"instanceMutex\": true") !=
                  std::string::npos;
        if (!running) usleep(100000);
    }
    ASSERT_TRUE(running) << "the first service's agent did not start";
    std::vector<std::string> arguments = {"service", "--state-dir", board.state(), "--board", board.boardFile()};
    if (GetParam()) arguments.push_back("--log-to-stderr");
    Process second(arguments);
    // The line must appear while the second service is still up, before it is sent a signal.
    EXPECT_TRUE(second.WaitForError("vireon: the agent of " + board.state() + " already runs in another process",
                                    seconds(20)));
    second.Signal(SIGTERM);
    Outcome secondOutcome = second.Finish(seconds(20));
    EXPECT_EQ(secondOutcome.exitCode, 0) << secondOutcome.err;
    EXPECT_NE(secondOutcome.err.find("the service stays up until it is stopped"), std::string::npos);
    // The first is stopped last, so it holds the mutex for the whole life of the second.
    first.Signal(SIGTERM);
    Outcome firstOutcome = first.Finish(seconds(20));
    EXPECT_EQ(firstOutcome.exitCode, 0) << firstOutcome.err;
    EXPECT_EQ(firstOutcome.err, "") << "the first service has nothing to say with its log off";
}

INSTANTIATE_TEST_SUITE_P(Log, SecondService, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "on" : "off"; });

// Runs the same command twice and changes just the contents key between the runs, so the warning
// can be put down to that key.
TEST(ServiceStart, AMissingContentsFileIsAWarningBeforeTheAgentFindsNoEeprom) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    SetBoardFileValue(board.boardFile(), "contents", "bard.bin");
    Outcome outcome = RunVireon({"service", "--state-dir", board.state(), "--board", board.boardFile(),
                                 "--virtual-time", START, "--until", "2003-03-10 14:30:00"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    std::vector<std::string> lines = Lines(outcome.err);
    // The log is off, so the warning has to be the one line on standard error.
    ASSERT_EQ(lines.size(), 1u) << outcome.err;
    // The whole line is compared. The bare name bard.bin comes out as a path inside the state
    // folder.
    EXPECT_EQ(lines[0], "vireon: warning: the board's contents file " + board.state() +
                            "/bard.bin does not exist; the part starts erased (the contents key of " +
                            board.boardFile() + " names it)");

    // Clears away a bard.bin that the first run may have written; removing a file that is not
    // there is no error.
    std::filesystem::remove(board.state() + "/bard.bin");
    SetBoardFileValue(board.boardFile(), "contents", "board.bin");
    outcome = RunVireon({"service", "--state-dir", board.state(), "--board", board.boardFile(), "--virtual-time",
                         START, "--until", "2003-03-10 14:30:00"});
    EXPECT_EQ(outcome.err, "") << "a board whose contents file is there gets no warning";
}

// The contents file takes its name from the board file, b.txt giving b.bin, and its announced
// size, 32 * 1024 = 32768 bytes, is checked against the file on disk.
TEST(BoardCreate, SaysWhatItMade) {
    TempFolder folder;
    Outcome outcome = RunVireon({"board", "create", folder / "b.txt", "--chip", "C", "--part", "eeprom-32k"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(Lines(outcome.out), (std::vector<std::string>{
                                      "vireon: board " + (folder / "b.txt") + " created (chip C of revision 0x80, part eeprom-32k)",
                                      "vireon: its flash contents " + (folder / "b.bin") +
                                          ": 32768 bytes, a built-in video BIOS",
                                  }));
    EXPECT_EQ(std::filesystem::file_size(folder / "b.bin"), 32768u);
}

// A folder the service refuses: simulate --quiet passes the service's own
// line on, not only that it did not end cleanly.
TEST(SimulateQuiet, PassesTheServicesRefusalOn) {
    TempFolder parent;
    std::filesystem::create_directory(parent / "state");
    // An explicit chmod is needed because the umask usually strips the write bits for group and
    // others when a folder is created.
    chmod((parent / "state").c_str(), 0777);
    Outcome outcome = RunVireon({"simulate", "--quiet", "--passes", "1", "--state-dir", parent / "state"}, seconds(60));
    EXPECT_EQ(outcome.exitCode, 1);
    // Both lines are required: the service's own reason, then simulate's verdict on the run. Their
    // order is not checked.
    EXPECT_NE(outcome.err.find("group or others may write in " + (parent / "state")), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("vireon: the service did not end cleanly"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace e2e
