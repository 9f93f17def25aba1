// Every fault the simulated board can inject, on every part kind and in each
// phase of the agent's work: the fault is set in the board file for one run
// of the service, then removed for the next. Neither run may leave the board
// worse than it was: after the faulty run the flash is as it was, the good
// image, or marked for the whole-image write with a whole backup to write;
// after the clean run it is the good image, the backup is whole and valid,
// the value store parses and a pass of the refresh completes. Both runs end
// as the service ends, with the log saying how, and no sanitizer report.
//
// CI runs each fault on each part in one phase, the phases in turn;
// VIREON_FAULTS=all, set when the program runs (ctest lists the cases it
// found when the program was built), runs every case, some for minutes.
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "scenario.h"
#include "tests/support/case_name.h"

namespace faults {
namespace {

using e2e::Outcome;
using e2e::START;
using e2e::START_SECONDS;
using e2e::TimeAt;
using testsupport::ReadFileBytes;
using testsupport::TempFolder;

// The driver's escape functions as the NT packet names them.
constexpr const char* FN_MAP_MEMORY = "0x80000101";
constexpr const char* FN_READ_BLOCK = "0x80000103";
constexpr const char* FN_WRITE_BLOCK = "0x80000104";
constexpr const char* FN_READ_CONFIG = "0x80000105";
constexpr const char* FN_WRITE_CONFIG = "0x80000106";
constexpr const char* ALL = "4294967295";

enum class Link {
    Parallel,  // through the driver's block functions
    Serial,    // bit by bit through the control register: serial flash and serial EEPROM
};

struct PartCase {
    const char* name;
    const char* chip;
    const char* part;
    Link link;
    bool identified;  // answers an identification command (serial flash)
    bool refreshed;   // admitted to the refresh (a family B part with 128-byte pages is only backed up)
};

const PartCase PARTS[] = {
    {"serial_a", "D", "serial-a", Link::Serial, true, true},
    {"serial_b", "D", "serial-b", Link::Serial, true, true},
    {"eeprom_32k", "D", "eeprom-32k", Link::Serial, false, true},
    {"eeprom_64k", "D", "eeprom-64k", Link::Serial, false, true},
    {"parallel_32k_A0", "A0", "parallel-32k", Link::Parallel, false, true},
    {"parallel_64k_B0", "B0", "parallel-64k", Link::Parallel, false, false},
};

void PrintTo(const PartCase& part, std::ostream* out) { *out << part.name; }

enum class Needs { Any, ParallelLink, SerialLink, Identification };

struct BoardKey {
    const char* key;
    const char* value;  // while the fault is on
    const char* clear;  // once it is removed
};

struct FaultCase {
    const char* name;
    std::vector<BoardKey> keys;
    Needs needs;
    // Every write fails, through all the passes and attempts of the unit and
    // of the whole-image write after it: minutes of the simulated link.
    bool everyWriteFails = false;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

BoardKey FailEscape(const char* number) { return {"fail-escape", number, "0"}; }
BoardKey FailFunction(const char* function) { return {"fail-function", function, "0"}; }
BoardKey WrongCount(const char* function) { return {"wrong-count", function, "0"}; }
BoardKey Yes(const char* key) { return {key, "yes", "no"}; }

// The escapes of a start: detection's configuration accesses and mappings
// come first (about 25), then the whole read (a block each on a parallel
// part, a configuration read per command on a serial one), then the units.
const FaultCase FAULTS[] = {
    {"fail_escape_1", {FailEscape("1")}, Needs::Any},
    {"fail_escape_12", {FailEscape("12")}, Needs::Any},
    {"fail_escape_40", {FailEscape("40")}, Needs::Any},
    {"fail_escape_160", {FailEscape("160")}, Needs::Any},
    {"fail_escape_300", {FailEscape("300")}, Needs::Any},
    {"fail_function_map_memory", {FailFunction(FN_MAP_MEMORY)}, Needs::Any},
    {"fail_function_read_block", {FailFunction(FN_READ_BLOCK)}, Needs::ParallelLink},
    {"fail_function_write_block", {FailFunction(FN_WRITE_BLOCK)}, Needs::ParallelLink, true},
    {"fail_function_read_config", {FailFunction(FN_READ_CONFIG)}, Needs::Any},
    {"fail_function_write_config", {FailFunction(FN_WRITE_CONFIG)}, Needs::Any},
    {"wrong_count_map_memory", {WrongCount(FN_MAP_MEMORY)}, Needs::Any},
    {"wrong_count_read_block", {WrongCount(FN_READ_BLOCK)}, Needs::ParallelLink},
    {"wrong_count_write_block", {WrongCount(FN_WRITE_BLOCK)}, Needs::ParallelLink, true},
    {"wrong_count_read_config", {WrongCount(FN_READ_CONFIG)}, Needs::Any},
    {"wrong_count_write_config", {WrongCount(FN_WRITE_CONFIG)}, Needs::Any},
    {"no_display", {Yes("no-display")}, Needs::Any},
    {"no_primary", {Yes("no-primary")}, Needs::Any},
    {"no_enumeration", {Yes("no-enumeration")}, Needs::Any},
    {"io_disabled", {Yes("io-disabled")}, Needs::Any},
    {"named_dc_fails", {Yes("named-dc-fails")}, Needs::Any},
    {"protection_stuck", {Yes("protection-stuck")}, Needs::SerialLink},
    {"busy_never_clears", {Yes("busy-never-clears")}, Needs::SerialLink},
    {"no_identification", {Yes("no-identification")}, Needs::Identification},
    {"fail_block_reads_1", {{"fail-block-reads", "1", "0"}}, Needs::ParallelLink},
    {"fail_block_reads_all", {{"fail-block-reads", ALL, "0"}}, Needs::ParallelLink},
    {"fail_block_writes_1", {{"fail-block-writes", "1", "0"}}, Needs::ParallelLink},
    {"fail_block_writes_all", {{"fail-block-writes", ALL, "0"}}, Needs::ParallelLink, true},
    {"drop_program_first", {{"drop-program", "1", "0"}}, Needs::Any},
    {"drop_program_all", {{"drop-program", "1", "0"}, {"drop-program-count", ALL, "1"}}, Needs::Any, true},
};

enum class Phase {
    FirstRun,  // detection, the backup and the first units of a first run
    Unit,      // a later start whose refresh units are written
    Restore,   // a start that finds the BIOS corrupted and restores it from the backup
};

const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::FirstRun:
        return "first_run";
    case Phase::Unit:
        return "unit";
    case Phase::Restore:
        return "restore";
    }
    return "?";
}

// A run ends by saying what became of it: the refresh going, or why not. A
// board that is not refreshed ends once its backup is up to date.
bool SaysHowItEnded(const std::string& log, bool refreshed) {
    for (const char* words : {"KTXVR: Start automatic refresh.", "KTXVR: Refresh ", "will close", "failed", "Unable"}) {
        if (log.find(words) != std::string::npos) return true;
    }
    return !refreshed && (log.find("KTXVR: Backup file successfully written") != std::string::npos ||
                          log.find("KTXVR: Current BIOS and the backup file are identical") != std::string::npos);
}

bool FullMatrix() {
    const char* faults = std::getenv("VIREON_FAULTS");
    return faults != nullptr && std::string(faults) == "all";
}

bool SanitizerReport(const std::string& log) {
    return log.find("AddressSanitizer") != std::string::npos || log.find("LeakSanitizer") != std::string::npos ||
           log.find("runtime error:") != std::string::npos;
}

std::string Tail(const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

// A serial flash part is refreshed by sectors a minute apart, the others by
// pages a second apart.
double Step(const PartCase& part) { return part.link == Link::Serial && part.identified ? 60.0 : 1.0; }

// Why a fault cannot happen to a part in a phase; null when it can.
const char* Inapplicable(const PartCase& part, const FaultCase& fault, Phase phase) {
    if (phase == Phase::Unit && !part.refreshed) return "the board is only backed up, never refreshed";
    switch (fault.needs) {
    case Needs::ParallelLink:
        if (part.link != Link::Parallel) return "the part is reached over the serial link, not by blocks";
        break;
    case Needs::SerialLink:
        if (part.link != Link::Serial) return "a parallel part has no status register";
        break;
    case Needs::Identification:
        if (!part.identified) return "the part answers no identification command";
        break;
    case Needs::Any:
        break;
    }
    return nullptr;
}

// CI runs each fault on each part in one phase, the next one for each fault
// of the table and each part among the phases the part has; the faults where
// every write fails, through all passes of the whole-image write, only in a
// first run on the parts written by pages. VIREON_FAULTS=all runs them all.
bool SampledInCi(size_t partIndex, size_t faultIndex, Phase phase) {
    const PartCase& part = PARTS[partIndex];
    if (FAULTS[faultIndex].everyWriteFails) return phase == Phase::FirstRun && Step(part) == 1;
    std::vector<Phase> phases = {Phase::FirstRun, Phase::Restore};
    if (part.refreshed) phases.push_back(Phase::Unit);
    return phase == phases[(partIndex + faultIndex) % phases.size()];
}

using MatrixCase = std::tuple<PartCase, FaultCase, Phase>;

std::vector<MatrixCase> Cases() {
    std::vector<MatrixCase> cases;
    for (size_t partIndex = 0; partIndex < std::size(PARTS); ++partIndex) {
        for (size_t faultIndex = 0; faultIndex < std::size(FAULTS); ++faultIndex) {
            for (Phase phase : {Phase::FirstRun, Phase::Unit, Phase::Restore}) {
                if (Inapplicable(PARTS[partIndex], FAULTS[faultIndex], phase) != nullptr) continue;
                if (!FullMatrix() && !SampledInCi(partIndex, faultIndex, phase)) continue;
                cases.emplace_back(PARTS[partIndex], FAULTS[faultIndex], phase);
            }
        }
    }
    return cases;
}

class FaultMatrix : public testing::TestWithParam<MatrixCase> {
protected:
    const PartCase& part() const { return std::get<0>(GetParam()); }
    const FaultCase& fault() const { return std::get<1>(GetParam()); }
    Phase phase() const { return std::get<2>(GetParam()); }
    double step() const { return Step(part()); }
    std::string board() const { return state_ / "board.txt"; }

    Outcome Run(const std::string& until) {
        return e2e::RunVireon(e2e::ServiceArgumentsFor(state_.path(), board(), START, until), std::chrono::seconds(120));
    }

    // The phase's starting state: a first run for the later phases, the
    // BIOS damaged for the restore.
    void MakeStart() {
        e2e::CopyState(fresh_.state(), state_.path());
        good_ = ReadFileBytes(fresh_.contentsFile());
        ASSERT_FALSE(good_.empty());
        if (phase() == Phase::FirstRun) return;
        Outcome base = Run(TimeAt(START_SECONDS + 2.5 * step()));
        ASSERT_EQ(base.exitCode, 0) << base.err;
        ASSERT_TRUE(e2e::BackupHolds(state_.path(), good_)) << base.err;
        if (phase() == Phase::Restore) {
            std::vector<uint8_t> damaged = good_;
            for (int i = 0; i < 64; ++i) damaged[0x400 + i] ^= 0x5A;
            testsupport::WriteFileBytes(state_ / "board.bin", damaged);
        }
    }

    // What every run must leave: a store that parses and no stray files.
    void CheckState(const char* when, std::vector<std::string>* faults) const {
        if (e2e::StoreDwords(state_.path(), part().chip)["HVEnable"] != 1)
            faults->push_back(std::string(when) + ": registry.reg does not parse");
        for (const std::string& name : e2e::StrayFiles(state_.path()))
            faults->push_back(std::string(when) + ": stray file " + name);
    }

    void CheckEnded(const char* when, const Outcome& run, std::vector<std::string>* faults) const {
        if (run.exitCode != 0)
            faults->push_back(std::string(when) + ": ended with status " + std::to_string(run.exitCode) +
                              " (-1: a signal or a hang)");
        if (SanitizerReport(run.err)) faults->push_back(std::string(when) + ": a sanitizer report");
        if (run.err.find("KTXVR: Vireon closed on") == std::string::npos)
            faults->push_back(std::string(when) + ": the service did not close");
    }

    e2e::Scenario fresh_{part().chip, part().part, {"\"HVIndex\"=dword:00000000"}};
    TempFolder state_;
    std::vector<uint8_t> good_;
};

TEST_P(FaultMatrix, BoardNoWorse) {
    ASSERT_NO_FATAL_FAILURE(MakeStart());
    std::vector<uint8_t> before = ReadFileBytes(state_ / "board.bin");
    bool backupBefore = e2e::BackupHolds(state_.path(), good_);
    std::vector<std::string> faults;

    for (const BoardKey& key : fault().keys) e2e::SetBoardFileValue(board(), key.key, key.value);
    Outcome faulty = Run(TimeAt(START_SECONDS + 2.5 * step()));
    CheckEnded("the faulty run", faulty, &faults);
    if (!SaysHowItEnded(faulty.err, part().refreshed)) faults.push_back("the faulty run: no log line says how it ended");
    std::vector<uint8_t> flash = ReadFileBytes(state_ / "board.bin");
    bool marked = e2e::StoreDwords(state_.path(), part().chip)["VireonWholeWrite"] == 1;
    bool backupWhole = e2e::BackupHolds(state_.path(), good_);
    if (flash != before && flash != good_ && !(marked && backupWhole))
        faults.push_back("the faulty run: the flash is changed, not the good image, and not marked for the whole write");
    if (backupBefore && !backupWhole) faults.push_back("the faulty run: HVData.bin is no longer whole and valid");
    CheckState("the faulty run", &faults);

    for (const BoardKey& key : fault().keys) e2e::SetBoardFileValue(board(), key.key, key.clear);
    Outcome clean = Run(TimeAt(START_SECONDS + (step() > 1 ? 420 : 700)));
    CheckEnded("the clean run", clean, &faults);
    if (ReadFileBytes(state_ / "board.bin") != good_) faults.push_back("the clean run: the flash is not the good image");
    if (!e2e::BackupHolds(state_.path(), good_)) faults.push_back("the clean run: HVData.bin is not whole and valid");
    if (part().refreshed && !e2e::PassCompleted(clean.err)) faults.push_back("the clean run: no pass completed");
    CheckState("the clean run", &faults);

    std::string shown;
    for (const std::string& text : faults) shown += "  " + text + "\n";
    EXPECT_TRUE(faults.empty()) << shown << "--- faulty run:\n"
                                << Tail(faulty.err) << "--- clean run:\n"
                                << Tail(clean.err);
}

std::string CaseName(const testing::TestParamInfo<MatrixCase>& info) {
    return testsupport::CaseName(
        {std::get<0>(info.param).name, std::get<1>(info.param).name, PhaseName(std::get<2>(info.param))});
}

INSTANTIATE_TEST_SUITE_P(PartsFaultsPhases, FaultMatrix, testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace faults
