// The life runner's own tests: a seed gives the same life twice, a replay
// file reads back as written, a fault planted in the runner is found and
// shrunk to a few events, the cases kept under cases/ replay as recorded,
// and the CI share of lives (fixed seeds on every part kind) finds nothing.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/scenario.h"
#include "tests/life/life.h"
#include "tests/support/case_name.h"
#include "tests/support/test_files.h"

namespace life {
namespace {

std::string ReplayCommand(const std::string& file) { return "build/tests/life/life_tests --replay " + file + " --verbose"; }

// A failing life, shrunk and written where a person can replay it.
std::string Report(const Script& script, const Result& result, const Options& options) {
    int attempts = 0;
    Script shrunk = Shrink(script, result, options, &attempts);
    std::string file = std::filesystem::temp_directory_path() / ("life-" + std::to_string(script.seed) + "-" + result.check + ".txt");
    std::ofstream(file) << ScriptText(shrunk);
    return result.check + " after event " + std::to_string(result.failedEvent) + ": " + result.message +
           "\nshrunk to " + std::to_string(shrunk.events.size()) + " events in " + std::to_string(attempts) +
           " lives; replay with:\n  " + ReplayCommand(file) + "\n" + ScriptText(shrunk);
}

// The second life is the first one's replay file read back, as --replay
// runs it: the same events give the same transcript, line for line.
TEST(Life, TheSameSeedGivesTheSameLifeEventForEventAndByteForByte) {
    Script script = Generate(20030310, 0.4, "parallel-32k");
    ASSERT_FALSE(script.events.empty());
    Result first = Live(script, {});
    Script replayed;
    std::string error;
    ASSERT_TRUE(ParseScript(ScriptText(Generate(20030310, 0.4, "parallel-32k")), &replayed, &error)) << error;
    Result second = Live(replayed, {});
    EXPECT_GT(first.serviceRuns, 5u);
    EXPECT_EQ(first.transcript, second.transcript);
    EXPECT_EQ(first.failed, second.failed);
    EXPECT_EQ(first.checks, second.checks);
    // Another seed is another life.
    EXPECT_NE(ScriptText(Generate(20030311, 0.4, "parallel-32k")), ScriptText(script));
}

// An office machine is on from Monday to Friday: its sessions begin on
// weekdays as the C library's calendar reckons them.
TEST(Life, AnOfficeMachineIsOnOnWeekdaysOnly) {
    int officeLives = 0;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        Script script = Generate(seed, 1, "");
        if (std::find(script.kinds.begin(), script.kinds.end(), "usage=office") == script.kinds.end()) continue;
        ++officeLives;
        for (const Event& event : script.events) {
            if (event.kind != "run" && event.kind != "cut" && event.kind != "tool-run") continue;
            std::tm start = {};
            ASSERT_NE(strptime(event.args[0].c_str(), "%Y-%m-%dT%H:%M:%S", &start), nullptr) << event.Text();
            time_t seconds = timegm(&start);
            std::tm day = {};
            gmtime_r(&seconds, &day);
            EXPECT_TRUE(day.tm_wday >= 1 && day.tm_wday <= 5) << "seed " << seed << ": " << event.Text();
        }
    }
    EXPECT_GT(officeLives, 0);
}

TEST(Life, AReplayFileReadsBackAsWritten) {
    Script script = Generate(77, 2, "");
    Script read;
    std::string error;
    ASSERT_TRUE(ParseScript(ScriptText(script), &read, &error)) << error;
    EXPECT_EQ(ScriptText(read), ScriptText(script));

    struct Bad {
        const char* text;
        const char* said;
    };
    for (const Bad& bad : {Bad{"machine D serial-a\nrun 2003-03-10T08:00:00\n", "'run' takes 2 words"},
                           Bad{"machine D serial-a\nlaunch now\n", "no event kind 'launch'"},
                           Bad{"machine A0 serial-a\n", "no machine"}, Bad{"run 1 2\n", "no 'machine"}}) {
        EXPECT_FALSE(ParseScript(bad.text, &read, &error)) << bad.text;
        EXPECT_NE(error.find(bad.said), std::string::npos) << error;
    }
}

// The runner's test-only faults: the model must see each and the shrinker
// cut the life down to the events that show it, and no more.
struct PlantCase {
    const char* name;
    Plant plant;
    const char* check;                  // the check that must fail
    std::vector<std::string> shrunkTo;  // the kinds of the shrunk life's events, in order
};

class PlantedFault : public testing::TestWithParam<PlantCase> {};

TEST_P(PlantedFault, IsFoundAndShrunkToTheEventsThatShowIt) {
    const PlantCase& c = GetParam();
    Script script = Generate(4242, 0.3, "parallel-32k");
    script.events.insert(script.events.begin() + static_cast<std::ptrdiff_t>(script.events.size() / 2), Event{"tool-update", {}});
    Options planted;
    planted.plant = c.plant;
    Result result = Live(script, planted);
    ASSERT_TRUE(result.failed);
    EXPECT_EQ(result.check, c.check) << result.message;
    int attempts = 0;
    Script shrunk = Shrink(script, result, planted, &attempts);
    std::vector<std::string> kinds;
    // A cut that comes after the run's last flash change is a run like any other.
    for (const Event& event : shrunk.events) kinds.push_back(event.kind == "cut" ? "run" : event.kind);
    EXPECT_EQ(kinds, c.shrunkTo) << ScriptText(shrunk);
    std::string file = std::filesystem::temp_directory_path() / ("life-planted-" + std::string(c.name) + ".txt");
    std::ofstream(file) << ScriptText(shrunk);
    std::printf("planted fault shrunk from %zu to %zu events in %d lives; replay with:\n  %s --plant %s\n",
                script.events.size(), shrunk.events.size(), attempts, ReplayCommand(file).c_str(), c.name);
    Script replayed;
    std::string error;
    ASSERT_TRUE(ParseScript(testsupport::ReadFileText(file), &replayed, &error)) << error;
    Result again = Live(replayed, planted);
    EXPECT_TRUE(again.failed);
    EXPECT_EQ(again.check, c.check);
    // Without the plant the same events are a sound life.
    EXPECT_FALSE(Live(replayed, {}).failed);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedFault,
    testing::Values(
        // The tool writes the other board's image: seen at once.
        PlantCase{"foreign-write", Plant::ForeignWrite, "foreign-image", {"tool-update"}},
        // The model forgets the tool's release: seen only at the start after it.
        PlantCase{"forgotten-release", Plant::ForgottenRelease, "boots-legit", {"tool-update", "run"}}),
    [](const testing::TestParamInfo<PlantCase>& info) { return testsupport::CaseName({info.param.name}); });

// The model reads the store's progress values through this helper: a value
// longer than its buffer (the record of a whole write runs to kilobytes)
// must not hide the DWORDs after it, or a resumed pass looks like a fault.
TEST(Life, TheStoreDwordsAfterALongValueAreRead) {
    std::filesystem::path state = std::filesystem::temp_directory_path() / "life-store-dwords";
    std::filesystem::create_directories(state);
    std::string record = "\"VireonWholeWriteScope\"=hex:00";
    for (int i = 1; i < 1024; ++i) record += i % 25 == 0 ? ",\\\r\n  00" : ",00";
    std::ofstream(state / "registry.reg", std::ios::binary | std::ios::trunc)
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" << e2e::SettingsKeyFor("B0")
        << "]\r\n\"HVEnable\"=dword:00000001\r\n" << record << "\r\n\"VireonWholeWrite\"=dword:00000001\r\n"
        << "\"HVIndex\"=dword:00000017\r\n\r\n";
    std::map<std::string, uint32_t> values = e2e::StoreDwords(state.string(), "B0");
    std::filesystem::remove_all(state);
    EXPECT_EQ(values.count("VireonWholeWriteScope"), 0u);
    EXPECT_EQ(values["HVEnable"], 1u);
    EXPECT_EQ(values["VireonWholeWrite"], 1u);
    EXPECT_EQ(values["HVIndex"], 23u);
}

// A case file kept under cases/: a shrunk life. "# open: CHECK" marks a fault
// of the agent still open, which must still fail that check; once mended the
// line goes and the case must pass.
TEST(Life, TheKeptCasesReplayAsRecorded) {
    const char* folder = VIREON_LIFE_CASES;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string text = testsupport::ReadFileText(entry.path());
        Script script;
        std::string error;
        ASSERT_TRUE(ParseScript(text, &script, &error)) << entry.path() << ": " << error;
        size_t open = text.find("# open: ");
        std::string openCheck = open == std::string::npos ? "" : text.substr(open + 8, text.find('\n', open) - open - 8);
        Result result = Live(script, {});
        if (openCheck.empty()) {
            EXPECT_FALSE(result.failed) << entry.path() << ": " << result.check << ": " << result.message;
        } else {
            EXPECT_TRUE(result.failed && result.check == openCheck)
                << entry.path() << " no longer fails " << openCheck << " (" << result.check
                << "): if the agent was mended, remove its '# open:' line";
        }
    }
}

