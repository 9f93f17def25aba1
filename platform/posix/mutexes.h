// Named mutexes as lock files "<runtime folder>/<NAME>.lock" held with
// flock. The lock, not the file, marks the holder: a file left by a process
// that ended or crashed does not count as held. Within one process a second
// creation of a held name sees it held too, as on Windows. The agent uses the
// mutexes only as markers, so a handle that found the name taken holds
// nothing itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform.h"

namespace posix {

class Mutexes : public platform::MutexApi {
public:
    explicit Mutexes(const std::string& runtimeDir);
    ~Mutexes() override;

    platform::Handle CreateMutex(const char* name, uint32_t* lastError) override;
    platform::Handle OpenMutex(uint32_t desiredAccess, const char* name) override;
    int CloseHandle(platform::Handle mutex) override;

private:
    struct Marker {
        int lockFd;  // -1 when this handle holds nothing
    };

    // The lock file of a name; empty when the name cannot be one.
    std::string LockPath(const char* name) const;
    platform::Handle Keep(int lockFd);

    const std::string runtimeDir_;
    std::mutex mutex_;
    std::unordered_map<platform::Handle, std::unique_ptr<Marker>> handles_;
};

}  // namespace posix
