/*
 * Checks the text of a setting against its rule, turns it into the type and bytes to store, and
 * words values and their effects for messages. One table of rules, built on first use, feeds the
 * lookups. ParseSettingValue expects a rule that passed Settable, since it treats every kind but
 * TimeOfDay as a number.
 */
#include "tools/setting_rules.h"

#include <cstdio>
#include <iterator>

#include "platform/text.h"
#include "platform/types.h"
#include "tools/options.h"

namespace tools {

namespace {

// The largest uint32_t, from which ParseMilliseconds works out the highest count a unit can take.
constexpr uint32_t ALL = 0xFFFFFFFF;

struct Unit {
    const char* suffix;
    const char* one;
    const char* many;
    uint32_t ms;
};
// Largest unit first: Duration stops at the first one that divides evenly, so with "ms" in front
// it would print everything in ms. The parser compares whole suffixes and does not depend on the
// order.
constexpr Unit UNITS[] = {
    {"d", "day", "days", 86400000}, {"h", "hour", "hours", 3600000}, {"min", "minute", "minutes", 60000},
    {"s", "second", "seconds", 1000}, {"ms", "ms", "ms", 1},
};

// Picks the largest unit that leaves no remainder: 5400000 is no whole number of days or hours, so
// it becomes "90 minutes". The last unit divides every number, so only 0 reaches the final return.
std::string Duration(uint32_t ms) {
    for (const Unit& unit : UNITS) {
        if (ms != 0 && ms % unit.ms == 0) {
            uint32_t count = ms / unit.ms;
            return std::to_string(count) + " " + (count == 1 ? unit.one : unit.many);
        }
    }
    return "0 ms";
}

// Plain digits are a count of ms; digits with a known suffix are multiplied, so "90s" gives 90 *
// 1000 = 90000. The suffix must match exactly, in lower case and with no space before it.
std::optional<uint32_t> ParseMilliseconds(const std::string& value) {
    size_t digits = value.find_first_not_of("0123456789");
    if (digits == std::string::npos) return ParseUnsigned(value);
    std::string suffix = value.substr(digits);
    for (const Unit& unit : UNITS) {
        if (suffix != unit.suffix || digits == 0) continue;
        std::optional<uint32_t> count = ParseUnsigned(value.substr(0, digits));
        // Dividing first keeps the product within 32 bits. For days the limit is 4294967295 /
        // 86400000 = 49, so "49d" is taken and "50d" is refused instead of wrapping to a small
        // number.
        if (!count || *count > ALL / unit.ms) return std::nullopt;
        return *count * unit.ms;
    }
    return ParseUnsigned(value);  // 0x-hexadecimal
}

// The limit is inclusive. A pair above it has already been written to *value, so the result counts
// only when this returns true.
bool TwoDigits(const std::string& text, size_t at, uint32_t limit, uint32_t* value) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
        return false;
    }
    *value = static_cast<uint32_t>((text[at] - '0') * 10 + (text[at + 1] - '0'));
    return *value <= limit;
}

// Lowest byte first, whatever the byte order of the host: 1000 (0x3E8) becomes E8 03 00 00.
std::vector<uint8_t> Dword(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

}  // namespace

const std::vector<SettingRule>& SettingRules() {
    // Being static and never changed after it is built, the vector keeps the pointers that
    // FindSetting hands out valid.
    static const std::vector<SettingRule> rules = [] {
        std::vector<SettingRule> all(std::begin(ADMINISTRATOR_SETTINGS), std::end(ADMINISTRATOR_SETTINGS));
        all.push_back({"HVIndex", SettingKind::Progress, 0, nullptr, 0, 0, "written by the agent", READ_AT_START});
        all.push_back({"HVNextRefresh", SettingKind::Date, 0, nullptr, 0, 0, "written by the agent", READ_AT_START});
        return all;
    }();
    return rules;
}

const SettingRule* FindSetting(const std::string& name) {
    for (const SettingRule& rule : SettingRules()) {
        if (CompareTextNoCase(name.c_str(), rule.name) == 0) return &rule;
    }
    return nullptr;
}

