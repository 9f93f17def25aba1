// The values an administrator sets (settings/administrator_settings.h), with
// what the agent does with each, and the agent's own progress values that
// 'vireon settings' shows beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/administrator_settings.h"

namespace tools {

// The administrator's settings, then the agent's progress: in the order
// 'vireon settings' lists them.
const std::vector<SettingRule>& SettingRules();
// Found without regard to letter case, as the agent finds values.
const SettingRule* FindSetting(const std::string& name);
// Whether 'vireon set' and 'vireon unset' take it: not the agent's own.
bool Settable(const SettingRule& rule);

// A value as the store keeps it.
struct StoredSetting {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    uint32_t number = 0;  // the numeric kinds
    std::string text;     // TimeOfDay: as it is written
};
// The value text under the rule; nothing, with *expected saying what would
// have been taken, when it breaks the rule.
std::optional<StoredSetting> ParseSettingValue(const SettingRule& rule, const std::string& value, std::string* expected);

// "86400000 ms (1 day)", "64", "03:00:00".
std::string ValueWords(const SettingRule& rule, uint32_t number, const std::string& text);
// What the agent does with the value, in one line.
std::string EffectWords(const SettingRule& rule, uint32_t number, const std::string& text);

}  // namespace tools
