// The life runner's own tests: a seed gives the same life twice, a replay
// file reads back as written, a fault planted in the runner is found and
// shrunk to a few events, the cases kept under cases/ replay as recorded,
// and the CI share of lives (fixed seeds on every part kind) finds nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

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

TEST(Life, TheSameSeedGivesTheSameLifeEventForEventAndByteForByte) {
    Script script = Generate(20030310, 0.4, "parallel-32k");
    ASSERT_FALSE(script.events.empty());
    Result first = Live(script, {});
    Result second = Live(Generate(20030310, 0.4, "parallel-32k"), {});
    EXPECT_GT(first.serviceRuns, 5u);
    EXPECT_EQ(first.transcript, second.transcript);
    EXPECT_EQ(first.failed, second.failed);
    EXPECT_EQ(first.checks, second.checks);
    // Another seed is another life.
    EXPECT_NE(ScriptText(Generate(20030311, 0.4, "parallel-32k")), ScriptText(script));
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

// The runner's test-only seam: the tool's update writes the other board's
// image instead of its own release. The model must see it and the shrinker
// cut the life down to the few events that show it.
TEST(Life, APlantedForeignWriteIsFoundAndShrunkToAFewEvents) {
    Script script = Generate(4242, 0.3, "parallel-32k");
    script.events.insert(script.events.begin() + static_cast<std::ptrdiff_t>(script.events.size() / 2), Event{"tool-update", {}});
    Options planted;
    planted.plant = Plant::ForeignWrite;
    Result result = Live(script, planted);
    ASSERT_TRUE(result.failed);
    EXPECT_EQ(result.check, "foreign-image") << result.message;
    int attempts = 0;
    Script shrunk = Shrink(script, result, planted, &attempts);
    EXPECT_LE(shrunk.events.size(), 3u) << ScriptText(shrunk);
    std::string file = std::filesystem::temp_directory_path() / "life-planted-foreign-write.txt";
    std::ofstream(file) << ScriptText(shrunk);
    std::printf("planted fault shrunk from %zu to %zu events in %d lives; replay with:\n  %s --plant foreign-write\n",
                script.events.size(), shrunk.events.size(), attempts, ReplayCommand(file).c_str());
    Script replayed;
    std::string error;
    ASSERT_TRUE(ParseScript(testsupport::ReadFileText(file), &replayed, &error)) << error;
    Result again = Live(replayed, planted);
    EXPECT_TRUE(again.failed);
    EXPECT_EQ(again.check, "foreign-image");
    // Without the plant the same events are a sound life.
    EXPECT_FALSE(Live(replayed, {}).failed);
}

// A case file kept under cases/: a shrunk life. "# open: CHECK" marks a fault
// of the agent still open, which must still fail that check; once mended the
// line goes and the case must pass.
TEST(Life, TheKeptCasesReplayAsRecorded) {
    const char* folder = std::getenv("VIREON_LIFE_CASES");
    ASSERT_NE(folder, nullptr);
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no cases kept";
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

TEST_P(CiLives, FindNoFault) {
    const CiLife& c = GetParam();
    Script script = Generate(c.seed, c.years, c.part);
    Result result = Live(script, {});
    std::printf("life %s seed %llu: %.1f years, %zu events, %llu service runs, %llu checks\n", c.part,
                static_cast<unsigned long long>(c.seed), c.years, result.eventsRun,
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
