// A whole `vireon simulate` run as a user starts it: the default board (chip
// D, serial part), one full refresh pass on the virtual clock, in a fresh
// state folder each time. The figures are the wall time of the program and
// the processor time of its processes (cpu_ms, the steadier on a busy
// machine): the agent's and the simulated board's work, as the virtual clock
// costs none.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include "tests/e2e/process.h"

namespace {

// Processor time of the ended child processes so far, in milliseconds.
double ChildrenCpuMs() {
    rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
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

}  // namespace