struct CiLife {
    const char* part;
    uint64_t seed;
    double years;
};

class CiLives : public testing::TestWithParam<CiLife> {};

// The sanitizers make the service some times slower: that build lives a
// fifth of each life.
#if defined(__SANITIZE_ADDRESS__)
constexpr double CI_YEARS_SHARE = 0.2;
#else
constexpr double CI_YEARS_SHARE = 1;
#endif

TEST_P(CiLives, FindNoFault) {
    const CiLife& c = GetParam();
    Script script = Generate(c.seed, c.years * CI_YEARS_SHARE, c.part);
    Result result = Live(script, {});
    std::printf("life %s seed %llu: %.1f years, %zu events, %llu service runs, %llu checks\n", c.part,
                static_cast<unsigned long long>(c.seed), script.years, result.eventsRun,
                static_cast<unsigned long long>(result.serviceRuns), static_cast<unsigned long long>(result.checks));
    EXPECT_FALSE(result.failed) << Report(script, result, {});
}

const CiLife CI_LIVES[] = {
    {"serial-a", 1, 2},     {"serial-b", 2, 2},         {"eeprom-32k", 3, 2},
    {"parallel-32k", 4, 2}, {"parallel-64k", 5, 2},
};

INSTANTIATE_TEST_SUITE_P(Seeds, CiLives, testing::ValuesIn(CI_LIVES), [](const testing::TestParamInfo<CiLife>& info) {
    return testsupport::CaseName({info.param.part, "seed", std::to_string(info.param.seed)});
});

}  // namespace
}  // namespace life
