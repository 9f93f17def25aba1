// The agent's WinMain shares its name with the Windows entry point, and this
// compiler gives both C linkage, so the two may not meet in one source file:
// the agent is entered from here, where windows.h is not included.
#include "agent/service.h"
#include "platform/win32/win32_platform.h"

namespace win32 {

int EnterAgent(platform::ModuleInstance instance, platform::ModuleInstance previous, char* commandLine,
               int showFlag) {
    return WinMain(instance, previous, commandLine, showFlag);
}

}  // namespace win32
