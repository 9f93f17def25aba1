// The rules 'vireon set' checks a value against, and the store's data it
// makes of one.
#include "tools/setting_rules.h"

#include <gtest/gtest.h>

#include "platform/types.h"
#include "tests/support/case_name.h"

namespace {

// Feeds value texts to FindSetting and ParseSettingValue and compares the outcome with the row
// that supplied them. A taken row lists the registry type and the exact bytes to store; a refused
// row leaves type 0 and no data, which are not read because the test returns first. The second
// test goes the other way, from a number or text to the words that ValueWords and EffectWords give
// for it.
struct ValueCase {
    const char* setting;
    const char* text;
    bool taken;
    uint32_t type;
    // Bytes as the store holds them: a DWORD lies low byte first, so 1500 (0x5dc) is dc 05 00 00,
    // and a string carries its closing zero.
    std::vector<uint8_t> data;
};

class SettingValues : public testing::TestWithParam<ValueCase> {};

// A refusal is checked by its explanation too: the text handed back in expected must contain the
// rule's range, or HH:MM:SS for a time of day.
TEST_P(SettingValues, AreTakenIntoTheStoresDataOrRefused) {
    const ValueCase& c = GetParam();
    const SettingRule* rule = tools::FindSetting(c.setting);
    ASSERT_NE(rule, nullptr);
    std::string expected;
    std::optional<tools::StoredSetting> stored = tools::ParseSettingValue(*rule, c.text, &expected);
    // ASSERT rather than EXPECT, since the lines below read through stored, which is empty when a
    // value was wrongly refused.
    ASSERT_EQ(stored.has_value(), c.taken) << expected;
    if (!c.taken) {
        EXPECT_NE(expected.find(rule->kind == SettingKind::TimeOfDay ? "HH:MM:SS" : rule->range),
                  std::string::npos)
            << expected;
        return;
    }
    EXPECT_EQ(stored->type, c.type);
    EXPECT_EQ(stored->data, c.data);
}

using Bytes = std::vector<uint8_t>;
constexpr uint32_t DWORD = platform::REG_DWORD;

// Rows sit on both sides of the limits: 49d is 4233600000 ms and fits in 32 bits, 50d would be
// 4320000000 and does not; 1000 (as 0x3e8) is taken where 999 is refused. 7d and 604800000 must
// give the same bytes, 0x240c8400 low byte first. nOnE is stored in one spelling, None.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingValues,
    testing::Values(ValueCase{"VireonInterval", "604800000", true, DWORD, {0x00, 0x84, 0x0c, 0x24}},
                    ValueCase{"VireonInterval", "7d", true, DWORD, {0x00, 0x84, 0x0c, 0x24}},
                    ValueCase{"VireonInterval", "12h", true, DWORD, {0x00, 0x2e, 0x93, 0x02}},
                    ValueCase{"VireonInterval", "30min", true, DWORD, {0x40, 0x77, 0x1b, 0x00}},
                    ValueCase{"VireonInterval", "90s", true, DWORD, {0x90, 0x5f, 0x01, 0x00}},
                    ValueCase{"VireonInterval", "1500ms", true, DWORD, {0xdc, 0x05, 0x00, 0x00}},
                    ValueCase{"VireonInterval", "0x3e8", true, DWORD, {0xe8, 0x03, 0x00, 0x00}},
                    ValueCase{"VireonInterval", "49d", true, DWORD, {0x00, 0x9c, 0x57, 0xfc}},
                    ValueCase{"VireonInterval", "4294967295", true, DWORD, {0xff, 0xff, 0xff, 0xff}},
                    ValueCase{"VireonInterval", "50d", false, 0, {}},          // past 32 bits
                    ValueCase{"VireonInterval", "4294967296", false, 0, {}},
                    ValueCase{"VireonInterval", "999", false, 0, {}},          // passes on each other's heels
                    ValueCase{"VireonInterval", "0", false, 0, {}},
                    ValueCase{"VireonInterval", "1m", false, 0, {}},           // minutes are "min"
                    ValueCase{"VireonInterval", "1.5h", false, 0, {}},
                    ValueCase{"VireonInterval", "d", false, 0, {}},
                    ValueCase{"VireonInterval", "-1", false, 0, {}},
                    ValueCase{"VireonInterval", "", false, 0, {}},
                    ValueCase{"VireonPageTimer", "10", true, DWORD, {0x0a, 0, 0, 0}},
                    ValueCase{"VireonPageTimer", "9", false, 0, {}},
                    ValueCase{"VireonSectorTimer", "2147483647", true, DWORD, {0xff, 0xff, 0xff, 0x7f}},
                    ValueCase{"VireonSectorTimer", "2147483648", false, 0, {}},  // longer than a Windows timer keeps
                    ValueCase{"HVEnable", "1", true, DWORD, {1, 0, 0, 0}},
                    ValueCase{"HVEnable", "2", false, 0, {}},
                    ValueCase{"HVSettings", "0", true, DWORD, {0, 0, 0, 0}},
                    ValueCase{"VireonLostBitsAlarm", "0", true, DWORD, {0, 0, 0, 0}},
                    ValueCase{"VireonLostBitsAlarm", "1d", false, 0, {}},  // bits, not a time
                    ValueCase{"VireonStartTime", "23:59:59", true, platform::REG_SZ, {'2', '3', ':', '5', '9', ':', '5', '9', 0}},
                    ValueCase{"VireonStartTime", "nOnE", true, platform::REG_SZ, {'N', 'o', 'n', 'e', 0}},
                    ValueCase{"VireonStartTime", "24:00:00", false, 0, {}},
                    ValueCase{"VireonStartTime", "03:60:00", false, 0, {}},
                    ValueCase{"VireonStartTime", "3:00:00", false, 0, {}},
                    ValueCase{"VireonStartTime", "03:00:00x", false, 0, {}},
                    ValueCase{"VireonStartTime", "03-00-00", false, 0, {}}),
    [](const testing::TestParamInfo<ValueCase>& info) {
        // GoogleTest wants unique names within a suite. The text alone would not do, as "0" is
        // tried for three settings, so the setting's name goes in front.
        return testsupport::CaseName({info.param.setting, info.param.text, info.param.taken ? "taken" : "refused"});
    });

