// One register access of the serial link on the simulated board, against a
// bare loop of the same volatile byte accesses with no board behind them,
// timed side by side in each iteration, so that the ratio holds when the
// machine's speed drifts. The board's part is read as the agent reads it
// (SpiReadData through the platform seam); the bare loop makes the accesses
// of SpiReceiveByte on one volatile byte, as the Windows build makes them on
// the mapped register. Figures: ns_per_access (the board), bare_ns_per_access,
// and times_bare, their ratio. Argument 1: a part with weak cells (decay on).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "flash/detect.h"
#include "flash/dispatch.h"
#include "flash/serial.h"
#include "tests/flash/board_harness.h"

namespace {

constexpr uint32_t READ_LENGTH = 16384;
// SpiReceiveByte: two writes and a read for each of 8 bits.
constexpr uint32_t ACCESSES_PER_BYTE = 24;

std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(MAX_FLASH_SIZE);
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return image;
}

// The link's accesses for length bytes, on plain memory.
void BareReceive(volatile uint8_t& control, uint8_t* destination, uint32_t length) {
    uint8_t shadow = control;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t value = 0;
        for (int bit = 7; bit >= 0; --bit) {
            shadow = static_cast<uint8_t>(shadow & ~SPI_CLOCK);
            control = shadow;
            shadow = static_cast<uint8_t>(shadow | SPI_CLOCK);
            control = shadow;
            uint8_t lines = control;
            if ((lines & SPI_DATA_IN) != 0) value = static_cast<uint8_t>(value | 1 << bit);
        }
        destination[i] = value;
    }
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void RegisterAccessAgainstBareLoop(benchmark::State& state) {
    testsupport::TestPlatform host;
    sim::PartFaults faults;
    if (state.range(0) != 0) {
        faults.decayBitsPerWeek = 16;
        faults.decaySeed = 3;
    }
    std::vector<uint8_t> image = Image();
    flash_test::SimulatedBoard simulated(host, {"D", sim::PartKind::SerialA, "", faults, image});
    DetectSerialFlash(&simulated.context);
    std::vector<uint8_t> destination(READ_LENGTH);
    std::vector<uint8_t> bareDestination(READ_LENGTH);
    volatile uint8_t control = SPI_CHIP_SELECT;
    double boardSeconds = 0;
    double bareSeconds = 0;
    simulated.board().ResetCounters();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ReadFlash(&simulated.context, destination.data(), 0, READ_LENGTH);
        auto boardEnd = std::chrono::steady_clock::now();
        BareReceive(control, bareDestination.data(), READ_LENGTH);
        auto bareEnd = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(destination.data());
        benchmark::DoNotOptimize(bareDestination.data());
        boardSeconds += Seconds(boardEnd - start);
        bareSeconds += Seconds(bareEnd - boardEnd);
        state.SetIterationTime(Seconds(boardEnd - start));
    }
    if (!std::equal(destination.begin(), destination.end(), image.begin()))
        state.SkipWithError("the board's part read back other bytes");
    const sim::BoardCounters& counters = simulated.board().Counters();
    double accesses = static_cast<double>(counters.registerReads) + counters.registerWrites;
    double bareAccesses = static_cast<double>(state.iterations()) * READ_LENGTH * ACCESSES_PER_BYTE;
    double boardNs = boardSeconds * 1e9 / accesses;
    double bareNs = bareSeconds * 1e9 / bareAccesses;
    state.counters["ns_per_access"] = boardNs;
    state.counters["bare_ns_per_access"] = bareNs;
    state.counters["times_bare"] = boardNs / bareNs;
}
BENCHMARK(RegisterAccessAgainstBareLoop)
    ->ArgName("decay")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
