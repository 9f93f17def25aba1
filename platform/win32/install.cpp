#include "platform/win32/win32_parts.h"
#include "platform/win32/win32_platform.h"

namespace win32 {

void InstallWindowsPlatform(const BoardSide& board, uint32_t initialLogSwitch) {
    platform::Platform facilities;
    facilities.service = &ServiceManager();
    facilities.threads = &ThreadFacility();
    facilities.mutexes = &MutexFacility();
    facilities.registry = &RegistryFacility();
    facilities.windows = &WindowManager();
    facilities.files = &FileFacility();
    facilities.clock = &ClockFacility();
    facilities.system = &SystemFacility(initialLogSwitch);
    facilities.display = board.display;
    facilities.deviceMemory = board.deviceMemory;
    facilities.ports = board.ports;
    facilities.eventLog = &EventLogFacility();
    facilities.remote = &RemoteFacility();
    platform::InstallPlatform(facilities);
}

}  // namespace win32
