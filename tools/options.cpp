#include "tools/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/common/calendar.h"

namespace tools {

namespace {

constexpr size_t HELP_COLUMN = 24;
constexpr size_t HELP_WIDTH = 79;

std::string SeeHelp(const Command& command) { return " (see 'vireon " + std::string(command.name) + " --help')"; }

std::string OptionList(const Command& command) {
    std::string list;
    for (const Option& option : command.options) {
        if (!list.empty()) list += ", ";
        list += option.name;
    }
    return list;
}

const Option* FindOption(const Command& command, const std::string& name) {
    for (const Option& option : command.options)
        if (name == option.name) return &option;
    return nullptr;
}

bool IsHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// Digits at text[at, at + count), as a number.
bool ReadDigits(const std::string& text, size_t at, size_t count, unsigned* value) {
    // Text that is too short is refused here, so callers may ask for digits past its end. They ask
    // for at most four, which cannot overflow the number.
    if (at + count > text.size()) return false;
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
        // The cast is needed because isdigit is undefined for negative char values other than EOF.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        *value = *value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<int> ParseCommandLine(const Command& command, int argc, char** argv) {
    // Help and version are looked for before an action runs, so "--chip bad --help" prints the
    // help instead of an error. This holds even where the word stands as an option's value; after
    // "--" it is an ordinary operand.
    for (int i = 0; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (IsHelp(argv[i])) {
            std::fputs(HelpText(command).c_str(), stdout);
            return 0;
        }
        if (std::string(argv[i]) == "--version") {
            std::printf("%s\n", VersionLine());
            return 0;
        }
    }
    bool operandsOnly = false;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        std::string expected;
        // A lone "-" and the empty text count as operands, as does everything after "--". Other
        // text starting with a dash is taken as an option, so "-5" is reported as unknown.
        if (operandsOnly || argument.size() < 2 || argument.rfind("-", 0) != 0) {
            if (!command.operand) return UsageError("unexpected argument '" + argument + "'" + SeeHelp(command));
            if (!command.operand(argument, &expected)) {
                return UsageError("unexpected argument '" + argument + "'" +
                                  (expected.empty() ? "" : ": expected " + expected) + SeeHelp(command));
            }
            continue;
        }
        if (argument == "--") {
            operandsOnly = true;
            continue;
        }
        size_t equals = argument.find('=');
        // Without "=", equals is npos and substr gives the whole argument. Only the first "="
        // splits, so "--image=a=b" has the value "a=b".
        std::string name = argument.substr(0, equals);
        const Option* option = FindOption(command, name);
        if (option == nullptr) {
            std::string known = OptionList(command);
            return UsageError("unknown option " + name + " for " + command.name +
                              (known.empty() ? " (it has none)" : "; its options: " + known) + SeeHelp(command));
        }
        std::string value;
        if (option->value == nullptr) {
            if (equals != std::string::npos) return UsageError(name + " takes no value" + SeeHelp(command));
        } else if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
            // Advancing i uses up the value, so it is not read again as an operand. A following
            // argument that starts with "--" is not taken, which makes "--part --image x" report a
            // missing value; such a value has to be written with "=".
            value = argv[++i];
        } else {
            return UsageError(name + " needs a value: " + name + " " + option->value + SeeHelp(command));
        }
        // Actions run as the arguments are met, so earlier targets may already be changed when a
        // later argument is refused. Callers must return on a status and not use them.
        if (!option->take(value, &expected)) {
            return UsageError("bad " + name + " '" + value + "'" + (expected.empty() ? "" : ": expected " + expected));
        }
    }
    return std::nullopt;
}

