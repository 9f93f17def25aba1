// What the worker runs: start-up in two halves, the hidden window, shutdown.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "platform/types.h"

constexpr const char* AGENT_WINDOW_CLASS = "HALVA_VR_CLASS";
constexpr const char* AGENT_WINDOW_TITLE = "";
constexpr const char* INSTANCE_MUTEX_NAME = "VIREON_MUTEX_NAME";
constexpr const char* SETTINGS_KEY_CLASS = "HALVA_VR_REG_KEY_CLASS";
constexpr const char* FALLBACK_DISPLAY_NAME = "\\\\.\\Display1";

extern char primaryDisplayName[50];

// The settings key below HKEY_LOCAL_MACHINE for a system and, on NT 5, the
// located chip (deviceId null when the board lookup failed).
uint32_t FormatSettingsKeyPath(OsKind hostOsKind, uint32_t major, const uint32_t* deviceId, char* path,
                               uint32_t size);
// The key as a start chooses it: on NT 5 by the board that scratch locates
// on the display device named. 1 when the board was located (scratch then
// holds its device id); 0 when no lookup took place or it failed.
uint32_t ChooseSettingsKeyPath(OsKind hostOsKind, uint32_t major, const char* displayName, char* path, uint32_t size,
                               BoardContext* scratch);
OsKind GetOsKind(uint32_t* minor, uint32_t* major);
uint32_t GetDisplayDeviceName(char* buffer, uint32_t size);
uint32_t AgentInit();
uint32_t AgentRun();
uint32_t AgentClose();
uint32_t RegisterAgentWindowClass(platform::ModuleInstance instance);
uint32_t RunAgentWindow(platform::ModuleInstance instance);
