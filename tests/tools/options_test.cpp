// The command-line parser: both forms of an option, switches, operands, the
// error lines, the help made from the table, and local times.
#include <gtest/gtest.h>

#include "tools/options.h"

namespace {

// What one parse gave back. An empty status means the command line was accepted and the command
// may run; otherwise it is the exit status, 0 after help or version and EXIT_USAGE after a
// refusal.
struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// A command with one option of each kind, recording what it was given.
struct Recorder {
    std::string dir;
    bool flag = false;
    std::string level;
    std::vector<std::string> operands;

    // The option setters point into this Recorder and the lambdas capture it, so the command must
    // not outlive it. The order of the rows shows in the help text and in the unknown-option line,
    // and the expected texts below depend on it.
    tools::Command MakeCommand() {
        return {"try",
                "THING...",
                "Tries things.",
                {
                    {"--dir", "DIR", "a folder\nover two lines", tools::TakePath(&dir)},
                    {"--flag", nullptr, "a switch", tools::TakeSwitch(&flag)},
                    {"--level", "L", "low or high",
                     [this](const std::string& value, std::string* expected) {
                         *expected = "low or high";
                         // Stored before it is judged, so a refused value stays in level as well.
                         level = value;
                         return value == "low" || value == "high";
                     }},
                },
                [this](const std::string& value, std::string* expected) {
                    *expected = "a THING, not a number";
                    // Recorded even when refused. Any digit refuses an operand: "one" passes, "x1"
                    // does not.
                    operands.push_back(value);
                    return value.find_first_of("0123456789") == std::string::npos;
                }};
    }