TEST(SettingWords, SayTheValueInItsUnitAndWhatTheAgentDoes) {
    // number carries the value of a numeric setting, text that of VireonStartTime; the one not in
    // use stays 0 or empty.
    struct WordsCase {
        const char* setting;
        uint32_t number;
        const char* text;
        std::string value;
        std::string effect;
    };
    // 86400000 ms is exactly one day, 90000 ms is no whole number of minutes and so is said in
    // seconds, and 50 ms gets no second unit. A count of 1 takes the singular, "1 day" and "1
    // bit".
    for (const WordsCase& c : {
             WordsCase{"VireonInterval", 86400000, "", "86400000 ms (1 day)", "a full pass every 1 day, at the start time of its day"},
             WordsCase{"VireonSectorTimer", 90000, "", "90000 ms (90 seconds)", "one sector every 90 seconds (serial parts)"},
             WordsCase{"VireonPageTimer", 50, "", "50 ms", "one page every 50 ms (parallel parts)"},
             WordsCase{"HVEnable", 0, "", "0", "the agent closes at start (\"HVEnable is set to 0\")"},
             WordsCase{"VireonStartTime", 0, "None", "None", "a pass is due a whole interval after the last, at any time of day"},
             WordsCase{"VireonLostBitsAlarm", 1, "", "1", "a pass that loses more than 1 bit is reported as a failing flash, and status asks for attention"},
         }) {
        const SettingRule* rule = tools::FindSetting(c.setting);
        ASSERT_NE(rule, nullptr) << c.setting;
        EXPECT_EQ(tools::ValueWords(*rule, c.number, c.text), c.value);
        EXPECT_EQ(tools::EffectWords(*rule, c.number, c.text), c.effect);
    }
}

}  // namespace
