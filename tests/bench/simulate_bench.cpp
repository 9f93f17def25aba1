// A whole `vireon simulate` run as a user starts it: the default board (chip
// D, serial part), one full refresh pass on the virtual clock, in a fresh
// state folder each time. The figure is the wall time of the program, which
// is the agent's and the simulated board's work (the clock costs none).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "tests/e2e/process.h"

namespace {

void SimulateOnePass(benchmark::State& state) {
    setenv("VIREON_BINARY", VIREON_BINARY_PATH, 0);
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
}
BENCHMARK(SimulateOnePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
