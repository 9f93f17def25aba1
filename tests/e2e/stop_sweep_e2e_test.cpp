// SIGTERM at random moments of the service's first 10 ms, on the real clock:
// before the worker starts, inside its start-up (the settings key's board
// lookup, the store, the board, the flash read of the window's creation) and
// in the first-run wait. Every stop must end the process cleanly: exit 0 (or
// the default death by SIGTERM when it comes before the signal is taken),
// a start-up that began logs its closing line unless the stop found it
// asleep in the first-run wait, and no temporary file is left.
//
// Shards run in parallel; each draws its moments from its own seed.
// VIREON_STOP_SWEEP_STOPS sets the stops per shard and VIREON_STOP_SWEEP_SEED
// the first seed (scripts/stop-sweep.sh runs the full sweep).
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"

namespace e2e {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr int SHARDS = 8;
constexpr int STOPS_PER_SHARD = 20;
constexpr uint32_t FIRST_SEED = 20030310;
constexpr int LATEST_STOP_US = 10000;
constexpr const char* SETTINGS_KEY = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0]\r\n";
constexpr const char* FIRST_RUN_WAIT_LINE = "KTXVR: Next refresh will be in:";

int EnvironmentNumber(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::atoi(text) : otherwise;
}

// The agent's temporaries: ".NAME.XXXXXX", ".vireon-probe-XXXXXX", "NAME.tmp".
std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name[0] == '.' || entry.path().extension() == ".tmp") found.push_back(name);
    }
    return found;
}

// Two starts to stop: a first run, which sleeps until the first pass after
// its start-up, and a resumed pass, which reads the flash for its window.
struct StartKind {
    const char* name;
    const char* values;
};
constexpr StartKind STARTS[] = {
    {"first run", "\"HVEnable\"=dword:00000001\r\n"},
    {"resumed pass", "\"HVEnable\"=dword:00000001\r\n\"HVIndex\"=dword:00000003\r\n"},
};

class StopSweep : public testing::TestWithParam<int> {};

TEST_P(StopSweep, EveryStopInTheFirstTenMillisecondsEndsTheProcessCleanly) {
    const int stops = EnvironmentNumber("VIREON_STOP_SWEEP_STOPS", STOPS_PER_SHARD);
    const uint32_t seed = static_cast<uint32_t>(EnvironmentNumber("VIREON_STOP_SWEEP_SEED", FIRST_SEED)) + GetParam();
    std::mt19937 draw(seed);
    std::uniform_int_distribution<int> moment(0, LATEST_STOP_US - 1);
    TempFolder work;
    Outcome created = RunVireon({"board", "create", work / "board", "--chip", "D"});
    ASSERT_EQ(created.exitCode, 0) << created.err;

    for (int stop = 0; stop < stops; ++stop) {
        const StartKind& start = STARTS[stop % 2];
        const int delayUs = moment(draw);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", stop " << stop << " (" << start.name << ") after "
                                        << delayUs << " us");
        std::string state = work / ("state" + std::to_string(stop));
        std::filesystem::create_directory(state);
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        testsupport::WriteFileText(state + "/registry.reg",
                                   std::string("Windows Registry Editor Version 5.00\r\n\r\n") + SETTINGS_KEY +
                                       start.values);
        Process service({"service", "--state-dir", state, "--board", work / "board", "--log-to-stderr"});
        std::this_thread::sleep_for(microseconds(delayUs));
        service.Signal(SIGTERM);
        Outcome outcome = service.Finish(seconds(60));

        ASSERT_TRUE(outcome.signal == 0 || outcome.signal == SIGTERM)
            << "ended by signal " << outcome.signal << "\n" << outcome.err;
        if (outcome.signal == 0) {
            ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        }
        std::vector<std::string> lines = Lines(outcome.err);
        bool started = !lines.empty() && lines[0].rfind("KTXVR: Vireon started on ", 0) == 0;
        if (started) {
            bool closed = lines.back().rfind("KTXVR: Vireon closed on ", 0) == 0;
            bool leftAsleep = lines.back().rfind(FIRST_RUN_WAIT_LINE, 0) == 0;
            ASSERT_TRUE(closed || leftAsleep) << "a start-up that began must close, or be left asleep\n" << outcome.err;
        }
        ASSERT_EQ(Temporaries(state), std::vector<std::string>{}) << outcome.err;
        std::filesystem::remove_all(state);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, StopSweep, testing::Range(0, SHARDS),
                         [](const testing::TestParamInfo<int>& info) { return "Shard" + std::to_string(info.param); });

}  // namespace
}  // namespace e2e
