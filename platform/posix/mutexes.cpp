#include "platform/posix/mutexes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/resources.h"

namespace posix {

namespace {
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr size_t NAME_LIMIT = 200;

// An open lock file (a regular file with one link, as the folder opens it)
// that is a lock file of that owner.
bool IsLockFileOf(int fd, uid_t owner) {
    struct stat info = {};
    return fstat(fd, &info) == 0 && info.st_uid == owner;
}

}  // namespace

Mutexes::Mutexes(std::shared_ptr<const Folder> runtime) : runtime_(std::move(runtime)) {}

Mutexes::~Mutexes() {
    for (auto& entry : handles_) {
        if (entry.second->lockFd >= 0) close(entry.second->lockFd);
    }
}

std::string Mutexes::LockFileName(const char* name) {
    size_t length = std::strlen(name);
    if (length == 0 || length > NAME_LIMIT || name[0] == '.' || std::strpbrk(name, "/\\") != nullptr) return {};
    return std::string(name) + ".lock";
}


platform::Handle Mutexes::Keep(int lockFd) {
    auto marker = std::make_unique<Marker>(Marker{lockFd});
    platform::Handle handle = marker.get();
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.emplace(handle, std::move(marker));
    return handle;
}

platform::Handle Mutexes::CreateMutex(const char* name, uint32_t* lastError) {
    *lastError = 0;
    if (name == nullptr) return Keep(-1);  // unnamed: nobody else can see it
    std::string file = LockFileName(name);
    if (file.empty()) {
        *lastError = ERROR_INVALID_NAME;
        return nullptr;
    }
    // Never through a link, and only a regular file with one link: one that
    // shares its inode with a file elsewhere is not truncated for the note.
    std::string problem;
    int fd = runtime_->OpenFile(file, O_RDWR | O_CREAT, &problem);
    if (fd < 0 && errno == ELOOP) {
        // A link is no lock file: it goes, and is never written through.
        unlinkat(runtime_->fd(), file.c_str(), 0);
        fd = runtime_->OpenFile(file, O_RDWR | O_CREAT, &problem);
    }
    if (fd >= 0 && !IsLockFileOf(fd, geteuid())) {
        close(fd);
        fd = -1;
        std::fprintf(stderr, "vireon: %s is not a regular file of this user; it is left alone\n",
                     runtime_->PathOf(file).c_str());
    }
    if (fd < 0) {
        NoteResourceFailure(errno, "cannot open the lock file " + runtime_->PathOf(file));
        *lastError = static_cast<uint32_t>(platform::ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        if (errno != EWOULDBLOCK) {
            *lastError = static_cast<uint32_t>(platform::ERROR_ACCESS_DENIED);
            return nullptr;
        }
        *lastError = platform::ERROR_ALREADY_EXISTS;
        return Keep(-1);
    }
    // The holder's process id, a note for whoever looks at the folder; the
    // lock is what counts, so a failed note changes nothing.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        ssize_t noted = pwrite(fd, pid.data(), pid.size(), 0);
        static_cast<void>(noted);
    }
    return Keep(fd);
}

platform::Handle Mutexes::OpenMutex(uint32_t, const char* name) {
    if (name == nullptr) return nullptr;
    std::string file = LockFileName(name);
    if (file.empty()) return nullptr;
    std::string problem;
    int fd = runtime_->OpenFile(file, O_RDONLY, &problem);
    if (fd < 0) return nullptr;
    // Of the folder's owner, the agent's user, also when another user asks.
    struct stat folder = {};
    if (fstat(runtime_->fd(), &folder) != 0 || !IsLockFileOf(fd, folder.st_uid)) {
        close(fd);
        return nullptr;
    }
    // A shared lock that can be had means there is no holder. The probe
    // holds it only for this instant.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held ? Keep(-1) : nullptr;
}

int Mutexes::CloseHandle(platform::Handle mutex) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = handles_.find(mutex);
    if (found == handles_.end()) return 0;
    if (found->second->lockFd >= 0) close(found->second->lockFd);
    handles_.erase(found);
    return 1;
}

}  // namespace posix
