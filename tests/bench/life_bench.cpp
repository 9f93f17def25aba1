// Simulated machine-years per CPU-second of the life runner: whole lives of
// one part kind, a fresh seed each, on the service as a process. The CPU is
// the runner's own and that of every process it started (the service, its
// status and enable commands); the virtual clock costs none.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include "tests/life/life.h"

namespace {

double CpuSeconds(int who) {
    rusage usage = {};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LifeYears(benchmark::State& state) {
    setenv("VIREON_BINARY", VIREON_BINARY_PATH, 0);
    const life::Machine& machine = life::Machines()[static_cast<size_t>(state.range(0))];
    const double years = 1;
    double cpuBefore = CpuSeconds(RUSAGE_CHILDREN) + CpuSeconds(RUSAGE_SELF);
    uint64_t seed = 1000;
    double lived = 0;
    uint64_t runs = 0;
    uint64_t failed = 0;
    for (auto _ : state) {
        life::Result result = life::Live(life::Generate(seed++, years, machine.part), {});
        // A life that fails ends early: only whole lives count.
        if (result.failed) ++failed;
        else lived += years;
        runs += result.serviceRuns;
    }
    double cpu = CpuSeconds(RUSAGE_CHILDREN) + CpuSeconds(RUSAGE_SELF) - cpuBefore;
    state.counters["years_per_cpu_s"] = lived / cpu;
    state.counters["service_runs_per_year"] = runs / (lived + failed * years);
    state.counters["failed_lives"] = static_cast<double>(failed);
    state.SetLabel(machine.part);
}

BENCHMARK(LifeYears)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