std::string HelpText(const Command& command) {
    std::string text = "usage: vireon " + std::string(command.name);
    if (*command.operands != 0) text += " " + std::string(command.operands);
    text += " [options]\n\n" + std::string(command.summary) + "\n\noptions:\n";
    // The help of a row starts at HELP_COLUMN and wraps at HELP_WIDTH; '\n' breaks a line where it stands.
    auto row = [&text](const std::string& left, const std::string& help) {
        std::string line = "  " + left;
        // Pads to the help column but leaves at least two spaces after a long name. "--state-dir
        // DIR" with its indent takes 17 places and is filled to 24.
        line.resize(std::max(line.size() + 2, HELP_COLUMN), ' ');
        size_t start = 0;
        bool lineHasWords = false;
        // The last word ends at help.size(), so start moves one past it and the loop stops. An
        // empty help makes one pass and prints just the left part.
        while (start <= help.size()) {
            size_t end = help.find_first_of(" \n", start);
            if (end == std::string::npos) end = help.size();
            std::string word = help.substr(start, end - start);
            // With 70 characters on the line, a word of 8 still fits at 79 and one of 9 wraps. A
            // line without words never wraps, so an overlong word stays whole instead of producing
            // blank lines.
            if (lineHasWords && line.size() + 1 + word.size() > HELP_WIDTH) {
                text += line + "\n";
                line.assign(HELP_COLUMN, ' ');
                lineHasWords = false;
            }
            if (!word.empty()) {
                line += (lineHasWords ? " " : "") + word;
                lineHasWords = true;
            }
            if (end < help.size() && help[end] == '\n') {
                text += line + "\n";
                line.assign(HELP_COLUMN, ' ');
                lineHasWords = false;
            }
            start = end + 1;
        }
        text += line + "\n";
    };
    for (const Option& option : command.options) {
        row(std::string(option.name) + (option.value != nullptr ? " " + std::string(option.value) : ""), option.help);
    }
    row("-h, --help", "this text");
    row("--version", "the program's version");
    return text;
}

// The returned action keeps the raw pointer, as do the other Take functions, so the target must
// live until parsing is over.
ValueAction TakePath(std::string* target) {
    return [target](const std::string& value, std::string* expected) {
        *expected = "a path";
        *target = value;
        return !value.empty();
    };
}

ValueAction TakeOneFile(std::string* target) {
    return [target](const std::string& value, std::string* expected) {
        *expected = "one FILE";
        // An empty target means no FILE so far, so it must start empty. An empty operand passes
        // but leaves it empty, and the caller's check for a missing FILE still applies.
        if (!target->empty()) return false;
        *target = value;
        return true;
    };
}

ValueAction TakeDestination(std::string* target) {
    return [target](const std::string& value, std::string* expected) {
        *expected = "a file in a folder that exists and may be written";
        if (value.empty()) return false;
        std::string folder = ".";
        size_t slash = value.find_last_of('/');
        if (slash != std::string::npos) folder = slash == 0 ? "/" : value.substr(0, slash);
        struct stat found;
        std::string problem;
        if (stat(folder.c_str(), &found) != 0) {
            problem = folder + ": " + std::strerror(errno);
        } else if (!S_ISDIR(found.st_mode)) {
            problem = folder + ": not a folder";
        } else if (access(folder.c_str(), W_OK | X_OK) != 0) {
            problem = folder + ": " + std::strerror(errno);
        } else if (stat(value.c_str(), &found) == 0) {
            if (S_ISDIR(found.st_mode)) {
                problem = value + " is a folder";
            } else if (access(value.c_str(), W_OK) != 0) {
                problem = value + ": " + std::strerror(errno);
            }
        }
        if (!problem.empty()) {
            *expected += " (" + problem + ")";
            return false;
        }
        *target = value;
        return true;
    };
}

ValueAction TakeSwitch(bool* target) {
    return [target](const std::string&, std::string*) {
        *target = true;
        return true;
    };
}

ValueAction TakeTime(std::optional<platform::SystemTime>* target) {
    return [target](const std::string& value, std::string* expected) {
        *expected = std::string(LOCAL_TIME_FORM) + ", e.g. 2003-03-10T14:22:05.300";
        *target = ParseLocalTime(value);
        // A refused time also clears the target, because the parse result is stored before it is
        // tested.
        return target->has_value();
    };
}

