// The system facts the twin reports.
#include "platform/posix/system.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Builds a System with a configured platform, version and log switch, and reads the values back
// through GetVersionEx and InitialLogSwitch. The second case checks that a record with another
// size, or a null one, is answered with 0.
TEST(System, ReportsTheConfiguredVersion) {
    posix::System system(platform::VER_PLATFORM_WIN32_WINDOWS, 4, 10, false);
    platform::OsVersionInfo info = {};
    // Filling the string first proves that the call writes the terminator itself; otherwise the
    // zeroed record would pass untouched.
    std::memset(info.szCSDVersion, 'x', sizeof(info.szCSDVersion));
    info.dwOSVersionInfoSize = 148;
    ASSERT_EQ(system.GetVersionEx(&info), 1);
    EXPECT_EQ(info.dwPlatformId, platform::VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(info.dwMajorVersion, 4u);
    EXPECT_EQ(info.dwMinorVersion, 10u);
    EXPECT_EQ(info.szCSDVersion[0], '\0');
    EXPECT_EQ(system.InitialLogSwitch(), 0u);
}

TEST(System, RefusesARecordOfTheWrongSize) {
    posix::System system(platform::VER_PLATFORM_WIN32_NT, 5, 1, true);
    platform::OsVersionInfo info = {};
    info.dwOSVersionInfoSize = 156;
    EXPECT_EQ(system.GetVersionEx(&info), 0);
    // The zero from the initializer is still there, so a refused call leaves the version unfilled.
    EXPECT_EQ(info.dwMajorVersion, 0u);
    EXPECT_EQ(system.GetVersionEx(nullptr), 0);
    EXPECT_EQ(system.InitialLogSwitch(), 1u);
}

}  // namespace
