// The settings an administrator sets, read from the policy key first and the
// settings key after it; the progress values only from the settings key, and
// nothing ever written under the policy key.
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "settings/settings.h"
#include "tests/settings/agent_fixture.h"

using settingstest::AgentFixture;

namespace {

// Appended to the settings lines, so StoreText's one section is followed by a second. The leading
// CR LF sets the header off from whatever comes before it.
const std::string POLICY_SECTION = "\r\n[HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon]\r\n";

// One store and what the agent should report from it. An empty policyLines still writes the
// section header, which is a different case from nullptr.
struct PolicyCase {
    const char* name;
    std::string settingsLines;
    const char* policyLines;  // nullptr: no policy key at all
    uint32_t refreshInterval;
    uint32_t pageTimer;
    uint32_t waitOnFirstRun;
    const char* startTime;
    uint32_t refreshIndex;
};

// googletest finds this by argument-dependent lookup and prints the row's name in a failure
// message instead of the raw bytes of the struct.
void PrintTo(const PolicyCase& row, std::ostream* out) { *out << row.name; }

// Interval 10000, page timer 250 and index 7, all unlike the defaults, so a row shows which key a
// value came from. Defined before POLICY_CASES, which copies it during initialization in order of
// definition.
const std::string SET = "\"VireonInterval\"=dword:00002710\r\n\"VireonPageTimer\"=dword:000000fa\r\n"
                        "\"VireonStartTime\"=\"04:30:00\"\r\n\"HVIndex\"=dword:00000007\r\n";

// Where neither key has a value the default is expected: 604800000 ms is seven days. The index
// under the policy key is 0x63, or 99, yet 7 from the settings key must come back.
const PolicyCase POLICY_CASES[] = {
    {"NoPolicyKey", SET, nullptr, 10000, 250, 1, "04:30:00", 7},
    {"AnEmptyPolicyKey", SET, "", 10000, 250, 1, "04:30:00", 7},
    {"APolicyValueWins", SET, "\"VireonInterval\"=dword:00000064\r\n\"VireonStartTime\"=\"None\"\r\n", 100, 250, 1,
     "None", 7},
    {"APolicyValueWithoutASettingsValue", "", "\"VireonPageTimer\"=dword:00000014\r\n\"HVSettings\"=dword:00000000\r\n",
     604800000, 20, 0, "03:00:00", 0},
    {"APolicyValueOfTheWrongTypeFallsBack", SET, "\"VireonInterval\"=\"100\"\r\n\"VireonStartTime\"=dword:00000001\r\n",
     10000, 250, 1, "04:30:00", 7},
    {"ProgressUnderThePolicyIsNotRead", SET, "\"HVIndex\"=dword:00000063\r\n", 10000, 250, 1, "04:30:00", 7},
    {"ANameInAnyCase", SET, "\"vireoninterval\"=dword:00000064\r\n", 100, 250, 1, "04:30:00", 7},
};

class PolicySettings : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicySettings, ThePolicysValueWinsForWhatAnAdministratorSets) {
    const PolicyCase& row = GetParam();
    AgentFixture agent;
    std::string lines = row.settingsLines;
    if (row.policyLines != nullptr) lines += POLICY_SECTION + row.policyLines;
    agent.LoadStore(lines);
    // The handle must be there for an empty policy section too, and null only when the section is
    // absent.
    EXPECT_EQ(gAgentState.policyKey != nullptr, row.policyLines != nullptr);
    EXPECT_EQ(GetRefreshInterval(), row.refreshInterval);
    EXPECT_EQ(GetPageTimer(), row.pageTimer);
    // No row sets this timer in either key, so the same default is expected throughout.
    EXPECT_EQ(GetSectorTimer(), 60000u);
    EXPECT_EQ(gAgentState.waitOnFirstRun, row.waitOnFirstRun);
    // The length is bounded by the array because a start time may fill it without a terminating
    // zero.
    EXPECT_EQ(std::string(gAgentState.startTime, strnlen(gAgentState.startTime, sizeof(gAgentState.startTime))),
              row.startTime);
    EXPECT_EQ(GetRefreshIndex(), row.refreshIndex);
}

INSTANTIATE_TEST_SUITE_P(Keys, PolicySettings, ::testing::ValuesIn(POLICY_CASES),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// The progress goes to the settings key; the policy key keeps what the
// administrator put there and nothing more.
TEST(PolicySettings, ProgressIsWrittenUnderTheSettingsKeyOnly) {
    AgentFixture agent;
    agent.LoadStore("\"HVIndex\"=dword:00000001\r\n" + POLICY_SECTION + "\"VireonInterval\"=dword:00000064\r\n");
    SetRefreshIndex(5);
    SetNextRefresh(0x11223344, 0x01c2ec31);
    std::string store = agent.host.ReadStore();
    size_t policy = store.find("[HKEY_LOCAL_MACHINE\\Software\\Policies\\Vireon]");
    ASSERT_NE(policy, std::string::npos) << store;
    // The check is cut down to the policy section, since HVIndex rightly stands elsewhere in the
    // file. The section ends at the next line that opens with a bracket, or at the end of the text
    // when it is the last one.
    size_t next = store.find("\n[", policy + 1);
    std::string policySection = store.substr(policy, next == std::string::npos ? std::string::npos : next - policy);
    EXPECT_THAT(policySection, ::testing::Not(::testing::HasSubstr("HVIndex")));
    EXPECT_THAT(policySection, ::testing::Not(::testing::HasSubstr("HVNextRefresh")));
    // The index was stored as 1, so 5 shows that SetRefreshIndex reached the file and not just the
    // state in memory.
    EXPECT_EQ(agent.StoredLine("HVIndex"), "\"HVIndex\"=dword:00000005");
}

}  // namespace
