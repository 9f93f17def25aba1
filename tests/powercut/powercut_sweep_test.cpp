// Power cuts at the agent's flash-changing operations, on every part kind and
// in each phase of its work. The board file's power-cut keys end the service
// at operation k, whole or torn; the service is then started again without
// the cut, at most three times, and afterwards the board must boot (its flash
// equals the good image), the backup must be whole and valid, the value store
// must parse, the refresh must resume at or before the unit that was cut and
// complete a pass, and no temporary file may be left in the state folder.
//
// In CI each case takes an even stride of its operations with a random
// offset (VIREON_POWERCUT_SEED repeats a run); VIREON_POWERCUT_SWEEP=all cuts
// at every operation (scripts/powercut-sweep.sh), VIREON_POWERCUT_SHARD a
// share of them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scenario.h"

namespace powercut {
namespace {

using e2e::CopyState;
using e2e::LinesStartingWith;
using e2e::Outcome;
using e2e::PassCompleted;
using e2e::START;
using e2e::START_SECONDS;
using e2e::Steps;
using e2e::StoreDwords;
using e2e::StrayFiles;
using e2e::TimeAt;
using testsupport::FileExists;
using testsupport::ReadFileBytes;
using testsupport::ReadFileText;
using testsupport::TempFolder;

constexpr uint32_t WRITE_PASSES = 48;  // write-and-verify passes before a unit counts as failed
constexpr uint32_t CI_CUTS_PER_CASE = 3;  // operations cut per case in CI, each whole and torn
constexpr uint32_t RESTARTS = 3;

// How a unit of the refresh is made to fail, so that the whole image is
// written after it.
enum class UnitFailure {
    DroppedPrograms,  // every program of its passes goes nowhere (after the sector's erase)
    RefusedWrites,    // the driver refuses every page write of its passes
    None,             // no fault key fails a unit alone: a dropped page write leaves the same bytes
};

struct PartCase {
    const char* name;
    const char* chip;
    const char* part;
    bool sectors;    // refreshed by sectors (a minute apart), else by pages (a second apart)
    bool refreshed;  // admitted to the refresh (a family B part with 128-byte pages is only backed up)
    UnitFailure unitFailure;
    uint32_t unitFaultCount;  // programs dropped or writes refused to fail one unit
};

const PartCase PARTS[] = {
    {"serial_a", "D", "serial-a", true, true, UnitFailure::DroppedPrograms, 128 * WRITE_PASSES},
    {"serial_b", "D", "serial-b", true, true, UnitFailure::DroppedPrograms, 256 * WRITE_PASSES},
    {"eeprom_32k", "D", "eeprom-32k", false, true, UnitFailure::None, 0},
    {"parallel_32k_A0", "A0", "parallel-32k", false, true, UnitFailure::RefusedWrites, WRITE_PASSES * WRITE_PASSES},
    {"parallel_64k_B0", "B0", "parallel-64k", false, false, UnitFailure::None, 0},
};

void PrintTo(const PartCase& part, std::ostream* out) { *out << part.name; }

enum class Phase {
    FirstRun,  // detection, the backup and the first unit of a first run
    Restore,   // a corrupted BIOS written back from the backup
    Unit,      // one unit of the paced refresh
    Rewrite,   // the whole image written after a unit that failed
};

const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::FirstRun:
        return "first_run";
    case Phase::Restore:
        return "restore";
    case Phase::Unit:
        return "unit";
    case Phase::Rewrite:
        return "rewrite";
    }
    return "?";
}

int LastUnit(const std::string& log) {
    std::vector<std::string> steps = Steps(log);
    return steps.empty() ? -1 : e2e::StepIndex(steps.back());
}

int FirstUnit(const std::string& log) {
    std::vector<std::string> steps = Steps(log);
    return steps.empty() ? -1 : e2e::StepIndex(steps.front());
}

// VIREON_POWERCUT_SHARD=I/N: this run takes every Nth of the case's cuts from
// the Ith, so that one long case can run on N cores.
void Shard(uint32_t* shard, uint32_t* shards) {
    const char* given = std::getenv("VIREON_POWERCUT_SHARD");
    if (given == nullptr) return;
    unsigned index = 0;
    unsigned count = 0;
    char rest = 0;
    if (std::sscanf(given, "%u/%u%c", &index, &count, &rest) != 2 || count == 0 || index >= count) {
        ADD_FAILURE() << "VIREON_POWERCUT_SHARD must be I/N with I below N, not " << given;
        return;
    }
    *shard = index;
    *shards = count;
}

