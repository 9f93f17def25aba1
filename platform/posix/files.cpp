#include "platform/posix/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/calendar.h"
#include "platform/posix/clock.h"
#include "platform/posix/resources.h"

namespace posix {

namespace {

constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr const char* LOG_FILE_NAME = "/Vireon.log";

std::string Reason() { return std::strerror(errno); }

}  // namespace

// Turns backslashes into slashes and folds runs of them, so a\\b//c becomes a/b/c. CreateFile
// relies on this when it compares a path with logPath_, which went through the same conversion.
// The path must not be null.
std::string HostPath(const char* path) {
    std::string host;
    for (const char* c = path; *c != 0; ++c) {
        char next = *c == '\\' ? '/' : *c;
        if (next == '/' && !host.empty() && host.back() == '/') continue;
        host.push_back(next);
    }
    return host;
}

Files::Files(std::shared_ptr<const Folder> folder, bool logToStderr)
    : folder_(std::move(folder)),
      logPath_(logToStderr ? HostPath((folder_->path() + LOG_FILE_NAME).c_str()) : std::string()),
      sayReasons_(logToStderr) {}

void Files::SayWhy(const char* doing, const std::string& hostPath) const {
    if (NoteResourceFailure(errno, std::string("cannot ") + doing + " " + hostPath)) return;
    if (sayReasons_) std::fprintf(stderr, "vireon: cannot %s %s: %s\n", doing, hostPath.c_str(), Reason().c_str());
}

Files::~Files() {
    for (auto& entry : open_) close(entry.second->fd);
}

uint32_t Files::GetSystemDirectory(char* buffer, uint32_t size) {
    const std::string& directory = folder_->path();
    if (buffer == nullptr || directory.size() + 1 > size) return 0;
    std::memcpy(buffer, directory.c_str(), directory.size() + 1);
    return static_cast<uint32_t>(directory.size());
}

bool Files::NameInFolder(const std::string& hostPath, std::string* name) const {
    std::string folder = HostPath(folder_->path().c_str());
    if (folder.back() != '/') folder.push_back('/');
    if (hostPath.compare(0, folder.size(), folder) != 0) return false;
    *name = hostPath.substr(folder.size());
    return !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos;
}

// Call with mutex_ held. The handle is looked up and not dereferenced, so an unknown one gives
// null.
Files::OpenFile* Files::Find(platform::Handle file) {
    auto found = open_.find(file);
    return found == open_.end() ? nullptr : found->second.get();
}

bool Files::SharingConflict(dev_t device, ino_t inode, uint32_t access, uint32_t share) const {
    // Handles without data access take no part in sharing.
    constexpr uint32_t DATA_ACCESS = platform::GENERIC_READ | platform::GENERIC_WRITE;
    if (!(access & DATA_ACCESS)) return false;
    // Files are compared by device and inode, so two paths to one file still clash. Both
    // directions count: if an open handle shares only reading, a new writer meets theyForbid; if a
    // writer is already open, a newcomer that shares only reading meets weForbid.
    for (const auto& entry : open_) {
        const OpenFile& other = *entry.second;
        if (other.standardError || other.device != device || other.inode != inode || !(other.access & DATA_ACCESS)) {
            continue;
        }
        bool theyForbid = ((access & platform::GENERIC_READ) && !(other.share & platform::FILE_SHARE_READ)) ||
                          ((access & platform::GENERIC_WRITE) && !(other.share & FILE_SHARE_WRITE));
        bool weForbid = ((other.access & platform::GENERIC_READ) && !(share & platform::FILE_SHARE_READ)) ||
                        ((other.access & platform::GENERIC_WRITE) && !(share & FILE_SHARE_WRITE));
        if (theyForbid || weForbid) return true;
    }
    return false;
}

bool Files::HeldAgainstDeletion(const std::string& name) const {
    struct stat info = {};
    if (fstatat(folder_->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    for (const auto& entry : open_) {
        const OpenFile& other = *entry.second;
        if (!other.standardError && other.device == info.st_dev && other.inode == info.st_ino &&
            !(other.share & FILE_SHARE_DELETE)) {
            return true;
        }
    }
    return false;
}

platform::Handle Files::CreateFile(const char* path, uint32_t desiredAccess, uint32_t shareMode,
                                   uint32_t creationDisposition, uint32_t) {
    if (path == nullptr) return platform::InvalidHandle();
    std::string hostPath = HostPath(path);
    std::lock_guard<std::mutex> lock(mutex_);

    if (!logPath_.empty() && hostPath == logPath_ && creationDisposition == platform::CREATE_ALWAYS) {
        int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return platform::InvalidHandle();
        auto file = std::make_unique<OpenFile>(OpenFile{fd, desiredAccess, shareMode, 0, 0, true, hostPath});
        platform::Handle handle = file.get();
        open_.emplace(handle, std::move(file));
        return handle;
    }

    std::string name;
    if (!NameInFolder(hostPath, &name)) {
        if (sayReasons_) std::fprintf(stderr, "vireon: cannot open %s: not a file of the state folder\n", hostPath.c_str());
        return platform::InvalidHandle();
    }
    bool reads = desiredAccess & platform::GENERIC_READ;
    bool writes = desiredAccess & platform::GENERIC_WRITE;
    int flags = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (creationDisposition == platform::CREATE_ALWAYS) {
        flags |= O_CREAT;
    } else if (creationDisposition != platform::OPEN_EXISTING) {
        return platform::InvalidHandle();
    }

    const char* doing = creationDisposition == platform::CREATE_ALWAYS ? "create" : "open";
    // Never through a link, and only a regular file with one link: a folder,
    // a pipe or a device is refused, as Windows refuses what is not a file
    // without special flags, and a file that shares its inode is never
    // truncated.
    std::string problem;
    int fd = folder_->OpenFile(name, flags, &problem);
    if (fd < 0) {
        // A missing file is the agent's to tell, as on Windows; a file that is
        // not the agent's has been said already.
        bool said = errno == EINVAL || errno == EMLINK;
        if (!said && (errno != ENOENT || creationDisposition == platform::CREATE_ALWAYS)) SayWhy(doing, hostPath);
        return platform::InvalidHandle();
    }
    struct stat info = {};
    // Written only when it is this user's own.
    bool usable = fstat(fd, &info) == 0;
    if (usable && writes && info.st_uid != geteuid()) {
        errno = EPERM;
        usable = false;
    }
    if (!usable || SharingConflict(info.st_dev, info.st_ino, desiredAccess, shareMode) ||
        (creationDisposition == platform::CREATE_ALWAYS && ftruncate(fd, 0) != 0)) {
        if (!usable) SayWhy(doing, hostPath);
        close(fd);
        return platform::InvalidHandle();
    }
    auto file = std::make_unique<OpenFile>(OpenFile{fd, desiredAccess, shareMode, info.st_dev, info.st_ino, false, hostPath});
    platform::Handle handle = file.get();
    open_.emplace(handle, std::move(file));
    return handle;
}

uint32_t Files::GetFileSize(platform::Handle file) {
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile* open = Find(file);
    struct stat info = {};
    if (open == nullptr || fstat(open->fd, &info) != 0) return platform::INVALID_FILE_SIZE;
    // A size from 0xFFFFFFFF up cannot be told apart from the failure value or does not fit, so it
    // counts as a failure.
    if (static_cast<uint64_t>(info.st_size) >= platform::INVALID_FILE_SIZE) return platform::INVALID_FILE_SIZE;
    return static_cast<uint32_t>(info.st_size);
}

int Files::GetFileTime(platform::Handle file, uint64_t* lastWrite) {
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile* open = Find(file);
    struct stat info = {};
    if (open == nullptr || fstat(open->fd, &info) != 0) return 0;
    return calendar::SystemTimeToFileTime(LocalSystemTime(info.st_mtim), lastWrite);
}

int Files::ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* countRead) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (countRead != nullptr) *countRead = 0;
    OpenFile* open = Find(file);
    if (open == nullptr || !(open->access & platform::GENERIC_READ) || (buffer == nullptr && count > 0)) return 0;
    uint32_t done = 0;
    while (done < count) {
        ssize_t got = read(open->fd, static_cast<char*>(buffer) + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        // On an error after some data the result is 0, yet countRead still tells how many bytes
        // arrived.
        if (got < 0) return 0;
        if (got == 0) break;  // the end of the file: a short read is a success
        done += static_cast<uint32_t>(got);
        if (countRead != nullptr) *countRead = done;
    }
    return 1;
}

int Files::WriteFile(platform::Handle file, const void* buffer, uint32_t count, uint32_t* countWritten) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (countWritten != nullptr) *countWritten = 0;
    OpenFile* open = Find(file);
    if (open == nullptr || !(open->access & platform::GENERIC_WRITE) || (buffer == nullptr && count > 0)) return 0;
    uint32_t done = 0;
    while (done < count) {
        ssize_t put = write(open->fd, static_cast<const char*>(buffer) + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        // A write of nothing sets no errno; ENOSPC gives SayWhy a reason, and the branch below
        // ends a loop that would make no progress.
        if (put == 0) errno = ENOSPC;
        if (put <= 0) {
            SayWhy("write to", open->path);
            return 0;
        }
        done += static_cast<uint32_t>(put);
        if (countWritten != nullptr) *countWritten = done;
    }
    return 1;
}

int Files::FlushFileBuffers(platform::Handle file) {
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile* open = Find(file);
    if (open == nullptr || !(open->access & platform::GENERIC_WRITE)) return 0;
    if (open->standardError) return 1;  // a terminal or pipe has nothing to make durable
    if (fsync(open->fd) == 0) return 1;
    SayWhy("flush", open->path);
    return 0;
}

int Files::MoveFileReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return 0;
    std::string source = HostPath(from);
    std::string target = HostPath(to);
    std::string sourceName;
    std::string targetName;
    if (!NameInFolder(source, &sourceName) || !NameInFolder(target, &targetName)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (HeldAgainstDeletion(sourceName) || HeldAgainstDeletion(targetName)) return 0;
    // Only a file of the agent's own takes the name: one that shares its
    // inode with a file elsewhere would put that file in the backup's place.
    struct stat info = {};
    if (fstatat(folder_->fd(), sourceName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    std::string wrong = WhyNotAnAgentFile(info);
    if (!wrong.empty()) {
        std::fprintf(stderr, "vireon: %s is %s; it is left alone\n", source.c_str(), wrong.c_str());
        return 0;
    }
    if (renameat(folder_->fd(), sourceName.c_str(), folder_->fd(), targetName.c_str()) != 0) {
        SayWhy(("rename " + source + " to").c_str(), target);
        return 0;
    }
    if (folder_->Sync()) return 1;
    SayWhy("flush the folder of", target);
    return 0;
}

int Files::DeleteFile(const char* path) {
    if (path == nullptr) return 0;
    std::string hostPath = HostPath(path);
    std::string name;
    if (!NameInFolder(hostPath, &name)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (HeldAgainstDeletion(name)) return 0;
    return unlinkat(folder_->fd(), name.c_str(), 0) == 0 ? 1 : 0;
}

int Files::CloseHandle(platform::Handle file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = open_.find(file);
    if (found == open_.end()) return 0;
    // The entry goes even when close fails, so the handle is dead either way and must not be used
    // again.
    int closed = close(found->second->fd);
    open_.erase(found);
    return closed == 0 ? 1 : 0;
}

}  // namespace posix
