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
#include "platform/posix/event_log.h"
#include "platform/posix/files.h"
#include "platform/posix/folder.h"
#include "platform/posix/mutexes.h"
#include "platform/posix/registry.h"
#include "platform/posix/service.h"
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
    // Only reads, as a status program does: no folder is made, checked for
    // ownership or cleaned, and the value store is never written; the way to
    // the folders is checked as for the service.
    bool readOnly = false;
};

class PosixPlatform {
public:
    // Null with a one-line reason when the folders cannot be held (see
    // Folder::Hold; a read-only platform makes and checks only the way to
    // them) or the options do not fit together. Blocks SIGTERM and SIGINT in the calling
    // thread first, so that every thread started later has them blocked; one
    // that comes while the value store loads abandons the load: null with
    // *stopped set.
    static std::unique_ptr<PosixPlatform> Create(const PosixOptions& options, std::string* error,
                                                 bool* stopped = nullptr);
    // While a thread of the agent still runs (a stop came before its window
    // existed), the facilities stay in force for it until the process ends,
    // as the end of the process takes such a worker down on Windows.
    ~PosixPlatform();
    PosixPlatform(const PosixPlatform&) = delete;
    PosixPlatform& operator=(const PosixPlatform&) = delete;

    // Completes the record with the board side and puts it in force.
    void Install(platform::DisplayApi* display, platform::DeviceMemoryApi* deviceMemory, platform::PortApi* ports);
    // The record Install puts in force; a test may replace any member.
    platform::Platform& facilities();

    Clock& clock();
    Files& files();
    Registry& registry();
    Threads& threads();
    Mutexes& mutexes();
    System& system();
    Windows& windows();
    Service& service();
    EventLog& eventLog();
    const std::string& stateDir() const;
    const std::string& runtimeDir() const;
    // The folders as held at start: their files are reached through them.
    const std::shared_ptr<const Folder>& stateFolder() const;
    const std::shared_ptr<const Folder>& runtimeFolder() const;

    struct Parts;

private:
    explicit PosixPlatform(std::unique_ptr<Parts> parts);

    std::unique_ptr<Parts> parts_;
};

}  // namespace posix
