// Cost of the twin's value store as it grows: loading registry.reg with N
// values under the settings key (read, decode, parse, index), and the
// agent's LoadSettings on such a store, whose readers enumerate the key's
// values from the first. The store is regedit's UTF-16 form, as the twin
// writes it; the agent's values come last, where a search finds them last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/agent_state.h"
#include "platform/platform.h"
#include "platform/posix/registry.h"
#include "settings/settings.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

constexpr const char* SETTINGS_KEY_PATH = "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0";

std::string StoreWithValues(int64_t count) {
    std::vector<posix::Registry::Key> keys(1);
    keys[0].path = std::string("HKEY_LOCAL_MACHINE\\") + SETTINGS_KEY_PATH;
    for (int64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "Extra%06lld", static_cast<long long>(i));
        keys[0].values.push_back({name, platform::REG_DWORD, {1, 0, 0, 0}});
    }
    keys[0].values.push_back({"HVEnable", platform::REG_DWORD, {1, 0, 0, 0}});
    keys[0].values.push_back({"HVIndex", platform::REG_DWORD, {7, 0, 0, 0}});
    return posix::FormatStore(keys, posix::StoreForm::Unicode);
}

void BM_LoadValueStore(benchmark::State& state) {
    testsupport::TempFolder folder;
    std::string store = StoreWithValues(state.range(0));
    testsupport::WriteFileText(folder / "registry.reg", store);
    for (auto _ : state) {
        posix::Registry registry(folder / "registry.reg");
        platform::RegKey key = nullptr;
        if (registry.OpenKey(platform::HkeyLocalMachine(), SETTINGS_KEY_PATH, &key) != platform::ERROR_SUCCESS) {
            state.SkipWithError("the settings key is not in the store");
            return;
        }
        registry.CloseKey(key);
    }
    state.counters["file_bytes"] = static_cast<double>(store.size());
}

void BM_LoadSettingsAmongValues(benchmark::State& state) {
    testsupport::TestPlatform host;
    host.WriteStore(StoreWithValues(state.range(0)));
    std::memset(&gAgentState, 0, sizeof(gAgentState));
    if (platform::Registry().OpenKey(platform::HkeyLocalMachine(), SETTINGS_KEY_PATH, &gAgentState.settingsKey) !=
        platform::ERROR_SUCCESS) {
        state.SkipWithError("the settings key cannot be opened");
        return;
    }
    for (auto _ : state) LoadSettings();
    if (GetRefreshIndex() != 7) state.SkipWithError("HVIndex was not found");
    platform::Registry().CloseKey(gAgentState.settingsKey);
    std::memset(&gAgentState, 0, sizeof(gAgentState));
}

BENCHMARK(BM_LoadValueStore)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSettingsAmongValues)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace
