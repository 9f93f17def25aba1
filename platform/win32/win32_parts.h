// For the sources of platform/win32 only: the facilities each source file
// provides, put together by InstallWindowsPlatform.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace win32 {

platform::ServiceApi& ServiceManager();
platform::ThreadApi& ThreadFacility();
platform::MutexApi& MutexFacility();
platform::RegistryApi& RegistryFacility();
platform::FileApi& FileFacility();
platform::WindowApi& WindowManager();
platform::ClockApi& ClockFacility();
platform::EventLogApi& EventLogFacility();
platform::RemoteApi& RemoteFacility();
// Runs call(context) on a thread of its own and gives its result, or
// ERROR_TIMEOUT when it has not ended within timeoutMs: that thread then
// goes on with context, which the caller must leave in place.
long CallWithin(long (*call)(void* context), void* context, uint32_t timeoutMs);
// Reports initialLogSwitch from InitialLogSwitch.
platform::SystemApi& SystemFacility(uint32_t initialLogSwitch);

}  // namespace win32
