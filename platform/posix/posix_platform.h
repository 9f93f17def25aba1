// The Linux twin's platform: every facility of the seam on its Linux
// equivalent, set up from one record of options. The board side (display,
// device memory, ports) comes from elsewhere, the simulator as a rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/clock.h"
#include "platform/posix/files.h"
#include "platform/posix/mutexes.h"
#include "platform/posix/registry.h"
#include "platform/posix/system.h"
#include "platform/posix/threads.h"
#include "platform/posix/windows.h"

namespace posix {

struct PosixOptions {
    std::string stateDir = "/var/lib/vireon";  // the system directory: value store, backup, copy, log
    std::string runtimeDir;                    // lock files and window sockets; empty: stateDir
    std::optional<platform::SystemTime> virtualStart;  // a virtual clock from this local time
    std::optional<platform::SystemTime> until;         // virtual clock: the stop control at this time
    uint32_t platformId = 2, osMajor = 5, osMinor = 1;  // what GetVersionEx reports
    bool logToStderr = false;                           // the log switched on, on standard error
};

class PosixPlatform {
public:
    // Null with a one-line reason when the folders cannot be used or the
    // options do not fit together.
    static std::unique_ptr<PosixPlatform> Create(const PosixOptions& options, std::string* error);
    ~PosixPlatform();
    PosixPlatform(const PosixPlatform&) = delete;
    PosixPlatform& operator=(const PosixPlatform&) = delete;

    // Completes the record with the board side and puts it in force.
    void Install(platform::DisplayApi* display, platform::DeviceMemoryApi* deviceMemory, platform::PortApi* ports);
    // The record Install puts in force; a test may replace any member.
    platform::Platform& facilities() { return facilities_; }

    Clock& clock() { return *clock_; }
    Files& files() { return *files_; }
    Registry& registry() { return *registry_; }
    Threads& threads() { return *threads_; }
    Mutexes& mutexes() { return *mutexes_; }
    System& system() { return *system_; }
    Windows& windows() { return *windows_; }
    const std::string& stateDir() const { return stateDir_; }
    const std::string& runtimeDir() const { return runtimeDir_; }

private:
    PosixPlatform() = default;

    std::string stateDir_;
    std::string runtimeDir_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Files> files_;
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<Threads> threads_;
    std::unique_ptr<Mutexes> mutexes_;
    std::unique_ptr<System> system_;
    std::unique_ptr<Windows> windows_;
    platform::Platform facilities_;
};

}  // namespace posix
