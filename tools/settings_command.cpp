/*
 * Lists the settings of a store, stores one, or removes one. Each command parses its arguments,
 * opens the store with OpenStoreOf and looks at settings through Read, which tells a value's
 * origin as well as the value. Set and unset check the name, and set the value too, before the
 * store is opened, so a usage error there never gets as far as the store. Both then report what
 * the change means for the agent, unless a policy value overrides it.
 */
#include "tools/settings_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"
#include "platform/posix/registry.h"
#include "settings/outcomes.h"
#include "settings/settings.h"
#include "status/status.h"
#include "tools/open_store.h"
#include "tools/options.h"
#include "tools/setting_rules.h"

namespace {

using tools::OpenStore;
using tools::ROOT_NAME;
using tools::StoreOptions;

// A setting as the agent reads it.
struct Reading {
    // Stays Default when no usable value is found, even if an unusable one lies in a key;
    // passedOver then tells of that one.
    status::SettingOrigin origin = status::SettingOrigin::Default;
    std::string passedOver;  // a value of that name that the agent reads as missing: why
    // The rule's kind decides which of the two counts: text for TimeOfDay and Date, number for the
    // others.
    uint32_t number = 0;
    std::string text;
};

std::string TypeName(uint32_t type) {
    switch (type) {
        case platform::REG_SZ:
            return "REG_SZ";
        case platform::REG_BINARY:
            return "REG_BINARY";
        case platform::REG_DWORD:
            return "REG_DWORD";
        default:
            return "type " + std::to_string(type);
    }
}

// Whether a value of that name is in the key, whatever its type, and which.
bool StoredType(platform::RegKey key, const char* name, uint32_t* type, uint32_t* size) {
    // Walks the values by index until the name matches. The loop has no bound of its own: it ends
    // when EnumValue returns a code other than the two accepted below, as it does past the last
    // value.
    for (uint32_t index = 0;; ++index) {
        char found[256];
        // Passed by pointer as the room in the buffer and changed by the call to the length of the
        // name, so it is set afresh for each index.
        uint32_t length = sizeof(found);
        *size = 0;
        long result = platform::Registry().EnumValue(key, index, found, &length, type, nullptr, size);
        // The data itself is not asked for, only name, type and size, so ERROR_MORE_DATA does not
        // end the search.
        if (result != platform::ERROR_SUCCESS && result != platform::ERROR_MORE_DATA) return false;
        if (CompareTextNoCase(found, name) == 0) return true;
    }
}

// A value of that name which the agent passes over, in words; empty when none.
std::string PassedOver(platform::RegKey key, const SettingRule& rule) {
    // Reports whatever is stored under the name, good or bad. Callers therefore ask only about a
    // key from which no usable value was taken; otherwise a valid value would be called ignored. A
    // string "03:00:00" with its terminator reads "REG_SZ of 9 bytes".
    uint32_t type = 0;
    uint32_t size = 0;
    if (key == nullptr || !StoredType(key, rule.name, &type, &size)) return {};
    return TypeName(type) + " of " + std::to_string(size) + " bytes";
}

// The administrator's settings as status reads them; the agent's progress
// from the settings key alone.
Reading Read(const OpenStore& store, const SettingRule& rule) {
    Reading reading;
    if (tools::Settable(rule)) {
        for (const status::SettingFacts& facts : store.settings) {
            // When no entry carries the name, the reading keeps its initial state: Default, 0 and
            // empty text.
            if (facts.name != rule.name) continue;
            reading.origin = facts.origin;
            reading.number = facts.number;
            reading.text = facts.value;
        }
        // A key is searched for a passed-over value only if the agent's value came from further
        // down the order policy, settings key, default. With the origin SettingsKey, a value under
        // the policy key must have been unusable, while the stored one is in use and needs no
        // note. With Default both keys are searched.
        std::string policyValue =
            reading.origin == status::SettingOrigin::Policy ? std::string() : PassedOver(store.policy, rule);
        std::string keyValue =
            reading.origin == status::SettingOrigin::Default ? PassedOver(store.key, rule) : std::string();
        // There is room for one note, and the policy key's comes first: when both keys hold an
        // unusable value, the stored one is not mentioned.
        if (!policyValue.empty()) {
            reading.passedOver = "under the policy key as " + policyValue + ", which the agent ignores";
        } else if (!keyValue.empty()) {
            reading.passedOver = "stored as " + keyValue + ", which the agent reads as missing";
        }
        return reading;
    }
    bool stored = false;
    if (rule.kind == SettingKind::Date) {
        uint8_t date[8];
        // The date counts as stored only when the read into the 8-byte buffer gives 1; the
        // buffer's content is not used, as ReadFileTimeValue reads the value again.
        stored = store.key != nullptr && ReadBinaryValue(store.key, rule.name, date, sizeof(date)) == 1;
        char text[32] = "none";
        // A stored time of 0 keeps the text "none", like a missing one, but its origin is still
        // SettingsKey.
        uint64_t fileTime = stored ? ReadFileTimeValue(store.key, rule.name) : 0;
        if (fileTime != 0) FormatFileTime(fileTime, text, sizeof(text));
        reading.text = text;
    } else {
        stored = FindDwordValue(store.key, rule.name, &reading.number) == 1;
    }
    reading.origin = stored ? status::SettingOrigin::SettingsKey : status::SettingOrigin::Default;
    // With no usable value read, anything found under the name has the wrong type or size and is
    // worth a note.
    std::string keyValue = stored ? std::string() : PassedOver(store.key, rule);
    if (!keyValue.empty()) reading.passedOver = "stored as " + keyValue + ", which the agent reads as missing";
    return reading;
}

// Completes the "was VALUE, ..." part of the line that set prints.
const char* WasWords(const Reading& reading) {
    switch (reading.origin) {
        case status::SettingOrigin::Policy:
            return "from the policy";
        case status::SettingOrigin::SettingsKey:
            return "stored";
        case status::SettingOrigin::Default:
            break;
    }
    return "by default";
}

// These words appear in the table and also as "source" in the JSON output, so scripts may depend
// on them.
std::string Source(const Reading& reading) {
    switch (reading.origin) {
        case status::SettingOrigin::Policy:
            return "policy";
        case status::SettingOrigin::SettingsKey:
            return "stored";
        case status::SettingOrigin::Default:
            break;
    }
    return "default";
}

// Text longer than the width is not cut; the extra space still separates it from the next column.
// A width of 20 therefore takes up 21 characters.
std::string Pad(std::string text, size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text + " ";
}

// Times are quoted and numbers are not. For a Date the word "none", which Read and the caller's
// default both use for a missing one, becomes null.
std::string JsonValue(const SettingRule& rule, uint32_t number, const std::string& text) {
    if (rule.kind == SettingKind::Date) return text == "none" ? "null" : status::JsonText(text);
    if (rule.kind == SettingKind::TimeOfDay) return status::JsonText(text);
    return std::to_string(number);
}

// A Date needs its own case, as ValueWords would return its text unchanged, which is empty when
// the rule has no default text.
std::string DefaultWords(const SettingRule& rule) {
    if (rule.kind == SettingKind::Date) return "none";
    return tools::ValueWords(rule, rule.defaultNumber, rule.defaultText != nullptr ? rule.defaultText : "");
}

std::string PolicyKeyName() { return ROOT_NAME + std::string(POLICY_KEY_PATH); }

// The policy's value of the setting, when the agent takes it over the stored one.
std::string PolicyWins(const Reading& reading, const SettingRule& rule) {
    // The empty result is also the answer to whether the policy decides: set and unset both test
    // for it before they describe an effect.
    if (reading.origin != status::SettingOrigin::Policy) return {};
    return "vireon: the policy key " + PolicyKeyName() + " sets " + rule.name + " = " +
           tools::ValueWords(rule, reading.number, reading.text) + ", which wins: the agent takes that value, not the " +
           "one under the settings key\n";
}

std::string Where(const OpenStore& store) { return ROOT_NAME + store.keyPath + " in " + store.storePath; }

// The restart hint depends on the exact wording of whenRead. If that text changes in the rules,
// this comparison must change with it, or the hint silently disappears.
std::string WhenRead(const OpenStore& store, const SettingRule& rule) {
    std::string when = std::string("the agent reads it ") + rule.whenRead;
    if (store.running && std::string(rule.whenRead) == "at its next start") {
        when += "; the agent running now keeps what it read until it is restarted";
    }
    return when;
}

// The name operand, checked: the rule, or the exit status after its line.
int TakeName(const std::string& name, const char* command, const SettingRule** rule) {
    *rule = tools::FindSetting(name);
    // Collected before the checks because both refusals list the names that would be accepted.
    std::vector<std::string> names;
    for (const SettingRule& candidate : tools::SettingRules()) {
        if (tools::Settable(candidate)) names.push_back(candidate.name);
    }
    if (*rule == nullptr) {
        return tools::UsageError("unknown setting '" + name + "': expected " + tools::ListChoices(names) +
                                 " (see 'vireon settings')");
    }
    // Past this check the caller holds a non-null, settable rule, which set and unset dereference
    // without testing again.
    if (!tools::Settable(**rule)) {
        return tools::UsageError(std::string((*rule)->name) + " is the agent's own progress, which it writes; " +
                                 command + " takes " + tools::ListChoices(names));
    }
    return 0;
}

}  // namespace