bool FullSweep() {
    const char* sweep = std::getenv("VIREON_POWERCUT_SWEEP");
    return sweep != nullptr && std::string(sweep) == "all";
}

struct Tally {
    uint32_t cuts = 0;
    uint32_t unbootable = 0;
    uint32_t backupsLost = 0;
    uint32_t resumesChecked = 0;
    std::vector<std::string> failures;
};

class PowerCutSweep : public testing::TestWithParam<std::tuple<PartCase, Phase>> {
protected:
    const PartCase& part() const { return std::get<0>(GetParam()); }
    Phase phase() const { return std::get<1>(GetParam()); }
    double step() const { return part().sectors ? 60.0 : 1.0; }
    // Long enough for a restore and a whole pass from any unit.
    std::string restartUntil() const { return TimeAt(START_SECONDS + (part().sectors ? 420 : 700)); }
    const char* unitFaultKey() const {
        return part().unitFailure == UnitFailure::DroppedPrograms ? "drop-program-count" : "fail-block-writes";
    }

    Outcome Run(const std::string& state, const std::string& until) {
        return e2e::RunVireon(e2e::ServiceArgumentsFor(state, state + "/board.txt", START, until),
                              std::chrono::seconds(240));
    }

    std::string Board(const std::string& state) const { return state + "/board.txt"; }

    // The phase's starting state in start_; false (with a failure) when the
    // runs that make it went wrong.
    void MakeStart() {
        CopyState(fresh_.state(), start_.path());
        good_ = ReadFileBytes(fresh_.contentsFile());
        ASSERT_FALSE(good_.empty());
        if (phase() == Phase::FirstRun) return;
        // A first run that has written its backup and a unit or two.
        Outcome base = Run(start_.path(), TimeAt(START_SECONDS + 2.5 * step()));
        ASSERT_EQ(base.exitCode, 0) << base.err;
        ASSERT_TRUE(FileExists(start_ / "HVData.bin")) << base.err;
        if (phase() == Phase::Restore) {
            std::vector<uint8_t> damaged = good_;
            for (int i = 0; i < 64; ++i) damaged[0x400 + i] ^= 0x5A;
            testsupport::WriteFileBytes(start_ / "board.bin", damaged);
        }
        if (phase() == Phase::Rewrite) {
            if (part().unitFailure == UnitFailure::DroppedPrograms)
                e2e::SetBoardFileValue(Board(start_.path()), "drop-program", "1");
            e2e::SetBoardFileValue(Board(start_.path()), unitFaultKey(), std::to_string(part().unitFaultCount));
        }
    }

    // When the phase's run ends: between its last unit and the next one.
    void FindWindow() {
        std::string later = TimeAt(START_SECONDS + (part().sectors ? 200 : 40));
        if (phase() == Phase::Rewrite || (phase() == Phase::FirstRun && !part().refreshed)) {
            // After a rewrite the next pass waits a week; a board that is not
            // refreshed closes of itself after detection and the backup.
            window_ = later;
            return;
        }
        CopyState(start_.path(), work_.path());
        Outcome probe = Run(work_.path(), later);
        ASSERT_EQ(probe.exitCode, 0) << probe.err;
        std::vector<std::string> steps = Steps(probe.err);
        ASSERT_FALSE(steps.empty()) << probe.err;
        double first = e2e::StepSeconds(steps.front());
        ASSERT_GT(first, 0) << steps.front();
        window_ = TimeAt(first + (phase() == Phase::Restore ? -step() / 2 : step() / 2));
    }

