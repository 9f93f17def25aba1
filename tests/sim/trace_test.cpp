// The board's trace: which bursts a window of units keeps, the form of the
// link's dump and of the escape lines, and a trace file named by a board file.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "sim/board.h"
#include "sim/board_trace.h"
#include "temp_folder.h"
#include "tests/support/case_name.h"

namespace sim_test {
namespace {

// The trace is opened with this unit size, so unit 1 covers offsets 0x8000 to 0xFFFF.
constexpr uint32_t UNIT = 0x8000;
constexpr uint64_t SECOND = 1000000;

// A line feed at the end of the text does not add an empty last line, but empty lines in between
// are kept: "a\n\nb" gives three entries.
std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The escape lines of a trace, without its comment lines.
std::vector<std::string> EscapeLines(const std::string& path) {
    std::vector<std::string> lines;
    for (const std::string& line : TextLines(testsupport::ReadFileText(path)))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// Six bursts: the start-up without a write, unit 1 in two escapes, a pause
// (a driver retry's) and a read-back without a write, unit 2, then unit 0 of
// the next pass.
void FeedBursts(sim::BoardTrace& trace) {
    // A burst belongs to the unit of its first write, so each Written call comes before the
    // escapes of its burst. This first burst and the last one both use offset 0, and only the
    // write tells them apart.
    trace.Escape(0, "startup", 0, 256, 256, false);
    trace.Written(1 * SECOND, 1 * UNIT);
    trace.Escape(1 * SECOND, "unit1", 1 * UNIT, 128, 128, false);
    // A gap of 50 ms does not end the burst, while the pause of nearly two seconds before the
    // retry does.
    trace.Escape(1 * SECOND + 50000, "unit1-more", 1 * UNIT, 256, 256, false);
    trace.Escape(3 * SECOND, "retry", 1 * UNIT, 256, 0, true);
    // The write lands inside unit 2 and not at its start, so the unit has to be found by dividing
    // the offset by the unit size.
    trace.Written(5 * SECOND, 2 * UNIT + 0x100);
    trace.Escape(5 * SECOND, "unit2", 2 * UNIT + 0x100, 128, 128, false);
    trace.Written(7 * SECOND, 0);
    trace.Escape(7 * SECOND, "next-pass", 0, 128, 128, false);
}

// The window is the first unit and the number of units. A number of 0 means no end, so {0, 0}
// keeps everything.
struct WindowCase {
    const char* what;
    sim::TraceWindow window;
    std::vector<std::string> kept;  // the function names, in order
};

class TraceWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(TraceWindow, KeepsTheBurstsWhoseFirstWriteLandsInIt) {
    TempFolder folder;
    std::string path = folder / "trace.txt";
    std::string error;
    {
        // The inner block destroys the trace, so the file is complete before it is read back.
        std::unique_ptr<sim::BoardTrace> trace =
            sim::BoardTrace::Open(path, sim::BoardTrace::Form::Escapes, GetParam().window,
                                  sim::TraceTime::Compact, UNIT, &error);
        ASSERT_TRUE(trace) << error;
        FeedBursts(*trace);
    }
    std::vector<std::string> names;
    // Cuts out the function name, the text between the first space and " offset".
    for (const std::string& line : EscapeLines(path)) names.push_back(line.substr(line.find(' ') + 1, line.find(" offset") - line.find(' ') - 1));
    EXPECT_EQ(names, GetParam().kept);
}

// A burst without a write goes with the burst before it, which is why "retry" stays with unit 1.
// The start-up has none before it, so it is kept only by the window without limits. A window past
// the part is no error and gives an empty trace.
INSTANTIATE_TEST_SUITE_P(
    Windows, TraceWindow,
    testing::Values(
        WindowCase{"none: everything, the start-up too", {0, 0},
                   {"startup", "unit1", "unit1-more", "retry", "unit2", "next-pass"}},
        WindowCase{"one unit with the read-back after the pause", {1, 1}, {"unit1", "unit1-more", "retry"}},
        WindowCase{"from a unit to the end", {2, 0}, {"unit2"}},
        WindowCase{"unit 0 leaves the start-up out", {0, 1}, {"next-pass"}},
        WindowCase{"two units", {1, 2}, {"unit1", "unit1-more", "retry", "unit2"}},
        WindowCase{"past the part", {9, 1}, {}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return testsupport::CaseName({info.param.what}); });

TEST(TraceForm, AnEscapeLineGivesTimeFunctionOffsetLengthAndResult) {
    TempFolder folder;
    std::string path = folder / "trace.txt";
    std::string error;
    {
        std::unique_ptr<sim::BoardTrace> trace =
            sim::BoardTrace::Open(path, sim::BoardTrace::Form::Escapes, {}, sim::TraceTime::Compact, UNIT, &error);
        ASSERT_TRUE(trace) << error;
        // The time is printed as seconds with six decimals: 62 s and 4100 microseconds become
        // 62.004100. Compact time does not shorten the times of an escape trace.
        trace->Escape(62 * SECOND + 4100, "nt-write-block", 0x1F80, 128, 128, false);
        // With the refused flag set, the line ends in the word and not in the count of 0.
        trace->Escape(62 * SECOND + 4200, "nt-read-block", 0x1F00, 256, 0, true);
        trace->Access(62 * SECOND + 4300, true, true, true, true);
    }
    EXPECT_EQ(EscapeLines(path),
              (std::vector<std::string>{"62.004100 nt-write-block offset=0x00001F80 length=128 result=128",
                                        "62.004200 nt-read-block offset=0x00001F00 length=256 result=refused"}))
        << "an escape trace takes no line changes";
}

// The axisComment has to appear somewhere in the file's text, while body must match everything
// after the definitions exactly.
struct AxisCase {
    const char* what;
    sim::TraceTime time;
    const char* axisComment;
    const char* body;
};

class TraceAxis : public testing::TestWithParam<AxisCase> {};

TEST_P(TraceAxis, TheLinkDumpGivesEveryChangeItsOwnNanosecondAndOpensEachBurstWithAllLines) {
    TempFolder folder;
    std::string path = folder / "link.vcd";
    std::string error;
    {
        std::unique_ptr<sim::BoardTrace> trace =
            sim::BoardTrace::Open(path, sim::BoardTrace::Form::Lines, {1, 1}, GetParam().time, UNIT, &error);
        ASSERT_TRUE(trace) << error;
        // A burst outside the window: the start-up.
        trace->Access(10, true, false, false, true);
        trace->Access(10, false, false, false, true);
        // Unit 1, all at one instant of the virtual clock but the last two.
        uint64_t at = 2 * SECOND;
        // The arguments after the time are select, clock, data out and data in. These calls share
        // one instant, 2 s, so the dump spreads them: all lines at 2000000000 ns, the select one
        // later, the clock fall together with its data change at +2, and the rise with the part's
        // answer at +3.
        trace->Access(at, true, true, true, true);    // first access of the burst
        trace->Access(at, false, true, true, true);   // select
        trace->Access(at, false, false, true, true);  // clock falls
        trace->Access(at, false, false, false, true); // data changes with the fall
        trace->Access(at, false, false, false, true); // a read moves nothing
        trace->Access(at, false, true, false, false); // clock rises; the part answers
        // The write is reported after the accesses that led to it, so the trace has to hold a
        // burst's first changes back until it knows whether the unit is in the window.
        trace->Written(at, UNIT + 0x40);
        trace->Access(at + 1000, true, true, false, true);  // after a pause of 1 ms
        trace->Access(at + 1001, false, true, false, true);
        // Unit 3 an hour later, outside the window, then unit 1 of the next pass.
        trace->Written(at + 3600 * SECOND, 3 * UNIT);
        trace->Access(at + 3600 * SECOND, true, true, false, true);
        // The lines may have moved unseen during the burst left out, so the next kept burst must
        // state all four again, even those that did not change.
        trace->Written(at + 7200 * SECOND, UNIT);
        trace->Access(at + 7200 * SECOND, true, false, false, true);
    }
    std::string text = testsupport::ReadFileText(path);
    for (const char* declaration : {"$timescale 1 ns $end", "$var wire 1 s cs $end", "$var wire 1 c clk $end",
                                    "$var wire 1 o mosi $end", "$var wire 1 i miso $end", "$enddefinitions $end",
                                    GetParam().axisComment})
        EXPECT_NE(text.find(declaration), std::string::npos) << declaration << "\n" << text;
    // The number 21 is the length of the searched text with its line feed, so the body starts at
    // the first time stamp.
    std::string body = text.substr(text.find("$enddefinitions $end\n") + 21);
    EXPECT_EQ(body, GetParam().body);
}

// On the compact axis a quiet stretch counts 100 ns before the next change takes its own: 3
// becomes 104, then 205, then 306. Even the gap of one microsecond shrinks this way. Both bodies
// end with a bare time stamp one nanosecond after the last change, so that change has a visible
// length.
INSTANTIATE_TEST_SUITE_P(
    Axes, TraceAxis,
    testing::Values(
        AxisCase{"virtual clock", sim::TraceTime::Virtual, "; time of the virtual clock $end",
                 "#2000000000\n1s\n1c\n1o\n1i\n"
                 "#2000000001\n0s\n"
                 "#2000000002\n0c\n0o\n"
                 "#2000000003\n1c\n0i\n"
                 "#2001000000\n1s\n1i\n"
                 "#2001001000\n0s\n"
                 "#7202000000000\n1s\n0c\n0o\n1i\n"
                 "#7202000000001\n"},
        // The burst left out takes no time; pauses of a millisecond and of
        // two hours both shrink to the quiet stretch.
        AxisCase{"compact", sim::TraceTime::Compact, "; time from 0 at the first change",
                 "#0\n1s\n1c\n1o\n1i\n"
                 "#1\n0s\n"
                 "#2\n0c\n0o\n"
                 "#3\n1c\n0i\n"
                 "#104\n1s\n1i\n"
                 "#205\n0s\n"
                 "#306\n1s\n0c\n0o\n1i\n"
                 "#307\n"}),
    [](const testing::TestParamInfo<AxisCase>& info) { return testsupport::CaseName({info.param.what}); });

TEST(TraceForm, AFileThatCannotBeMadeIsRefusedWithItsNameAndReason) {
    TempFolder folder;
    std::string path = folder / "missing/link.vcd";
    std::string error;
    // The folder in the path does not exist and Open does not make it; the system's reason is
    // added to the message.
    EXPECT_EQ(sim::BoardTrace::Open(path, sim::BoardTrace::Form::Lines, {}, sim::TraceTime::Compact, UNIT, &error),
              nullptr);
    EXPECT_EQ(error, "cannot write the trace file " + path + ": No such file or directory");

    testsupport::WriteFileText(folder / "board.txt", "chip = D\ncontents = board.bin\ntrace = missing/link.vcd\n");
    std::string loadError;
    StillTime time;
    // A trace that cannot be written makes the whole board fail to load, and the trace's own
    // message reaches the caller. The path in it shows that the name was taken from the board
    // file's folder.
    EXPECT_EQ(sim::Board::Load(folder / "board.txt", time, &loadError), nullptr);
    EXPECT_NE(loadError.find("cannot write the trace file " + path), std::string::npos) << loadError;
}

TEST(TraceForm, ABoardFileNamesItsTraceFromItsOwnFolderAndThePartChoosesTheForm) {
    TempFolder folder;
    StillTime time;
    std::string error;
    // The contents files are not made beforehand, and loading must succeed without them. The board
    // file does not name a form: chip D gives the dump of the lines and chip A0 the escape text.
    testsupport::WriteFileText(folder / "serial.txt", "chip = D\ncontents = serial.bin\ntrace = serial.vcd\n");
    testsupport::WriteFileText(folder / "parallel.txt", "chip = A0\ncontents = parallel.bin\ntrace = parallel.txt.log\n");
    EXPECT_TRUE(sim::Board::Load(folder / "serial.txt", time, &error)) << error;
    EXPECT_TRUE(sim::Board::Load(folder / "parallel.txt", time, &error)) << error;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the file begins with this text.
    EXPECT_EQ(testsupport::ReadFileText(folder / "serial.vcd").rfind("$version Vireon simulated board $end\n", 0), 0u);
    EXPECT_EQ(testsupport::ReadFileText(folder / "parallel.txt.log").rfind("# Vireon simulated board: display-driver escapes", 0),
              0u);
}

}  // namespace
}  // namespace sim_test
