// Cost of one durable progress write: SetRefreshIndex on the twin's value
// store, which replaces registry.reg (temporary file, fsync, rename, fsync of
// the folder) before it returns. Run with repetitions; the median is the
// figure to quote.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/agent_state.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "tests/support/test_platform.h"

namespace {

constexpr const char* SETTINGS_KEY_PATH = "SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0";

void BM_SetRefreshIndexDurableWrite(benchmark::State& state) {
    testsupport::TestPlatform host;
    host.WriteStore(std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\") +
                    SETTINGS_KEY_PATH +
                    "]\r\n\"HVEnable\"=dword:00000001\r\n\"VireonStartTime\"=\"03:00:00\"\r\n"
                    "\"HVNextRefresh\"=hex:00,b8,73,4c,31,ec,c2,01\r\n");
    std::memset(&gAgentState, 0, sizeof(gAgentState));
    if (platform::Registry().CreateKey(platform::HkeyLocalMachine(), SETTINGS_KEY_PATH, "HALVA_VR_REG_KEY_CLASS",
                                       platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS,
                                       &gAgentState.settingsKey) != platform::ERROR_SUCCESS) {
        state.SkipWithError("the settings key cannot be opened");
        return;
    }
    LoadSettings();

    uint32_t index = 0;
    for (auto _ : state) SetRefreshIndex(++index);

    char line[64];
    std::snprintf(line, sizeof(line), "\"HVIndex\"=dword:%08x", index);
    if (host.ReadStore().find(line) == std::string::npos) state.SkipWithError("the last index is not on the disk");
    platform::Registry().CloseKey(gAgentState.settingsKey);
    std::memset(&gAgentState, 0, sizeof(gAgentState));
}

BENCHMARK(BM_SetRefreshIndexDurableWrite)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