    // The phase's flash-changing operations, counted by a run whose cut
    // never comes.
    void CountOperations() {
        CopyState(start_.path(), work_.path());
        e2e::SetBoardFileValue(Board(work_.path()), "power-cut-after", "4294967295");
        Outcome counted = Run(work_.path(), window_);
        ASSERT_EQ(counted.exitCode, 0) << counted.err;
        std::vector<std::string> line = LinesStartingWith(counted.err, "vireon: no power cut: ");
        ASSERT_EQ(line.size(), 1u) << counted.err;
        operations_ = static_cast<uint32_t>(std::stoul(line[0].substr(std::strlen("vireon: no power cut: "))));
        // The rewrite follows the failed unit's dropped programs.
        bool dropped = phase() == Phase::Rewrite && part().unitFailure == UnitFailure::DroppedPrograms;
        firstCut_ = dropped ? part().unitFaultCount + 1 : 1;
        ASSERT_GE(operations_, firstCut_) << counted.err;
    }

    // This run's share of the case's cuts: every shards-th from the shard-th.
    std::vector<uint32_t> CutsToTry(uint32_t seed, uint32_t shard, uint32_t shards) const {
        uint32_t range = operations_ - firstCut_ + 1;
        // Serial parts are slow to read bit by bit, and every cut of their
        // rewrite repeats the failing unit's passes first.
        uint32_t ciCuts = !part().sectors ? CI_CUTS_PER_CASE : phase() == Phase::Rewrite ? 1 : CI_CUTS_PER_CASE - 1;
        uint32_t count = FullSweep() ? range : std::min(range, ciCuts);
        uint32_t stride = range / count;
        std::mt19937 random(seed);
        uint32_t offset = std::uniform_int_distribution<uint32_t>(0, stride - 1)(random);
        std::vector<uint32_t> cuts;
        for (uint32_t i = shard; i < count; i += shards) cuts.push_back(firstCut_ + offset + i * stride);
        return cuts;
    }

    void CutAndRecover(uint32_t k, bool tear, uint32_t seed, Tally* tally) {
        std::string what = std::string("cut at #") + std::to_string(k) + (tear ? " torn (seed " + std::to_string(seed) + ")" : "");
        CopyState(start_.path(), work_.path());
        int startIndex = static_cast<int>(StoreDwords(work_.path(), part().chip)["HVIndex"]);
        e2e::SetBoardFileValue(Board(work_.path()), "power-cut-after", std::to_string(k));
        e2e::SetBoardFileValue(Board(work_.path()), "power-cut-tear", tear ? "yes" : "no");
        e2e::SetBoardFileValue(Board(work_.path()), "power-cut-seed", std::to_string(seed));
        ++tally->cuts;
        Outcome cut = Run(work_.path(), window_);
        if (cut.exitCode != 137 || cut.err.find("vireon: power cut at flash-changing operation #" + std::to_string(k)) ==
                                       std::string::npos) {
            tally->failures.push_back(what + ": the run did not end at the cut (status " +
                                      std::to_string(cut.exitCode) + ")\n" + cut.err.substr(cut.err.size() > 2000 ? cut.err.size() - 2000 : 0));
            return;
        }
        if (ReadFileText(Board(work_.path())).find("\npower-cut-after = 0\n") == std::string::npos) {
            tally->failures.push_back(what + ": the board file still holds the cut");
            return;
        }
        int cutUnit = LastUnit(cut.err) >= 0 ? LastUnit(cut.err) : startIndex;
        // The unit's fault was passing; the starts after the cut run without it.
        if (phase() == Phase::Rewrite) e2e::SetBoardFileValue(Board(work_.path()), unitFaultKey(), "0");

        std::string restarts;
        bool bootable = false;
        bool backupWhole = false;
        for (uint32_t start = 0; start < RESTARTS; ++start) {
            Outcome again = Run(work_.path(), restartUntil());
            restarts += again.err;
            bootable = ReadFileBytes(work_ / "board.bin") == good_;
            backupWhole = e2e::BackupHolds(work_.path(), good_);
            if (again.exitCode != 0) {
                tally->failures.push_back(what + ": restart " + std::to_string(start + 1) + " ended with status " +
                                          std::to_string(again.exitCode) + "\n" + again.err);
                return;
            }
            if (bootable && backupWhole && (!part().refreshed || PassCompleted(again.err))) break;
        }

        std::vector<std::string> faults;
        if (!bootable) {
            ++tally->unbootable;
            faults.push_back("the flash is not the good image");
        }
        if (!backupWhole) {
            ++tally->backupsLost;
            faults.push_back("HVData.bin is not whole and valid");
        }
        std::vector<std::string> stray = StrayFiles(work_.path());
        for (const std::string& name : stray) faults.push_back("stray file " + name);
        std::map<std::string, uint32_t> store = StoreDwords(work_.path(), part().chip);
        if (store["HVEnable"] != 1) faults.push_back("registry.reg does not parse");
        int resumed = FirstUnit(restarts);
        if (resumed >= 0 && part().refreshed) {
            ++tally->resumesChecked;
            if (resumed > cutUnit)
                faults.push_back("the refresh resumed at unit " + std::to_string(resumed) + ", after the cut unit " +
                                 std::to_string(cutUnit));
        }
        if (part().refreshed && !PassCompleted(restarts)) faults.push_back("no pass completed");
        if (faults.empty()) return;
        std::string text = what + ":";
        for (const std::string& fault : faults) text += " " + fault + ";";
        tally->failures.push_back(text + "\n--- cut run:\n" + cut.err + "--- restarts:\n" + restarts);
    }

