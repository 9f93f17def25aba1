#include "platform/posix/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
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

bool MakeFolder(const std::string& path, mode_t mode, std::string* error) {
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
    *error = "cannot create the folder " + path + ": " + Reason();
    return false;
}

constexpr size_t MKSTEMP_SUFFIX_LENGTH = 6;
constexpr const char* PROBE_PREFIX = ".vireon-probe-";
constexpr int TEMPORARY_ATTEMPTS = 3;

// mkstemp with the new file locked. A start that cleans the folder may remove
// the file between its creation and the lock; then the lock is on a file
// without a name, and a fresh one is made.
int CreateLockedTemporary(const std::string& pattern, std::string* path) {
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        *path = pattern;
        int fd = mkstemp(path->data());
        if (fd < 0) return -1;
        struct stat info = {};
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// ".NAME.XXXXXX" or ".vireon-probe-XXXXXX".
bool LooksTemporary(const std::string& name) {
    if (name.rfind(PROBE_PREFIX, 0) == 0) return name.size() == std::strlen(PROBE_PREFIX) + MKSTEMP_SUFFIX_LENGTH;
    if (name.size() < 3 + MKSTEMP_SUFFIX_LENGTH || name[0] != '.') return false;
    size_t dot = name.size() - MKSTEMP_SUFFIX_LENGTH - 1;
    return name[dot] == '.' && dot > 1;
}

}  // namespace

void RemoveStaleTemporaryFiles(const std::string& folder) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        if (LooksTemporary(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held = {};
        struct stat named = {};
        // Held by a replace in progress: not stale. The name must still be the
        // file locked, or it may be a fresh one of another process.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlink(path.c_str());
        close(fd);
    }
}

bool EnsureFolder(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "no folder named";
        return false;
    }
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (!MakeFolder(path.substr(0, slash), 0755, error)) return false;
        }
        if (!MakeFolder(path, 0700, error)) return false;
        if (stat(path.c_str(), &info) != 0) {
            *error = "cannot use the folder " + path + ": " + Reason();
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = path + " is not a folder";
        return false;
    }
    // As sshd's StrictModes: whoever else may write in the folder may plant
    // links and files in the agent's way.
    if (info.st_uid != geteuid()) {
        *error = path + " belongs to user " + std::to_string(info.st_uid) + ", not to this one (" +
                 std::to_string(geteuid()) + "); the agent keeps its state only in a folder of its own";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *error = "group or others may write in " + path + " (mode " + mode + "); make it the agent's own: chmod go-w " +
                 path;
        return false;
    }
    // Writing is what counts, whatever the mode bits say to root.
    std::string probe = path + "/.vireon-probe-XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        *error = "cannot write in the folder " + path + ": " + Reason();
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

std::string HostPath(const char* path) {
    std::string host;
    for (const char* c = path; *c != 0; ++c) {
        char next = *c == '\\' ? '/' : *c;
        if (next == '/' && !host.empty() && host.back() == '/') continue;
        host.push_back(next);
    }
    return host;
}

bool SyncFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& contents, std::string* error) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary;
    int fd = CreateLockedTemporary(folder + "/." + name + ".XXXXXX", &temporary);
    if (fd < 0) {
        *error = "cannot write in " + folder + ": " + Reason();
        NoteResourceFailure(errno, "cannot write in " + folder);
        return false;
    }
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t put = write(fd, contents.data() + done, contents.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    bool written = done == contents.size() && fsync(fd) == 0;
    if (!written) {
        *error = "cannot write " + temporary + ": " + Reason();
        NoteResourceFailure(errno, "cannot write " + temporary);
    }
    written = close(fd) == 0 && written;
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + Reason();
        written = false;
    }
    if (!written) {
        unlink(temporary.c_str());
        return false;
    }
    if (!SyncFolderOf(path)) {
        *error = "cannot flush the folder of " + path + ": " + Reason();
        return false;
    }
    return true;
}

