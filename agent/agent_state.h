// The one process-wide record of the agent. Only the worker thread touches it.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "platform/types.h"

// One of the hidden window's timers as the agent set it. The earliest times
// are milliseconds of the performance counter and of the local time: no
// tick of the timer can be due before both.
struct AgentTimer {
    uint32_t set;              // 1 while set
    uint32_t periodMs;         // as the system takes it
    uint64_t earliestCounterMs;
    uint64_t earliestClockMs;
};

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
    AgentTimer stepTimer;
    AgentTimer restartTimer;
    uint32_t closeAsked;                 // 1 once the agent has posted its own WM_CLOSE
    uint32_t forgedBurst;                // 1 once a forged message has come
    uint32_t forgedUnstored;             // forged messages not yet counted in VireonForgedMessages
    uint64_t lastForgedMs;               // when the last one came
    // The range of an interrupted write of the agent's own that this start
    // set aside (length 0: none): until the refresh has written past it, its
    // bytes are what the cut left, not lost bits.
    uint32_t interruptedOffset;
    uint32_t interruptedLength;
};

extern AgentState gAgentState;