    e2e::Scenario fresh_{part().chip, part().part, {"\"HVIndex\"=dword:00000000"}};
    TempFolder start_;
    TempFolder work_;
    std::vector<uint8_t> good_;
    std::string window_;
    uint32_t operations_ = 0;
    uint32_t firstCut_ = 1;
};

TEST_P(PowerCutSweep, EveryCutRecovers) {
    if (!part().refreshed && (phase() == Phase::Unit || phase() == Phase::Rewrite))
        GTEST_SKIP() << "the board is only backed up, never refreshed: there is no unit to cut";
    if (phase() == Phase::Rewrite && part().unitFailure == UnitFailure::None)
        GTEST_SKIP() << "no board fault fails one page of this part while the whole image still writes";
    auto began = std::chrono::steady_clock::now();
    const char* given = std::getenv("VIREON_POWERCUT_SEED");
    uint32_t seed = given != nullptr ? static_cast<uint32_t>(std::stoul(given)) : std::random_device{}();
    ASSERT_NO_FATAL_FAILURE(MakeStart());
    ASSERT_NO_FATAL_FAILURE(FindWindow());
    ASSERT_NO_FATAL_FAILURE(CountOperations());

    Tally tally;
    uint32_t shard = 0;
    uint32_t shards = 1;
    Shard(&shard, &shards);
    std::vector<uint32_t> cuts = CutsToTry(seed, shard, shards);
    auto report = [&](const char* label) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::string shown;
        if (shards > 1) shown = " shard " + std::to_string(shard) + "/" + std::to_string(shards);
        std::printf("%s: %s %s%s: operations %u to %u, seed %u: cuts tried %u, boards unbootable %u, backups lost %u, "
                    "resumes checked %u, failed cuts %zu, %.1f s\n",
                    label, part().name, PhaseName(phase()), shown.c_str(), firstCut_, operations_, seed, tally.cuts,
                    tally.unbootable, tally.backupsLost, tally.resumesChecked, tally.failures.size(), seconds);
        std::fflush(stdout);
    };
    for (uint32_t k : cuts) {
        for (bool tear : {false, true}) CutAndRecover(k, tear, seed + k, &tally);
        // A long sweep shows how far it has got.
        if (tally.cuts % 100 == 0) report("powercut-progress");
    }
    report("powercut");
    RecordProperty("cuts", static_cast<int>(tally.cuts));
    RecordProperty("unbootable", static_cast<int>(tally.unbootable));
    RecordProperty("backupsLost", static_cast<int>(tally.backupsLost));
    std::string shown;
    for (size_t i = 0; i < tally.failures.size() && i < 3; ++i) shown += tally.failures[i] + "\n";
    EXPECT_TRUE(tally.failures.empty()) << tally.failures.size() << " of " << tally.cuts << " cuts failed (seed " << seed
                                        << "); the first:\n"
                                        << shown;
}

std::string CaseName(const testing::TestParamInfo<std::tuple<PartCase, Phase>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + PhaseName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(PartsAndPhases, PowerCutSweep,
                         testing::Combine(testing::ValuesIn(PARTS),
                                          testing::Values(Phase::FirstRun, Phase::Restore, Phase::Unit, Phase::Rewrite)),
                         CaseName);

}  // namespace
}  // namespace powercut
