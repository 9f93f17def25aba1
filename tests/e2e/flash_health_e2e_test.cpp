// A decaying board under the service, week after week and across restarts:
// the bits the agent counts are the bits the board's decay turned, the flash
// ends as the image, and a decay the start-up finds is a restore, not a
// pass's lost bits, when it broke the BIOS; when it left the BIOS whole the
// backup stays and the pass counts and mends them.
#include <gtest/gtest.h>

#include <filesystem>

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

// Bits lost while the agent was stopped whose sum is a multiple of 256, so
// that the BIOS still passes its checks: the start keeps the backup, and the
// next pass counts them and writes the backup's image back. The programming
// tool's update clears bits (the checksum byte it mends, at least): it
// replaces the backup, and the old one is kept beside it.
TEST(LostBitsFoundAtStart, KeepTheBackupAndAreCountedByThePass) {
    enum class Change { LoseBits, LoseBitsWithTheChecksumByte, Update };
    struct Case {
        const char* name;
        Change change;
        uint8_t bit;  // the bit lost, for LoseBits: 256 / bit bytes lose it
    };
    const Case cases[] = {
        {"two top bits lost", Change::LoseBits, 0x80},
        {"four bits 0x40 lost", Change::LoseBits, 0x40},
        {"lost bits, one of them in the checksum byte", Change::LoseBitsWithTheChecksumByte, 0},
        {"the tool's update, its checksum byte mended", Change::Update, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
        Outcome first = RunVireon(board.ServiceArguments(START, "2003-03-11 00:00:00"), std::chrono::seconds(240));
        ASSERT_TRUE(PassCompleted(first.err)) << first.err;
        const std::vector<uint8_t> image = board.BackupImage();
        ASSERT_FALSE(image.empty());
        const uint32_t checksumByte = image[2] * 512u - 1;

        std::vector<uint8_t> flash = image;
        uint32_t lostBits = 0;
        if (c.change == Change::Update) {
            uint32_t at = 0x1000;
            while ((flash[at] & 0x01) != 0) ++at;
            flash[at] |= 0x01;
            flash[checksumByte] = static_cast<uint8_t>(flash[checksumByte] - 1);
        } else {
            uint8_t bit = c.bit;
            if (c.change == Change::LoseBitsWithTheChecksumByte) {
                // The highest bit the checksum byte has clear.
                for (bit = 0x80; bit != 0 && (image[checksumByte] & bit) != 0; bit >>= 1) {
                }
                ASSERT_NE(bit, 0) << "the checksum byte has a clear bit";
                flash[checksumByte] |= bit;
                ++lostBits;
            }
            for (uint32_t at = 0x1000; lostBits < 256u / bit; ++at) {
                if ((flash[at] & bit) != 0) continue;
                flash[at] |= bit;
                ++lostBits;
            }
        }
        ASSERT_EQ(ByteSum(flash, checksumByte + 1), 0) << "the BIOS passes its checks";
        bool clears = false;
        for (size_t i = 0; i < image.size(); ++i) clears = clears || (image[i] & ~flash[i]) != 0;
        ASSERT_EQ(clears, c.change == Change::Update);
        testsupport::WriteFileBytes(board.contentsFile(), flash);

        // A start before Monday's pass, which comes at 03:00.
        Outcome later = RunVireon(board.ServiceArguments("2003-03-16 12:00:00", "2003-03-18 00:00:00"),
                                  std::chrono::seconds(240));
        ASSERT_EQ(later.exitCode, 0) << later.err;
        ASSERT_TRUE(PassCompleted(later.err)) << later.err;
        std::map<std::string, uint32_t> values = StoreDwords(board.state(), "D");
        std::vector<std::string> kept;
        for (const auto& entry : std::filesystem::directory_iterator(board.state())) {
            std::string name = entry.path().filename().string();
            if (name.rfind("HVData.", 0) == 0 && name != "HVData.bin") kept.push_back(entry.path().string());
        }
        bool keptLine = later.err.find("KTXVR: Current BIOS differs from the backup only by lost bits, the backup is "
                                       "kept.\n") != std::string::npos;
        if (c.change == Change::Update) {
            EXPECT_FALSE(keptLine) << later.err;
            EXPECT_EQ(board.BackupImage(), flash);
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), flash);
            ASSERT_EQ(kept.size(), 1u);
            std::vector<uint8_t> keptBytes = testsupport::ReadFileBytes(kept[0]);
            EXPECT_EQ(std::vector<uint8_t>(keptBytes.begin() + std::min<size_t>(84, keptBytes.size()), keptBytes.end()),
                      image)
                << "the old backup is kept";
            EXPECT_EQ(values["VireonLostBits"], 0u);
        } else {
            EXPECT_TRUE(keptLine) << later.err;
            EXPECT_EQ(later.err.find("Current BIOS is different form the backup"), std::string::npos) << later.err;
            EXPECT_EQ(board.BackupImage(), image);
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image) << "the pass mended the flash";
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(values["VireonLostBits"], lostBits);
            EXPECT_EQ(values["VireonLostBitsTotal"], lostBits);
        }
    }
}

}  // namespace
}  // namespace e2e
