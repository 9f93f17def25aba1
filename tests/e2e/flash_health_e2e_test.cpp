// A decaying board under the service, week after week and across restarts:
// the bits the agent counts are the bits the board's decay turned, the flash
// ends as the image, and a decay the start-up finds is a restore, not a
// pass's lost bits.
#include <gtest/gtest.h>

#include "process.h"
#include "scenario.h"
#include "sim/part_decay.h"

namespace e2e {
namespace {

constexpr uint32_t BITS_A_WEEK = 24;

class DecayingBoard : public testing::Test {
protected:
    DecayingBoard() : scenario("D", "serial-a", {"\"HVIndex\"=dword:00000000"}) {
        scenario.SetBoardValue("decay", std::to_string(BITS_A_WEEK));
        scenario.SetBoardValue("decay-seed", "11");
    }

    Outcome Run(const std::string& from, const std::string& until) {
        Outcome run = RunVireon(scenario.ServiceArguments(from, until), std::chrono::seconds(240));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }

    sim::DecayRecord Decay() {
        sim::DecayRecord record;
        std::string error;
        EXPECT_TRUE(sim::ReadDecayRecord(sim::DecayFilePath(scenario.contentsFile()), &record, &error)) << error;
        return record;
    }

    uint32_t Value(const char* name) {
        std::map<std::string, uint32_t> values = StoreDwords(scenario.state(), "D");
        auto found = values.find(name);
        return found == values.end() ? 0xDEAD : found->second;
    }

    Scenario scenario;
};

TEST_F(DecayingBoard, EveryPassCountsTheWeeksDecayAndLeavesTheImage) {
    // The first pass runs at once, the next ones each Monday at 03:00; the
    // decay's weeks end at the midnights before them. The service restarts
    // between the weeks, as a machine does.
    Outcome first = Run(START, "2003-03-11 00:00:00");
    ASSERT_TRUE(PassCompleted(first.err)) << first.err;
    EXPECT_EQ(Value("VireonLostBits"), 0u);
    EXPECT_EQ(Decay().turned, 0u);
    const std::vector<uint8_t> image = scenario.BackupImage();
    ASSERT_FALSE(image.empty());

    const char* weeks[][2] = {{"2003-03-11 00:00:00", "2003-03-18 00:00:00"},
                              {"2003-03-18 00:00:00", "2003-03-25 00:00:00"},
                              {"2003-03-25 00:00:00", "2003-04-01 00:00:00"}};
    uint32_t week = 0;
    for (const auto& [from, until] : weeks) {
        ++week;
        Outcome run = Run(from, until);
        ASSERT_TRUE(PassCompleted(run.err)) << run.err;
        sim::DecayRecord decay = Decay();
        EXPECT_EQ(decay.weeks, week);
        EXPECT_EQ(decay.turned, week * BITS_A_WEEK);
        EXPECT_EQ(Value("VireonLostBits"), BITS_A_WEEK) << "week " << week;
        EXPECT_EQ(Value("VireonLostBitsTotal"), decay.turned) << "week " << week;
        EXPECT_EQ(decay.mended, decay.turned);
        EXPECT_TRUE(decay.lost.empty());
        EXPECT_EQ(testsupport::ReadFileBytes(scenario.contentsFile()), image) << "week " << week;
        std::vector<std::string> health = LinesStartingWith(run.err, "KTXVR: Flash health: ");
        ASSERT_EQ(health.size(), 1u) << run.err;
        EXPECT_EQ(health[0].rfind("KTXVR: Flash health: 24 bits lost in this pass, the most in sector #", 0), 0u);
    }
    uint32_t worst = Value("VireonLostBitsWorst");
    EXPECT_GT(worst, 0u);
    EXPECT_LE(worst, BITS_A_WEEK);
    EXPECT_LT(Value("VireonLostBitsUnit"), 4u);

    Outcome status = RunVireon({"status", "--state-dir", scenario.state()});
    EXPECT_NE(status.out.find("  flash health:  24 bits lost in the last pass (worst: sector " +
                              std::to_string(Value("VireonLostBitsUnit")) + ", " + std::to_string(worst) +
                              " bits); 72 since 2003-03-10\n"),
              std::string::npos)
        << status.out;

    // The history holds each pass, across the service's restarts, the last
    // one as the last pass's values.
    Outcome health = RunVireon({"health", "--state-dir", scenario.state(), "--json"});
    ASSERT_EQ(health.exitCode, 0) << health.err;
    std::vector<uint32_t> lost;
    for (size_t at = health.out.find("\"lostBits\": "); at != std::string::npos;
         at = health.out.find("\"lostBits\": ", at + 1))
        lost.push_back(static_cast<uint32_t>(std::stoul(health.out.substr(at + 12))));
    EXPECT_EQ(lost, (std::vector<uint32_t>{0, BITS_A_WEEK, BITS_A_WEEK, BITS_A_WEEK})) << health.out;
    EXPECT_NE(health.out.find("\"worstUnit\": " + std::to_string(Value("VireonLostBitsUnit")) +
                              ", \"worstBits\": " + std::to_string(worst) + "}\n]}"),
              std::string::npos)
        << health.out;
}

TEST_F(DecayingBoard, DecayWhileTheAgentIsStoppedIsRestoredNotCounted) {
    ASSERT_TRUE(PassCompleted(Run(START, "2003-03-11 00:00:00").err));
    const std::vector<uint8_t> image = scenario.BackupImage();

    // Two weeks later: the start-up's read finds the BIOS's checksum broken.
    Outcome later = Run("2003-03-24 12:00:00", "2003-03-25 00:00:00");
    EXPECT_NE(later.err.find("KTXVR: A valid backup file have been found, use it to flash the BIOS."),
              std::string::npos)
        << later.err;
    EXPECT_EQ(Value("VireonLastOutcome"), 2u) << "restored";
    ASSERT_TRUE(PassCompleted(later.err)) << later.err;
    sim::DecayRecord decay = Decay();
    EXPECT_EQ(decay.turned, 2 * BITS_A_WEEK);
    EXPECT_EQ(decay.mended, decay.turned) << "the restore wrote them back";
    EXPECT_EQ(Value("VireonLostBits"), 0u);
    EXPECT_EQ(Value("VireonLostBitsTotal"), 0u);
    EXPECT_TRUE(LinesStartingWith(later.err, "KTXVR: Flash health: ").empty());
    EXPECT_EQ(testsupport::ReadFileBytes(scenario.contentsFile()), image);
}

}  // namespace
}  // namespace e2e
