// Loading a value store whose one large binary value runs over continued hex
// lines, the form the twin writes (78 columns, then a backslash): the load
// must grow with the file's bytes, not with their square.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/registry.h"
#include "tests/support/test_files.h"

namespace {

constexpr const char* KEY_PATH = "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0";

std::string StoreWithBinaryValue(int64_t bytes) {
    std::vector<posix::Registry::Key> keys(1);
    keys[0].path = std::string("HKEY_LOCAL_MACHINE\\") + KEY_PATH;
    std::vector<uint8_t> data(static_cast<size_t>(bytes));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    keys[0].values.push_back({"Large", platform::REG_BINARY, std::move(data)});
    keys[0].values.push_back({"HVEnable", platform::REG_DWORD, {1, 0, 0, 0}});
    return posix::FormatStore(keys, posix::StoreForm::Unicode);
}

void BM_LoadContinuedBinaryValue(benchmark::State& state) {
    testsupport::TempFolder folder;
    std::string store = StoreWithBinaryValue(state.range(0));
    testsupport::WriteFileText(folder / "registry.reg", store);
    for (auto _ : state) {
        posix::Registry registry(folder / "registry.reg");
        platform::RegKey key = nullptr;
        if (registry.OpenKey(platform::HkeyLocalMachine(), KEY_PATH, &key) != platform::ERROR_SUCCESS) {
            state.SkipWithError("the key is not in the store");
            return;
        }
        registry.CloseKey(key);
    }
    state.counters["file_bytes"] = static_cast<double>(store.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(store.size()));
}

// 2.6 MB is the value that took 74 s; the smaller ones show how the time grows.
BENCHMARK(BM_LoadContinuedBinaryValue)
    ->Arg(650000)
    ->Arg(1300000)
    ->Arg(2600000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
