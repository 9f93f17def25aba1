// Named mutexes as lock files "<runtime folder>/<NAME>.lock" held with
// flock. The lock, not the file, marks the holder: a file left by a process
// that ended or crashed does not count as held. Within one process a second
// creation of a held name sees it held too, as on Windows. The agent uses the
// mutexes only as markers, so a handle that found the name taken holds
// nothing itself.
//
// A lock file is a regular file with one link of the agent's user, reached
// through the held runtime folder and opened without following a link. A
// link in its place is replaced by a fresh lock file; another user's file, or
// anything else in its place (a FIFO, a folder, a file that shares its inode
// with another name), is left alone, and the mutex then cannot be created
// (ERROR_ACCESS_DENIED) nor counts as held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/folder.h"

namespace posix {

class Mutexes : public platform::MutexApi {
public:
    explicit Mutexes(std::shared_ptr<const Folder> runtime);
    ~Mutexes() override;

    platform::Handle CreateMutex(const char* name, uint32_t* lastError) override;
    platform::Handle OpenMutex(uint32_t desiredAccess, const char* name) override;
    int CloseHandle(platform::Handle mutex) override;

private:
    struct Marker {
        int lockFd;  // -1 when this handle holds nothing
    };

    platform::Handle Keep(int lockFd);
    // "<NAME>.lock"; empty when the name cannot be one.
    static std::string LockFileName(const char* name);

    const std::shared_ptr<const Folder> runtime_;
    std::mutex mutex_;
    std::unordered_map<platform::Handle, std::unique_ptr<Marker>> handles_;
};

}  // namespace posix
