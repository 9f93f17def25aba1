// Facts about the running system as the twin reports them: the Windows
// version it stands for, and whether the log starts switched on.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace posix {

class System : public platform::SystemApi {
public:
    System(uint32_t platformId, uint32_t majorVersion, uint32_t minorVersion, bool logToStderr);

    // Refuses a record whose size field is not that of OSVERSIONINFOA.
    int GetVersionEx(platform::OsVersionInfo* info) override;
    uint32_t InitialLogSwitch() override { return logToStderr_ ? 1 : 0; }

private:
    const uint32_t platformId_;
    const uint32_t majorVersion_;
    const uint32_t minorVersion_;
    const bool logToStderr_;
};

}  // namespace posix