ValueAction TakeOsVersion(uint32_t* major, uint32_t* minor) {
    return [major, minor](const std::string& value, std::string* expected) {
        *expected = "MAJOR.MINOR, e.g. 5.1 or 6.0";
        unsigned readMajor = 0, readMinor = 0;
        char extra = 0;
        // The final %c detects leftover text: "5.1" converts two items, "5.1x" three and "5" one,
        // and only two is accepted. The targets are not written on a refusal.
        if (std::sscanf(value.c_str(), "%u.%u%c", &readMajor, &readMinor, &extra) != 2) return false;
        *major = readMajor;
        *minor = readMinor;
        return true;
    };
}

std::string ListChoices(const std::vector<std::string>& names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        list += names[i];
        // For three names, index 0 is followed by a comma and index 1 by "or". A single name gets
        // no separator, and an empty list gives an empty text.
        if (i + 2 < names.size()) list += ", ";
        if (i + 2 == names.size()) list += " or ";
    }
    return list;
}

// VIREON_VERSION must be a macro for a string literal, because the two literals are joined at
// compile time.
const char* VersionLine() { return "vireon " VIREON_VERSION; }

std::optional<platform::SystemTime> ParseLocalTime(const std::string& text) {
    // YYYY-MM-DD?HH:MM[:SS] with the separators at fixed places.
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    // The length is tested first, which makes the fixed positions up to 13 valid to read.
    if (text.size() < 16 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':') {
        return std::nullopt;
    }
    if (!ReadDigits(text, 0, 4, &year) || !ReadDigits(text, 5, 2, &month) || !ReadDigits(text, 8, 2, &day) ||
        !ReadDigits(text, 11, 2, &hour) || !ReadDigits(text, 14, 2, &minute)) {
        return std::nullopt;
    }
    // Text of 17 or 18 characters fails inside ReadDigits, so seconds need both digits.
    if (text.size() > 16 && (text[16] != ':' || !ReadDigits(text, 17, 2, &second))) return std::nullopt;
    if (text.size() > 19) {
        size_t digits = text.size() - 20;
        if (text[19] != '.' || digits < 1 || digits > 3 || !ReadDigits(text, 20, digits, &milliseconds)) {
            return std::nullopt;
        }
        // Scales the fraction to milliseconds: ".3" reads as 3 and becomes 300, ".05" reads as 5
        // and becomes 50.
        for (size_t scale = digits; scale < 3; ++scale) milliseconds *= 10;
    }
    platform::SystemTime time = {};
    time.wYear = static_cast<uint16_t>(year);
    time.wMonth = static_cast<uint16_t>(month);
    time.wDay = static_cast<uint16_t>(day);
    time.wHour = static_cast<uint16_t>(hour);
    time.wMinute = static_cast<uint16_t>(minute);
    time.wSecond = static_cast<uint16_t>(second);
    time.wMilliseconds = static_cast<uint16_t>(milliseconds);
    uint64_t fileTime = 0;
    // So far the fields are known just to be digits; refusing an impossible date or time, such as
    // month 13, rests on this conversion.
    if (!calendar::SystemTimeToFileTime(time, &fileTime)) return std::nullopt;
    calendar::FileTimeToSystemTime(fileTime, &time);  // fills in the day of the week
    return time;
}

std::optional<uint32_t> ParseUnsigned(const std::string& text) {
    // strtoull would skip leading blanks and accept a sign, so the text must begin with a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    // Base 0 reads "0x80" as 128 and "010" as octal 8, while "08" stops at the 8 and is refused
    // below. On overflow strtoull gives its largest value, which the limit of 32 bits also
    // refuses.
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Returns the status so that a caller can report and leave in one return statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "vireon: %s\n", message.c_str());
    return EXIT_USAGE;
}

}  // namespace tools
