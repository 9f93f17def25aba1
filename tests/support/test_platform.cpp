/*
 * Builds a platform in a temporary folder of its own and installs it as the record in force until
 * the destructor puts an empty record in its place. Tests change that record through facilities()
 * and install it again, and WriteStore does the same for the registry. As the record is shared,
 * two of these objects should not live at once.
 */
#include "tests/support/test_platform.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace testsupport {

platform::SystemTime LocalTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                               uint16_t second, uint16_t milliseconds, uint16_t dayOfWeek) {
    platform::SystemTime time = {};
    time.wYear = year;
    time.wMonth = month;
    // Stored as given, not worked out from the date: a caller who leaves it out gets 0, which is
    // Sunday.
    time.wDayOfWeek = dayOfWeek;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = milliseconds;
    return time;
}

platform::SystemTime TestPlatform::DefaultStart() { return LocalTime(2003, 3, 10, 14, 22, 5, 300, 1); }

// Wraps the start time in options and delegates, so that folder and host are set up in one place.
TestPlatform::TestPlatform(const platform::SystemTime& start) : TestPlatform([&] {
    posix::PosixOptions options;
    options.virtualStart = start;
    return options;
}()) {}

TestPlatform::TestPlatform(posix::PosixOptions options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vireon-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) {
        ADD_FAILURE() << "cannot make a temporary state folder";
        std::abort();
    }
    folder_ = made;
    options.stateDir = folder_ + "/state";
    // A runtime folder is optional: an empty one stays empty, and one that was given is moved into
    // the temporary folder.
    if (!options.runtimeDir.empty()) options.runtimeDir = folder_ + "/run";
    if (!options.virtualStart) options.virtualStart = DefaultStart();
    std::string error;
    host_ = posix::PosixPlatform::Create(options, &error);
    if (!host_) {
        ADD_FAILURE() << "cannot set up the test platform: " << error;
        std::abort();
    }
    Install();
}

TestPlatform::~TestPlatform() {
    host_.reset();
    platform::InstallPlatform(platform::Platform{});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string TestPlatform::StatePath(const std::string& name) const { return stateDir() + "/" + name; }

void TestPlatform::Install() { platform::InstallPlatform(facilities()); }

void TestPlatform::PlugBoard(platform::DisplayApi* display, platform::DeviceMemoryApi* deviceMemory,
                             platform::PortApi* ports) {
    host_->Install(display, deviceMemory, ports);
}

void TestPlatform::WriteStore(const std::string& text) {
    WriteFileText(StatePath("registry.reg"), text);
    // The record holds a bare pointer, so the member keeps the new registry alive. A second call
    // destroys the registry made by the first.
    reloadedRegistry_ = std::make_unique<posix::Registry>(StatePath("registry.reg"));
    facilities().registry = reloadedRegistry_.get();
    Install();
}

std::string TestPlatform::ReadStore() const { return ReadStoreText(StatePath("registry.reg")); }

}  // namespace testsupport
