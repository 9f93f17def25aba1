// The hidden window's procedure and the refresh engine its timers drive.
#pragma once

#include <cstdint>

#include "platform/types.h"

constexpr uintptr_t STEP_TIMER_ID = 0x20202020;
constexpr uintptr_t RESTART_TIMER_ID = 0x10101010;
constexpr uint32_t AGENT_NOTIFY_MESSAGE = 0x1634;
constexpr intptr_t NOTIFY_VIREON_START = 1;
constexpr intptr_t NOTIFY_VIREON_STOP = 2;
// Parts of exactly 0x20000 (131072) bytes are stepped by sector, parts of other sizes by page.
constexpr uint32_t SECTOR_MODE_SIZE = 0x20000;

intptr_t AgentWndProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Returns 0 when the step timer could not be set; OnCreate then refuses the window.
uint32_t StartRefreshTimer(platform::WindowHandle window);
uint32_t OnTimer(platform::WindowHandle window, uintptr_t timerId);
// A stored index at or past count writes nothing: it ends the pass and arms the restart timer.
uint32_t RefreshNextPage(platform::WindowHandle window, uint32_t count);
uint32_t RefreshNextSector(platform::WindowHandle window, uint32_t count);
uint32_t RestartRefresh(platform::WindowHandle window);
uint32_t OnNotify(platform::WindowHandle window, intptr_t code);
uint32_t OnClose(platform::WindowHandle window);
