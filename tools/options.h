// The command line of the vireon program. Each command is one table of its
// options; the parser and the --help text are both made from it, so a new
// option is a new row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace tools {

constexpr int EXIT_USAGE = 2;

// Takes an option's value (the empty text for a switch) or an operand. False
// refuses it; *expected then says what would have been taken, for example
// "A0, A1, B0, B1, C or D".
using ValueAction = std::function<bool(const std::string& value, std::string* expected)>;

struct Option {
    const char* name;   // "--state-dir"
    const char* value;  // the value's placeholder in the help ("DIR"); nullptr for a switch
    std::string help;   // what it does; '\n' starts a continuation line
    ValueAction take;
};

struct Command {
    const char* name;      // as typed after "vireon": "simulate", "board create"
    const char* operands;  // the usage line's operands ("FILE", "start|stop|close"), "" for none
    const char* summary;   // the paragraph under the usage line
    std::vector<Option> options;
    ValueAction operand;  // each argument that is not an option; empty: none taken
};

// Actions for the common kinds of value.
ValueAction TakePath(std::string* target);  // any text but the empty one
ValueAction TakeOneFile(std::string* target);  // the single FILE operand; a second is refused
// A file to be written at the end of a run: refused at once, with the
// system's reason, when its folder is missing or may not be written, or it
// is a folder, so that a long run does not fail at its end.
ValueAction TakeDestination(std::string* target);
ValueAction TakeSwitch(bool* target);       // sets it
ValueAction TakeTime(std::optional<platform::SystemTime>* target);  // ParseLocalTime
ValueAction TakeOsVersion(uint32_t* major, uint32_t* minor);         // "5.1": MAJOR.MINOR

// Reads argv (the arguments after the command's name) into the table's
// actions. Both "--opt value" and "--opt=value" are read; "--" ends the
// options. Gives nothing when the command should go on, else its exit
// status: 0 after --help or --version, EXIT_USAGE after one line on standard
// error saying what was wrong and what was expected.
std::optional<int> ParseCommandLine(const Command& command, int argc, char** argv);
std::string HelpText(const Command& command);
// "a, b or c".
std::string ListChoices(const std::vector<std::string>& names);
// "vireon <version>".
const char* VersionLine();

// A local date and time: "YYYY-MM-DD HH:MM", or with "T" between date and
// time (ISO 8601), optionally followed by ":SS" and then by a fraction of a
// second of one to three digits. Nothing for text of another form or an
// invalid date or time.
std::optional<platform::SystemTime> ParseLocalTime(const std::string& text);
constexpr const char* LOCAL_TIME_FORM = "a local time YYYY-MM-DD HH:MM[:SS[.mmm]], or with T for the space";
std::optional<uint32_t> ParseUnsigned(const std::string& text);

// Prints "vireon: <message>" on standard error and gives EXIT_USAGE.
int UsageError(const std::string& message);

}  // namespace tools