// Names the kinds it excludes, so a newly added kind is settable unless it is listed here.
bool Settable(const SettingRule& rule) { return rule.kind != SettingKind::Progress && rule.kind != SettingKind::Date; }

std::optional<StoredSetting> ParseSettingValue(const SettingRule& rule, const std::string& value, std::string* expected) {
    StoredSetting stored;
    if (rule.kind == SettingKind::TimeOfDay) {
        *expected = "a time of day HH:MM:SS (00:00:00 to 23:59:59) or None";
        uint32_t hour = 0;
        uint32_t minute = 0;
        uint32_t second = 0;
        // Any letter case is accepted but one spelling is stored, because EffectWords compares
        // with "None" exactly.
        if (CompareTextNoCase(value.c_str(), "None") == 0) {
            stored.text = "None";
        } else if (value.size() == 8 && value[2] == ':' && value[5] == ':' && TwoDigits(value, 0, 23, &hour) &&
                   TwoDigits(value, 3, 59, &minute) && TwoDigits(value, 6, 59, &second)) {
            stored.text = value;
        } else {
            return std::nullopt;
        }
        stored.type = platform::REG_SZ;
        stored.data.assign(stored.text.begin(), stored.text.end());
        // The terminating zero is part of the stored data: "03:00:00" takes 9 bytes.
        stored.data.push_back(0);
        return stored;
    }
    *expected = std::string(rule.range) + (rule.kind == SettingKind::Milliseconds
                                               ? ", as a number of ms or with a unit: 500ms, 90s, 30min, 12h, 7d"
                                               : "");
    std::optional<uint32_t> number =
        rule.kind == SettingKind::Milliseconds ? ParseMilliseconds(value) : ParseUnsigned(value);
    // Both bounds are inclusive and apply to the converted number, so a value with a unit is
    // checked in ms.
    if (!number || *number < rule.minimum || *number > rule.maximum) return std::nullopt;
    stored.type = platform::REG_DWORD;
    stored.number = *number;
    stored.data = Dword(*number);
    return stored;
}

std::string ValueWords(const SettingRule& rule, uint32_t number, const std::string& text) {
    switch (rule.kind) {
        case SettingKind::TimeOfDay:
        case SettingKind::Date:
            return text;
        // Whole seconds get the longer wording as well: 90000 gives "90000 ms (90 seconds)", while
        // 1500 stays "1500 ms".
        case SettingKind::Milliseconds:
            return number % 1000 == 0 && number != 0 ? std::to_string(number) + " ms (" + Duration(number) + ")"
                                                     : std::to_string(number) + " ms";
        case SettingKind::Number:
        case SettingKind::Progress:
            break;
    }
    return std::to_string(number);
}

// Chooses by the exact name in the table. A setting without a branch of its own falls through to
// the last line and is described as the agent's progress.
std::string EffectWords(const SettingRule& rule, uint32_t number, const std::string& text) {
    std::string name = rule.name;
    if (name == "HVEnable") return number == 1 ? "the agent runs" : "the agent closes at start (\"HVEnable is set to 0\")";
    if (name == "VireonInterval") return "a full pass every " + Duration(number) + ", at the start time of its day";
    if (name == "VireonStartTime") {
        return text == "None" ? "a pass is due a whole interval after the last, at any time of day"
                              : "a pass is due at " + text + " of its day";
    }
    if (name == "VireonPageTimer") return "one page every " + Duration(number) + " (parallel parts)";
    if (name == "VireonSectorTimer") return "one sector every " + Duration(number) + " (serial parts)";
    if (name == "HVSettings") {
        // Only the lowest bit decides the wording: 3 reads like 1, and 2 like 0.
        return (number & 1) != 0 ? "a first run of a family C or D board waits for its first planned pass"
                                 : "a first run starts its first pass at once";
    }
    if (name == LOST_BITS_ALARM_VALUE) {
        return "a pass that loses more than " + std::to_string(number) + (number == 1 ? " bit" : " bits") +
               " is reported as a failing flash, and status asks for attention";
    }
    return "the agent's own progress";
}

}  // namespace tools
