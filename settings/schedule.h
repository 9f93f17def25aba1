// Planning of the next full pass and the first-run wait.
#pragma once

#include <cstdint>

struct AgentState;

constexpr uint32_t FIRST_RUN_SENTINEL = 0x12345678;

uint32_t GetNextRefreshDelay(uint32_t* delayMs);
// 1 when the planned pass is due: GetNextRefreshDelay would give 0.
uint32_t NextRefreshIsDue();
uint32_t UpdateNextRefreshDate();
uint32_t IsFirstRun(AgentState* state);
uint32_t WaitForFirstRefresh(AgentState* state);
