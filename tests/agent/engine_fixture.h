// The agent after start-up on a simulated board, with a window manager that
// records the timers and messages the engine asks for instead of running them.
#pragma once

#include <map>

#include "agent/refresh_engine.h"
#include "device/discovery.h"
#include "flash/dispatch.h"
#include "log/log.h"
#include "settings/settings.h"
#include "tests/agent/agent_fixture.h"

namespace agent_test {

class RecordingWindows : public platform::WindowApi {
public:
    bool failSetTimer = false;
    std::map<uintptr_t, uint32_t> timers;  // id -> period, while set
    std::vector<uint32_t> posted;
    bool quitPosted = false;

    uint16_t RegisterClass(const char*, platform::WindowProc, platform::ModuleInstance) override { return 1; }
    platform::WindowHandle CreateWindow(const char*, const char*, platform::ModuleInstance) override { return nullptr; }
    int GetMessage(platform::Message*) override { return 0; }
    int TranslateMessage(const platform::Message*) override { return 0; }
    intptr_t DispatchMessage(const platform::Message*) override { return 0; }
    intptr_t DefWindowProc(platform::WindowHandle, uint32_t, uintptr_t, intptr_t) override { return 0x0DEF; }
    uintptr_t SetTimer(platform::WindowHandle, uintptr_t id, uint32_t period) override {
        if (failSetTimer) return 0;
        timers[id] = period;
        return id;
    }
    int KillTimer(platform::WindowHandle, uintptr_t id) override { return timers.erase(id) == 1 ? 1 : 0; }
    int PostMessage(platform::WindowHandle, uint32_t message, uintptr_t, intptr_t) override {
        posted.push_back(message);
        return 1;
    }
    intptr_t SendMessage(platform::WindowHandle, uint32_t, uintptr_t, intptr_t) override { return 0; }
    void PostQuitMessage(int) override { quitPosted = true; }
    platform::WindowHandle FindWindow(const char*, const char*) override { return nullptr; }

    bool Stepping() const { return timers.count(STEP_TIMER_ID) == 1; }
    bool Waiting() const { return timers.count(RESTART_TIMER_ID) == 1; }
};

// A parallel 32 KiB part with 64-byte pages: 512 pages, refreshed by pages.
inline void UsePagedGeometry(FlashGeometry* geometry) {
    *geometry = FlashGeometry{64, 32768, FLASH_KIND_PAGED, 10000, 512, 0, 0, 0};
}

// A serial type A part: four 32 KiB sectors, refreshed by sectors.
inline void UseSectorGeometry(FlashGeometry* geometry) {
    *geometry = FlashGeometry{256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
}

class EngineFixture : public AgentFixture {
protected:
    static constexpr const char* KEY_PATH = "SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0";
    platform::WindowHandle const window = reinterpret_cast<platform::WindowHandle>(0x7E57);

    EngineFixture() {
        host.facilities().windows = &windows;
        system.major = 6;
        host.Install();
    }

    // A board with the synthetic BIOS, the agent's state loaded from values
    // and the board located, as the start-up leaves them before the window.
    void Locate(uint32_t deviceId, uint8_t revision, sim::PartKind part, const std::vector<std::string>& values,
                const std::function<void(sim::BoardDescription&)>& adjust = {}) {
        board = MakeBoard(host, time, deviceId, revision, part, adjust);
        ASSERT_TRUE(board);
        PlugBoard(*board);
        host.WriteStore(StoreFor(KEY_PATH, values));
        // A start of its own: the log of an earlier start in the test is closed first,
        // as its shutdown would have done.
        CloseLog(gAgentState.logEnabled);
        AgentInit();
        LoadSettings();
        ASSERT_EQ(GetBoardHandle(&gAgentState.board, OS_NT, primaryDisplayName), 1u);
        board->ResetCounters();
    }

    // The same, with the flash read into the image buffer.
    void StartOn(uint32_t deviceId, uint8_t revision, sim::PartKind part, const std::vector<std::string>& values,
                 const std::function<void(sim::BoardDescription&)>& adjust = {}) {
        Locate(deviceId, revision, part, values, adjust);
        ReadFlash(&gAgentState.board, gAgentState.ImageBuffer, 0, gAgentState.board.romSize);
        board->ResetCounters();
    }

    std::vector<uint8_t> Flash() const {
        return std::vector<uint8_t>(board->Part()->Contents(), board->Part()->Contents() + board->Part()->Size());
    }

    RecordingWindows windows;
    std::unique_ptr<sim::Board> board;
};

}  // namespace agent_test
