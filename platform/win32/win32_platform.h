// The seam on the real Windows API. Both Windows executables take every
// facility from here except the board side, which vireon.exe takes from the
// board maker's display driver and the processor, and vireon-sim.exe from the
// simulated board.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace win32 {

struct BoardSide {
    platform::DisplayApi* display;
    platform::DeviceMemoryApi* deviceMemory;
    platform::PortApi* ports;
};

// The display driver through GDI, the windows it maps as plain memory, and
// the processor's port instructions.
BoardSide DisplayDriverBoard();

// Puts the Windows facilities in force, with the given board side.
// initialLogSwitch is what SystemApi::InitialLogSwitch reports.
void InstallWindowsPlatform(const BoardSide& board, uint32_t initialLogSwitch);

// Runs the agent's WinMain (agent/service.h) and gives its result.
int EnterAgent(platform::ModuleInstance instance, platform::ModuleInstance previous, char* commandLine,
               int showFlag);

// Microseconds since an arbitrary origin, from the performance counter.
uint64_t PerformanceCounterMicroseconds();

}  // namespace win32
