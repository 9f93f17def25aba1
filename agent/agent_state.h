// The one process-wide record of the agent. Only the worker thread touches it.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "platform/types.h"

struct AgentState {
    BoardContext board;
    uint32_t logEnabled;                 // 1 while the log file is open
    uint64_t nextRefresh;                // FILETIME of local time: the next full pass
    platform::Handle logFile;            // 0 when none
    platform::Handle instanceMutex;      // single-instance marker, null when not created
    platform::ModuleInstance windowInstance;
    platform::RegKey settingsKey;        // null when opening failed
    platform::RegKey policyKey;          // HKLM\Software\Policies\Vireon, null when there is none
    char startTime[10];                  // "hh:mm:ss" or "None", terminated when shorter than 10
    uint8_t ImageBuffer[MAX_FLASH_SIZE]; // the whole flash image read at start-up
    uint32_t refreshInterval;            // ms between full passes
    OsKind hostOsKind;
    uint32_t refreshIndex;               // next page or sector to refresh
    uint32_t pageTimer;                  // page-step period, ms
    uint32_t sectorTimer;                // sector-step period, ms
    uint32_t waitOnFirstRun;             // 0 or 1
};

extern AgentState gAgentState;