    // Takes the arguments by value because argv needs writable strings. The pointers lead into
    // this vector, which must keep its size until the parse is over. There is no program name:
    // argv[0] is already the first argument.
    Outcome Parse(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        // Ends the array as C does for main; the count passed below leaves it out.
        argv.push_back(nullptr);
        tools::Command command = MakeCommand();
        // Googletest allows one capture per stream at a time, so each must be ended by its
        // GetCaptured call before Parse runs again.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::optional<int> status = tools::ParseCommandLine(command, static_cast<int>(arguments.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        return {status, out, testing::internal::GetCapturedStderr()};
    }
};

TEST(ParseCommandLine, ReadsBothFormsOfAnOptionSwitchesAndOperands) {
    Recorder spaced;
    // Operands stand on both sides of the options, which shows that the first one does not end
    // option parsing. The folder with a space is a single argument and must stay whole.
    Outcome outcome = spaced.Parse({"one", "--dir", "/tmp/a b", "--flag", "--level", "high", "two"});
    EXPECT_EQ(outcome.status, std::nullopt) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(spaced.dir, "/tmp/a b");
    EXPECT_TRUE(spaced.flag);
    EXPECT_EQ(spaced.level, "high");
    EXPECT_EQ(spaced.operands, (std::vector<std::string>{"one", "two"}));

    Recorder joined;
    // The mark itself is dropped, and the two arguments after it arrive unchanged, though "--flag"
    // names a known switch.
    outcome = joined.Parse({"--dir=/tmp/x=y", "--level=low", "--", "--flag", "-"});
    EXPECT_EQ(outcome.status, std::nullopt) << outcome.err;
    EXPECT_EQ(joined.dir, "/tmp/x=y") << "only the first '=' separates the value";
    EXPECT_EQ(joined.level, "low");
    EXPECT_FALSE(joined.flag) << "after '--' everything is an operand";
    EXPECT_EQ(joined.operands, (std::vector<std::string>{"--flag", "-"}));
}

struct RefusalCase {
    // Becomes part of the test's name, so it may hold just letters, digits and underscores and
    // must be unique in its suite.
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> said;  // what the one line must hold
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// Checks the shape that the refusals share, then looks for the pieces listed by the case, so a
// message can be reworded around them without breaking the test.
TEST_P(Refusals, AreOneLineSayingWhatWasExpectedAndStatusTwo) {
    Recorder recorder;
    Outcome outcome = recorder.Parse(GetParam().arguments);
    EXPECT_EQ(outcome.status, tools::EXIT_USAGE);
    EXPECT_EQ(outcome.out, "");
    ASSERT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    // Searching backwards from position 0 can match nowhere but at the start, so 0 means the line
    // has this prefix.
    EXPECT_EQ(outcome.err.rfind("vireon: ", 0), 0u) << outcome.err;
    for (const std::string& text : GetParam().said) EXPECT_NE(outcome.err.find(text), std::string::npos) << outcome.err;
}

// The pairs mark fine differences. "--level=" carries an empty value, which is judged and found
// bad, while a final "--level" has no value at all. "--dir --flag" must not take the switch as a
// folder name, and "--colour=red" is reported without its "=red".
INSTANTIATE_TEST_SUITE_P(
    Arguments, Refusals,
    testing::Values(
        RefusalCase{"unknown_option", {"--colour", "red"}, {"unknown option --colour", "--dir, --flag, --level", "'vireon try --help'"}},
        RefusalCase{"unknown_option_joined", {"--colour=red"}, {"unknown option --colour for try"}},
        RefusalCase{"bad_value", {"--level", "medium"}, {"bad --level 'medium'", "expected low or high"}},
        RefusalCase{"bad_joined_value", {"--level="}, {"bad --level ''", "expected low or high"}},
        RefusalCase{"empty_path", {"--dir="}, {"bad --dir ''", "expected a path"}},
        RefusalCase{"missing_value_at_the_end", {"--level"}, {"--level needs a value: --level L"}},
        RefusalCase{"option_where_a_value_belongs", {"--dir", "--flag"}, {"--dir needs a value: --dir DIR"}},
        RefusalCase{"switch_with_a_value", {"--flag=yes"}, {"--flag takes no value"}},
        RefusalCase{"refused_operand", {"x1"}, {"unexpected argument 'x1'", "expected a THING, not a number"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ParseCommandLine, TheFirstErrorStopsTheParse) {
    Recorder recorder;
    // The folder after the bad level is valid, so an empty dir shows that the parse went no
    // further.
    EXPECT_EQ(recorder.Parse({"--level", "medium", "--dir", "d"}).status, tools::EXIT_USAGE);
    EXPECT_EQ(recorder.dir, "");
}

TEST(ParseCommandLine, HelpAndVersionWinWhereverTheyStandBeforeTheOperandMark) {
    // Without help the second and third lists would be refused, one for an unknown option and one
    // for an operand with a digit. Asking for help must still give status 0 and leave the error
    // stream empty.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--help"}, {"--colour", "-h"}, {"x1", "--help"}}) {
        Recorder recorder;
        Outcome outcome = recorder.Parse(arguments);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, tools::HelpText(recorder.MakeCommand()));
        EXPECT_EQ(outcome.err, "");
    }
    Recorder recorder;
    Outcome version = recorder.Parse({"--dir", "d", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(tools::VersionLine()) + "\n");
    EXPECT_EQ(version.out.rfind("vireon ", 0), 0u);

    // The text "--help" holds no digit, so the operand check accepts it and the parse ends without
    // a status.
    Outcome operand = recorder.Parse({"--", "--help"});
    EXPECT_EQ(operand.status, std::nullopt) << "after '--', --help is an operand";
}

// Descriptions start after 24 characters, and a newline in the help text continues at the same
// column. The rows for help and version are not in the Recorder's table; HelpText adds them.
TEST(HelpText, ListsEveryRowOfTheTableWithItsValueAndContinuationLines) {
    Recorder recorder;
    EXPECT_EQ(tools::HelpText(recorder.MakeCommand()),
              "usage: vireon try THING... [options]\n"
              "\n"
              "Tries things.\n"
              "\n"
              "options:\n"
              "  --dir DIR             a folder\n"
              "                        over two lines\n"
              "  --flag                a switch\n"
              "  --level L             low or high\n"
              "  -h, --help            this text\n"
              "  --version             the program's version\n");
}

TEST(HelpText, WrapsALongHelpAtAWordBeforeColumnEighty) {
    std::string help;
    // Each word is followed by a space, the last one too, which the comparison at the end relies
    // on. The 30 words come to 200 characters, too many for two rows of 79.
    for (int i = 0; i < 30; ++i) help += "word" + std::to_string(i) + " ";
    // The switch has no variable to write to, which will do because this command is turned into
    // help and not parsed.
    tools::Command command = {"wrap", "", "Wraps.", {{"--long-option-name", "VALUE", help, tools::TakeSwitch(nullptr)}}, {}};
    std::string text = tools::HelpText(command);
    size_t rows = 0;
    size_t at = text.find("  --long-option-name VALUE  word0 word1");
    ASSERT_NE(at, std::string::npos) << text;
    std::string words;
    // Walks line by line from the option's own row to the "-h" row that follows the table.
    for (size_t end = text.find('\n', at); end != std::string::npos && text.compare(at, 4, "  -h") != 0;
         at = end + 1, end = text.find('\n', at)) {
        std::string line = text.substr(at, end - at);
        EXPECT_LE(line.size(), 79u) << line;
        EXPECT_NE(line.back(), ' ') << line;
        // Cuts off the option name or the indent and puts back the space lost at the line break,
        // so that the joined rows can equal help exactly.
        words += line.substr(line.find("word")) + " ";
        ++rows;
    }
    EXPECT_GT(rows, 2u) << text;
    EXPECT_EQ(words, help) << "every word once, in order";
}

// Covers each shape of the list: empty, single, a pair without a comma, and three, where no comma
// stands before "or".
TEST(ListChoices, JoinsWithCommasAndAFinalOr) {
    EXPECT_EQ(tools::ListChoices({}), "");
    EXPECT_EQ(tools::ListChoices({"a"}), "a");
    EXPECT_EQ(tools::ListChoices({"a", "b"}), "a or b");
    EXPECT_EQ(tools::ListChoices({"a", "b", "c"}), "a, b or c");
}

struct TimeCase {
    const char* name;
    const char* text;
    bool valid;
    // Refused texts leave these at 0, and the test does not look at them.
    uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
};

class LocalTimes : public testing::TestWithParam<TimeCase> {};

TEST_P(LocalTimes, AreReadWithASpaceOrAnIsoT) {
    std::optional<platform::SystemTime> time = tools::ParseLocalTime(GetParam().text);
    ASSERT_EQ(time.has_value(), GetParam().valid) << GetParam().text;
    // Reached without a time when the text was rightly refused, so there are no fields to compare.
    if (!time) return;
    EXPECT_EQ(time->wYear, 2003);
    EXPECT_EQ(time->wMonth, 3);
    EXPECT_EQ(time->wDay, 10);
    // The text names no weekday, so the parser has to work it out from the date.
    EXPECT_EQ(time->wDayOfWeek, 1) << "10 March 2003 was a Monday";
    EXPECT_EQ(time->wHour, GetParam().hour);
    EXPECT_EQ(time->wMinute, GetParam().minute);
    EXPECT_EQ(time->wSecond, GetParam().second);
    EXPECT_EQ(time->wMilliseconds, GetParam().milliseconds);
}

// Fraction digits count by place: ".3" is 300 milliseconds and ".07" is 70, while a fourth digit
// is refused. Seconds may be left out, but a fraction needs them. Hour, minute and second take
// exactly two digits, which rules out "4", "5" and "+4".
INSTANTIATE_TEST_SUITE_P(
    Texts, LocalTimes,
    testing::Values(TimeCase{"space", "2003-03-10 14:22:05.300", true, 14, 22, 5, 300},
                    TimeCase{"iso_t", "2003-03-10T14:22:05.300", true, 14, 22, 5, 300},
                    TimeCase{"no_fraction", "2003-03-10T14:22:05", true, 14, 22, 5, 0},
                    TimeCase{"tenths", "2003-03-10 14:22:05.3", true, 14, 22, 5, 300},
                    TimeCase{"hundredths", "2003-03-10T14:22:05.07", true, 14, 22, 5, 70},
                    TimeCase{"last_millisecond", "2003-03-10 23:59:59.999", true, 23, 59, 59, 999},
                    TimeCase{"four_fraction_digits", "2003-03-10 14:22:05.3000", false},
                    TimeCase{"empty_fraction", "2003-03-10 14:22:05.", false},
                    TimeCase{"no_seconds", "2003-03-10T14:22", true, 14, 22, 0, 0},
                    TimeCase{"fraction_without_seconds", "2003-03-10 14:22.300", false},
                    TimeCase{"one_digit_second", "2003-03-10 14:22:5", false},
                    TimeCase{"lower_case_t", "2003-03-10t14:22:05", false},
                    TimeCase{"two_spaces", "2003-03-10  14:22:05", false},
                    TimeCase{"one_digit_hour", "2003-03-10 4:22:05.000", false},
                    TimeCase{"signed_field", "2003-03-10 +4:22:05", false},
                    TimeCase{"zone_suffix", "2003-03-10T14:22:05Z", false},
                    TimeCase{"hour_24", "2003-03-10 24:00:00", false},
                    TimeCase{"minute_60", "2003-03-10 14:60:00", false},
                    TimeCase{"trailing_text", "2003-03-10 14:22:05.300 extra", false}),
    [](const testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

TEST(ParseLocalTime, RefusesDatesThatDoNotExist) {
    // 2003 is not divisible by 4, so its February ends on the 28th; the same day in 2004 is
    // accepted below.
    EXPECT_FALSE(tools::ParseLocalTime("2003-02-29 00:00:00"));
    EXPECT_FALSE(tools::ParseLocalTime("2003-13-01T00:00:00"));
    EXPECT_FALSE(tools::ParseLocalTime("2003-00-10T00:00:00"));
    EXPECT_TRUE(tools::ParseLocalTime("2004-02-29T00:00:00")) << "2004 is a leap year";
}

TEST(TakeTime, SaysWhichFormsItTakes) {
    std::optional<platform::SystemTime> time;
    std::string expected;
    // A refusing setter describes the accepted forms through expected, the text an error line
    // shows after the word "expected".
    EXPECT_FALSE(tools::TakeTime(&time)("yesterday", &expected));
    EXPECT_NE(expected.find("YYYY-MM-DD HH:MM[:SS[.mmm]]"), std::string::npos) << expected;
    EXPECT_NE(expected.find("2003-03-10T14:22:05.300"), std::string::npos) << expected;
    // The same kind of setter stores an accepted time through the pointer it was made with.
    EXPECT_TRUE(tools::TakeTime(&time)("2003-03-10T14:22:05", &expected));
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->wSecond, 5);
}

}  // namespace
