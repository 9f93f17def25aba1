// The twin's platform for a test: a fresh state folder (removed afterwards),
// the Linux facilities on a virtual clock, and the board side plugged in by
// the test. Any facility can be replaced by the test's own wrapper (to make a
// key that cannot be created, a write that fails, a class that cannot be
// registered ...) and the record installed again.
//
//   testsupport::TestPlatform host;
//   host.PlugBoard(&board->Display(), &board->Memory(), &board->Ports());
//   FailingFiles files(host.facilities().files);
//   host.facilities().files = &files;
//   host.Install();
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "sim/flash_part.h"
#include "tests/support/test_files.h"

namespace testsupport {

// A local date and time, for tests to write as they read.
platform::SystemTime LocalTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
                               uint16_t second = 0, uint16_t milliseconds = 0, uint16_t dayOfWeek = 0);

class TestPlatform {
public:
    // 2003-03-10 14:22:05.300, a Monday.
    static platform::SystemTime DefaultStart();

    explicit TestPlatform(const platform::SystemTime& start = DefaultStart());
    // Options as the service takes them; the state folder is replaced by a
    // fresh one, and a virtual clock from DefaultStart() is used unless given.
    explicit TestPlatform(posix::PosixOptions options);
    ~TestPlatform();
    TestPlatform(const TestPlatform&) = delete;
    TestPlatform& operator=(const TestPlatform&) = delete;

    posix::PosixPlatform& host() { return *host_; }
    posix::Clock& clock() { return host_->clock(); }
    const std::string& stateDir() const { return host_->stateDir(); }
    // "<stateDir>/<name>".
    std::string StatePath(const std::string& name) const;

    // The record in force; change a member, then Install().
    platform::Platform& facilities() { return host_->facilities(); }
    void Install();
    void PlugBoard(platform::DisplayApi* display, platform::DeviceMemoryApi* deviceMemory, platform::PortApi* ports);

    // Replaces registry.reg with text and loads the value store afresh, as a
    // new start of the agent would. Keys opened before are no longer valid.
    void WriteStore(const std::string& text);
    // registry.reg as it stands on the disk, as UTF-8 text ("" when there is none).
    std::string ReadStore() const;

private:
    std::string folder_;
    std::unique_ptr<posix::PosixPlatform> host_;
    std::unique_ptr<posix::Registry> reloadedRegistry_;
};

// The platform clock as a simulated board's time source: read without
// moving it, so the parts' busy times cost no virtual time of their own.
class ClockTime : public sim::TimeSource {
public:
    explicit ClockTime(posix::Clock& clock) : clock_(clock) {}
    uint64_t NowMicroseconds() override { return clock_.NowMicroseconds(); }

private:
    posix::Clock& clock_;
};

}  // namespace testsupport
