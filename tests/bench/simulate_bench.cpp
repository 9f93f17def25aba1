// Whole `vireon simulate` runs as a user starts them, in a fresh state folder
// each time. The figures are the wall time of the program and the processor
// time of its processes (cpu_ms, the steadier on a busy machine): the agent's
// and the simulated board's work, as the virtual clock costs none.
//   SimulateOnePass: the default board (chip D, serial part), one pass.
//   SimulateRun/...: the runs that scripts/bench.sh also compares with an
//     older build: the default board's two passes, and chip A0, whose
//     parallel part is refreshed in 1,024 page units.
//   DecayAgainstNoDecay: ten passes on a board whose flash loses 16 bits a
//     week, and the same ten passes without decay, in turn in each
//     iteration; times_no_decay is the ratio of their processor times.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace {

// Processor time of the ended child processes so far, in milliseconds.
double ChildrenCpuMs() {
    rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// One simulate run with arguments after "simulate --state-dir DIR", in a new
// folder; the processor milliseconds it took, or a negative number when it
// did not leave the flash equal to the image.
double SimulateCpuMs(const std::vector<std::string>& arguments) {
    setenv("VIREON_BINARY", VIREON_BINARY_PATH, 0);
    e2e::TempFolder folder;
    std::vector<std::string> command = {"simulate", "--state-dir", folder / "state"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    double before = ChildrenCpuMs();
    e2e::Outcome outcome = e2e::RunVireon(command, std::chrono::minutes(5));
    double spent = ChildrenCpuMs() - before;
    bool refreshed = outcome.exitCode == 0 && outcome.out.find("flash equals the image: yes") != std::string::npos;
    return refreshed ? spent : -1;
}

void SimulateOnePass(benchmark::State& state) {
    setenv("VIREON_BINARY", VIREON_BINARY_PATH, 0);
    double cpuBefore = ChildrenCpuMs();
    for (auto _ : state) {
        state.PauseTiming();
        {
            e2e::TempFolder folder;
            state.ResumeTiming();
            e2e::Outcome outcome = e2e::RunVireon({"simulate", "--state-dir", folder / "state", "--passes", "1"});
            state.PauseTiming();
            if (outcome.exitCode != 0 || outcome.out.find("flash equals the image: yes") == std::string::npos) {
                state.SkipWithError("vireon simulate did not refresh the board");
            }
        }
        state.ResumeTiming();
    }
    state.counters["cpu_ms"] = benchmark::Counter(ChildrenCpuMs() - cpuBefore, benchmark::Counter::kAvgIterations);
}
BENCHMARK(SimulateOnePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void SimulateRun(benchmark::State& state, std::vector<std::string> arguments) {
    double cpuMs = 0;
    for (auto _ : state) {
        double spent = SimulateCpuMs(arguments);
        if (spent < 0) {
            state.SkipWithError("vireon simulate did not refresh the board");
            return;
        }
        cpuMs += spent;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(SimulateRun, default_board, std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(SimulateRun, chip_A0, std::vector<std::string>{"--chip", "A0"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void DecayAgainstNoDecay(benchmark::State& state) {
    double decayMs = 0;
    double plainMs = 0;
    for (auto _ : state) {
        double decay = SimulateCpuMs({"--quiet", "--decay", "16", "--passes", "10"});
        double plain = SimulateCpuMs({"--quiet", "--passes", "10"});
        if (decay < 0 || plain < 0) {
            state.SkipWithError("vireon simulate did not refresh the board");
            return;
        }
        decayMs += decay;
        plainMs += plain;
    }
    state.counters["decay_cpu_ms"] = benchmark::Counter(decayMs, benchmark::Counter::kAvgIterations);
    state.counters["no_decay_cpu_ms"] = benchmark::Counter(plainMs, benchmark::Counter::kAvgIterations);
    state.counters["times_no_decay"] = decayMs / plainMs;
}
BENCHMARK(DecayAgainstNoDecay)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
