/*
 * Answers version queries with the numbers given at construction instead of asking the real
 * system.
 */
#include "platform/posix/system.h"

#include <cstring>

namespace posix {

namespace {
// The ANSI record is five 32-bit fields and a 128-byte text: 5 * 4 + 128 = 148. Callers must put
// this size in the record beforehand.
constexpr uint32_t OSVERSIONINFOA_SIZE = 148;
static_assert(sizeof(platform::OsVersionInfo) == OSVERSIONINFOA_SIZE);
}  // namespace

System::System(uint32_t platformId, uint32_t majorVersion, uint32_t minorVersion, bool logToStderr)
    : platformId_(platformId), majorVersion_(majorVersion), minorVersion_(minorVersion), logToStderr_(logToStderr) {}

int System::GetVersionEx(platform::OsVersionInfo* info) {
    if (info == nullptr || info->dwOSVersionInfoSize != OSVERSIONINFOA_SIZE) return 0;
    info->dwMajorVersion = majorVersion_;
    info->dwMinorVersion = minorVersion_;
    info->dwBuildNumber = 0;
    info->dwPlatformId = platformId_;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return 1;
}

}  // namespace posix
