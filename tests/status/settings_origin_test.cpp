// Where each setting an administrator sets came from, as status tells it: the
// policy key's value wins, then the settings key's, then the default; the
// switch and the lost-bits alarm status judges by follow the same order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/status.h"
#include "tests/support/test_platform.h"

namespace {

using testing::HasSubstr;

// One row: the registry lines below each of the two keys and what the status must make of them.
// Every value line ends in CRLF, so that a key header after it starts on a line of its own.
struct OriginCase {
    const char* name;
    std::string settingsLines;
    const char* policyLines;  // nullptr: no policy key
    std::vector<std::string> textLines;
    bool enabled;
    uint32_t lostBitsAlarm;
};

// GoogleTest finds this through the argument's namespace and prints the row's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const OriginCase& row, std::ostream* out) { *out << row.name; }

class SettingsOrigin : public testing::TestWithParam<OriginCase> {
protected:
    testsupport::TestPlatform host;
};

TEST_P(SettingsOrigin, EachSettingNamesItsSource) {
    const OriginCase& row = GetParam();
    // The settings key is there in each row, even with no values below it, so the defaults row
    // tests missing values and not a missing key.
    std::string store = "Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0]\r\n" +
                        row.settingsLines;
    // Only nullptr leaves the policy key out; an empty string would still write its header and
    // make the key exist.
    if (row.policyLines != nullptr) {
        store += std::string("\r\n[HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon]\r\n") + row.policyLines;
    }
    host.WriteStore(store);
    status::AgentStatus found = status::ReadAgentStatus(false);
    EXPECT_EQ(found.policyKeyExists, row.policyLines != nullptr);
    EXPECT_EQ(found.enabled, row.enabled);
    EXPECT_EQ(found.lostBitsAlarm, row.lostBitsAlarm);
    std::string text = status::FormatText(found);
    // The indent before and the newline after tie the match to a whole line, so the origin in
    // brackets has to be right too.
    for (const std::string& line : row.textLines) EXPECT_THAT(text, HasSubstr("\n    " + line + "\n"));
    EXPECT_THAT(text, HasSubstr(row.policyLines != nullptr
                                    ? "from the policy key HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon, "
                                    : "from the policy key HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon (none), "));
    std::string json = status::FormatJson(found);
    EXPECT_THAT(json, HasSubstr(std::string("\"policyKey\": {\"path\": \"HKEY_LOCAL_MACHINE\\\\Software\\\\Policies\\\\Vireon\", "
                                            "\"exists\": ") +
                                (row.policyLines != nullptr ? "true" : "false") + "}"));
}

// PolicyWins shows that the source is chosen for each value by itself: the policy's HVEnable of 0
// beats the settings key's 1, while the alarm, set only in the settings key, stays 8. In the last
// row the policy's HVEnable is a string and not a dword, so the settings key's 1 stands, though
// the same policy key still supplies the alarm of 2.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsOrigin,
    testing::Values(
        OriginCase{"Defaults", "", nullptr,
                   {"HVEnable = 0 (default)", "VireonInterval = 604800000 (default)", "VireonStartTime = 03:00:00 (default)",
                    "VireonLostBitsAlarm = 64 (default)"},
                   false, 64},
        OriginCase{"SettingsKey",
                   "\"HVEnable\"=dword:00000001\r\n\"VireonStartTime\"=\"None\"\r\n\"VireonLostBitsAlarm\"=dword:00000008\r\n",
                   nullptr,
                   {"HVEnable = 1 (settings-key)", "VireonStartTime = None (settings-key)",
                    "VireonLostBitsAlarm = 8 (settings-key)", "VireonLog = 0 (default)"},
                   true, 8},
        OriginCase{"PolicyWins",
                   "\"HVEnable\"=dword:00000001\r\n\"VireonStartTime\"=\"None\"\r\n\"VireonLostBitsAlarm\"=dword:00000008\r\n",
                   "\"HVEnable\"=dword:00000000\r\n\"VireonStartTime\"=\"01:15:00\"\r\n\"VireonLog\"=dword:00000001\r\n",
                   {"HVEnable = 0 (policy)", "VireonStartTime = 01:15:00 (policy)", "VireonLog = 1 (policy)",
                    "VireonLostBitsAlarm = 8 (settings-key)"},
                   false, 8},
        OriginCase{"PolicyOfTheWrongTypeFallsBack", "\"HVEnable\"=dword:00000001\r\n",
                   "\"HVEnable\"=\"0\"\r\n\"VireonLostBitsAlarm\"=dword:00000002\r\n",
                   {"HVEnable = 1 (settings-key)", "VireonLostBitsAlarm = 2 (policy)"}, true, 2}),
    [](const testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

}  // namespace
