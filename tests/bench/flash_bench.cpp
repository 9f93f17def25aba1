// Whole-part transfers on the serial type A part of the simulated board, on
// the virtual clock: the part's busy times and the link's pauses cost no wall
// time, so the figure is the cost of the register accesses themselves.
#include <benchmark/benchmark.h>

#include <vector>

#include "flash/detect.h"
#include "flash/dispatch.h"
#include "tests/flash/board_harness.h"

namespace {

std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(MAX_FLASH_SIZE);
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return image;
}

// Register accesses of the last run, per second of wall time.
void CountAccesses(benchmark::State& state, const sim::BoardCounters& counters) {
    state.counters["register_accesses"] =
        benchmark::Counter(static_cast<double>(counters.registerReads + counters.registerWrites),
                           benchmark::Counter::kIsRate);
}

void WholePartRead(benchmark::State& state) {
    testsupport::TestPlatform host;
    flash_test::SimulatedBoard simulated(host, {"D", sim::PartKind::SerialA, "", {}, Image()});
    DetectSerialFlash(&simulated.context);
    std::vector<uint8_t> destination(MAX_FLASH_SIZE);
    simulated.board().ResetCounters();
    for (auto _ : state) {
        ReadFlash(&simulated.context, destination.data(), 0, MAX_FLASH_SIZE);
        benchmark::DoNotOptimize(destination.data());
    }
    CountAccesses(state, simulated.board().Counters());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * MAX_FLASH_SIZE);
}
BENCHMARK(WholePartRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Chip erase, 512 page programs and the verifying read.
void WholeImageWrite(benchmark::State& state) {
    testsupport::TestPlatform host;
    flash_test::SimulatedBoard simulated(host, {"D", sim::PartKind::SerialA, "", {}, {}});
    DetectSerialFlash(&simulated.context);
    std::vector<uint8_t> image = Image();
    simulated.board().ResetCounters();
    for (auto _ : state) {
        if (WriteFlashImage(&simulated.context, image.data()) != 1) state.SkipWithError("the write failed");
    }
    CountAccesses(state, simulated.board().Counters());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * MAX_FLASH_SIZE);
}
BENCHMARK(WholeImageWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