Files::Files(const std::string& systemDirectory, bool logToStderr)
    : systemDirectory_(systemDirectory),
      logPath_(logToStderr ? HostPath((systemDirectory + LOG_FILE_NAME).c_str()) : std::string()),
      sayReasons_(logToStderr) {}

void Files::SayWhy(const char* doing, const std::string& hostPath) const {
    if (NoteResourceFailure(errno, std::string("cannot ") + doing + " " + hostPath)) return;
    if (sayReasons_) std::fprintf(stderr, "vireon: cannot %s %s: %s\n", doing, hostPath.c_str(), Reason().c_str());
}

Files::~Files() {
    for (auto& entry : open_) close(entry.second->fd);
}

uint32_t Files::GetSystemDirectory(char* buffer, uint32_t size) {
    if (buffer == nullptr || systemDirectory_.size() + 1 > size) return 0;
    std::memcpy(buffer, systemDirectory_.c_str(), systemDirectory_.size() + 1);
    return static_cast<uint32_t>(systemDirectory_.size());
}

Files::OpenFile* Files::Find(platform::Handle file) {
    auto found = open_.find(file);
    return found == open_.end() ? nullptr : found->second.get();
}

bool Files::SharingConflict(dev_t device, ino_t inode, uint32_t access, uint32_t share) const {
    // Handles without data access take no part in sharing.
    constexpr uint32_t DATA_ACCESS = platform::GENERIC_READ | platform::GENERIC_WRITE;
    if (!(access & DATA_ACCESS)) return false;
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

bool Files::HeldAgainstDeletion(const std::string& hostPath) const {
    struct stat info = {};
    if (stat(hostPath.c_str(), &info) != 0) return false;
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

    // Never through a link: what the agent keeps there is its own.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    bool reads = desiredAccess & platform::GENERIC_READ;
    bool writes = desiredAccess & platform::GENERIC_WRITE;
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (creationDisposition == platform::CREATE_ALWAYS) {
        flags |= O_CREAT;
    } else if (creationDisposition != platform::OPEN_EXISTING) {
        return platform::InvalidHandle();
    }

    const char* doing = creationDisposition == platform::CREATE_ALWAYS ? "create" : "open";
    int fd = open(hostPath.c_str(), flags, 0600);
    if (fd < 0) {
        // A missing file is the agent's to tell, as on Windows.
        if (errno != ENOENT || creationDisposition == platform::CREATE_ALWAYS) SayWhy(doing, hostPath);
        return platform::InvalidHandle();
    }
    struct stat info = {};
    // Only plain files: a folder, a pipe or a device is refused, as Windows
    // refuses what is not a file without special flags; and written only
    // when it is this user's own.
    bool usable = fstat(fd, &info) == 0;
    if (usable && (!S_ISREG(info.st_mode) || (writes && info.st_uid != geteuid()))) {
        errno = S_ISREG(info.st_mode) ? EPERM : EINVAL;
        usable = false;
    }
    if (!usable || SharingConflict(info.st_dev, info.st_ino, desiredAccess, shareMode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (HeldAgainstDeletion(source) || HeldAgainstDeletion(target)) return 0;
    struct stat info = {};
    if (stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    if (rename(source.c_str(), target.c_str()) != 0) {
        SayWhy(("rename " + source + " to").c_str(), target);
        return 0;
    }
    if (SyncFolderOf(target)) return 1;
    SayWhy("flush the folder of", target);
    return 0;
}

int Files::DeleteFile(const char* path) {
    if (path == nullptr) return 0;
    std::string hostPath = HostPath(path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (HeldAgainstDeletion(hostPath)) return 0;
    return unlink(hostPath.c_str()) == 0 ? 1 : 0;
}

int Files::CloseHandle(platform::Handle file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = open_.find(file);
    if (found == open_.end()) return 0;
    int closed = close(found->second->fd);
    open_.erase(found);
    return closed == 0 ? 1 : 0;
}

}  // namespace posix