int RunSettingsCommand(int argc, char** argv) {
    StoreOptions options;
    bool json = false;
    bool names = false;
    // The rows keep pointers to options, json and names, so these locals are declared first and
    // must outlive the parsing.
    std::vector<tools::Option> rows = tools::StoreOptionRows(&options);
    rows.push_back({"--json", nullptr, "one JSON object (see man vireon)", tools::TakeSwitch(&json)});
    rows.push_back({"--names", nullptr, "only the names 'vireon set' takes, one a line (for completion)",
                    tools::TakeSwitch(&names)});
    const tools::Command command = {
        "settings",
        "",
        "Lists every setting with the value the agent takes, where it comes from\n"
        "(policy: the policy key HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon, which\n"
        "wins; stored: the agent's settings key; or default), its default and the\n"
        "values 'vireon set' takes; the agent's own progress values follow. Only reads.\n"
        "Exit status: 0 listed, 1 the store cannot be read, 2 usage error, 3 no state folder.",
        rows,
        {},
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    // Answered before the store is opened, so that completion works without a state folder. It
    // also takes precedence over --json.
    if (names) {
        for (const SettingRule& rule : tools::SettingRules()) {
            if (tools::Settable(rule)) std::printf("%s\n", rule.name);
        }
        return 0;
    }
    OpenStore store;
    if (int status = tools::OpenStoreOf(options, &store)) return status;
    // The whole listing is built in memory and written once at the end, in either form.
    std::string out;
    if (json) {
        out = "{\"store\": " + status::JsonText(store.storePath) + ", \"key\": " +
              status::JsonText(ROOT_NAME + store.keyPath) + ", \"keyExists\": " + (store.key ? "true" : "false") +
              ", \"policyKey\": " + status::JsonText(PolicyKeyName()) +
              ", \"policyKeyExists\": " + (store.policy ? "true" : "false") + ", \"settings\": [";
        // Empty before the first object and a comma afterwards, since JSON allows no comma after
        // the last one.
        const char* separator = "";
        for (const SettingRule& rule : tools::SettingRules()) {
            Reading reading = Read(store, rule);
            // Value and default both go through JsonValue, so they have the same JSON form for a
            // given kind. A rule without a default text passes "none", which turns into null for a
            // Date.
            out += std::string(separator) + "\n  {\"name\": " + status::JsonText(rule.name) +
                   ", \"value\": " + JsonValue(rule, reading.number, reading.text) + ", \"source\": \"" +
                   Source(reading) + "\", \"default\": " +
                   JsonValue(rule, rule.defaultNumber, rule.defaultText ? rule.defaultText : "none") +
                   ", \"range\": " + status::JsonText(rule.range) + ", \"settable\": " +
                   (tools::Settable(rule) ? "true" : "false") + ", \"note\": " +
                   (reading.passedOver.empty() ? "null" : status::JsonText(reading.passedOver)) + "}";
            separator = ",";
        }
        out += "\n]}\n";
    } else {
        // A settings key that does not exist is no error: the heading says so and the rows are
        // still listed.
        out = "settings of " + Where(store) + " (" + store.why + (store.key ? "" : "; the key does not exist yet") +
              ")\n";
        out += "policy key " + PolicyKeyName() +
               (store.policy ? ": its values of a setting's type win over the stored ones\n" : ": none\n");
        // The widths here must equal those of the rows below, or the headings no longer stand over
        // their columns.
        out += Pad("name", 20) + Pad("value", 27) + Pad("source", 8) + Pad("default", 27) + "range\n";
        for (const SettingRule& rule : tools::SettingRules()) {
            Reading reading = Read(store, rule);
            out += Pad(rule.name, 20) + Pad(tools::ValueWords(rule, reading.number, reading.text), 27) +
                   Pad(Source(reading), 8) + Pad(DefaultWords(rule), 27) + rule.range + "\n";
            if (!reading.passedOver.empty()) out += "  ! " + std::string(rule.name) + " " + reading.passedOver + "\n";
        }
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

int RunSetCommand(int argc, char** argv) {
    StoreOptions options;
    std::vector<std::string> operands;
    const tools::Command command = {
        "set",
        "NAME VALUE",
        "Stores a setting under the agent's key, after checking it against the\n"
        "setting's rules ('vireon settings' lists them), and says what the agent\n"
        "will do with it. Other values are kept, also while the service runs. A value\n"
        "of the policy key wins over the stored one: set says so.\n"
        "Exit status: 0 stored, 1 the store cannot be read or written, 2 usage error\n"
        "(an unknown name, a value out of range), 3 no state folder.",
        tools::StoreOptionRows(&options),
        [&](const std::string& value, std::string* expected) {
            *expected = "NAME VALUE, given once";
            // Sees one operand at a time, so it can refuse a third but not notice a missing one;
            // the count is checked after parsing.
            if (operands.size() == 2) return false;
            operands.push_back(value);
            return true;
        },
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (operands.size() != 2) return tools::UsageError("set needs NAME VALUE (see 'vireon set --help')");
    const SettingRule* rule = nullptr;
    if (int status = TakeName(operands[0], "set", &rule)) return status;
    std::string expected;
    std::optional<tools::StoredSetting> value = tools::ParseSettingValue(*rule, operands[1], &expected);
    if (!value) {
        return tools::UsageError(std::string("'") + operands[1] + "' is not a value of " + rule->name + ": expected " +
                                 expected);
    }
    OpenStore store;
    if (int status = tools::OpenStoreOf(options, &store)) return status;
    // Read before the write, because the confirmation also names the value that the agent took
    // until now.
    Reading before = Read(store, *rule);
    std::string error;
    // Stores under the spelling in the rules rather than the one typed: "hvenable" is written as
    // "HVEnable".
    if (!posix::WriteStoreValue(store.storePath, store.keyPath, rule->name, value->type, value->data, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    // The old value is the one in effect, which may have come from the policy or the default and
    // not from the settings key.
    std::printf("vireon: %s = %s under %s (%s; was %s, %s)\n", rule->name,
                tools::ValueWords(*rule, value->number, value->text).c_str(), Where(store).c_str(), store.why.c_str(),
                tools::ValueWords(*rule, before.number, before.text).c_str(), WasWords(before));
    // The value has been stored, so the status is 0 even when the policy wins. The effect line is
    // left out then, as it would describe a value that the agent does not take.
    std::string policy = PolicyWins(before, *rule);
    if (!policy.empty()) {
        std::fputs(policy.c_str(), stdout);
        return 0;
    }
    std::printf("vireon: %s; %s\n", tools::EffectWords(*rule, value->number, value->text).c_str(),
                WhenRead(store, *rule).c_str());
    return 0;
}

int RunUnsetCommand(int argc, char** argv) {
    StoreOptions options;
    std::string name;
    const tools::Command command = {
        "unset",
        "NAME",
        "Removes a setting from under the agent's key, so that the agent takes its\n"
        "default, and says what the agent will do. Other values are kept, also while\n"
        "the service runs.\n"
        "Exit status: 0 removed or not there, 1 the store cannot be read or written,\n"
        "2 usage error, 3 no state folder.",
        tools::StoreOptionRows(&options),
        [&](const std::string& value, std::string* expected) {
            *expected = "one NAME";
            // An empty name stands for "not given yet", so an empty operand alone ends in the
            // "needs NAME" error below.
            if (!name.empty()) return false;
            name = value;
            return true;
        },
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (name.empty()) return tools::UsageError("unset needs NAME (see 'vireon unset --help')");
    const SettingRule* rule = nullptr;
    if (int status = TakeName(name, "unset", &rule)) return status;
    OpenStore store;
    if (int status = tools::OpenStoreOf(options, &store)) return status;
    std::string error;
    bool removed = false;
    // A value that was not there is no failure: removed stays false, which changes the wording but
    // not the exit status.
    if (!posix::RemoveStoreValue(store.storePath, store.keyPath, rule->name, &removed, &error)) {
        std::fprintf(stderr, "vireon: %s\n", error.c_str());
        return 1;
    }
    // Unlike in set, this comes after the change. Only PolicyWins uses the reading, and the
    // removal concerns the settings key, not the policy key.
    Reading before = Read(store, *rule);
    std::string fallback = DefaultWords(*rule);
    std::string policy = PolicyWins(before, *rule);
    // With a policy value in force the agent does not fall back to the default, so this branch
    // reports the removal without naming one.
    if (!policy.empty()) {
        std::printf("vireon: %s %s under %s (%s)\n", rule->name, removed ? "removed" : "was not set",
                    Where(store).c_str(), store.why.c_str());
        std::fputs(policy.c_str(), stdout);
        return 0;
    }
    std::printf("vireon: %s %s under %s (%s); the agent takes its default %s\n", rule->name,
                removed ? "removed" : "was not set", Where(store).c_str(), store.why.c_str(), fallback.c_str());
    // Describes the effect of the default, since the removal leaves neither a stored value nor a
    // policy value to take.
    std::printf("vireon: %s; %s\n",
                tools::EffectWords(*rule, rule->defaultNumber, rule->defaultText ? rule->defaultText : "").c_str(),
                WhenRead(store, *rule).c_str());
    return 0;
}
