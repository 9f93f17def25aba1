#include "platform/posix/folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/posix/resources.h"

namespace posix {

namespace {

constexpr size_t TEMPORARY_SUFFIX_LENGTH = 6;
constexpr const char* PROBE_PREFIX = ".vireon-probe-";
constexpr int TEMPORARY_ATTEMPTS = 100;
// As the kernel's own limit on links followed in one lookup.
constexpr int LINK_HOPS_LIMIT = 40;

std::string Reason() { return std::strerror(errno); }

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// An fd closed when it goes out of scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    void Reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The parts of a path, without empty ones and ".".
std::deque<std::string> PathParts(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string Joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A name that no file in the folder has yet: prefix and six random letters.
// Created exclusively, never through a link, and locked, so that a start that
// cleans the folder leaves it alone. A start may remove the file between its
// creation and the lock; then the lock is on a file without a name, and a
// fresh one is made.
int CreateLockedTemporary(int folder, const std::string& prefix, std::string* name) {
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        unsigned char random[TEMPORARY_SUFFIX_LENGTH];
        if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return -1;
        *name = prefix;
        for (unsigned char byte : random) name->push_back(LETTERS[byte % (sizeof(LETTERS) - 1)]);
        int fd = openat(folder, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        struct stat info = {};
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

// ".NAME.XXXXXX" or ".vireon-probe-XXXXXX".
bool LooksTemporary(const std::string& name) {
    if (name.rfind(PROBE_PREFIX, 0) == 0) return name.size() == std::strlen(PROBE_PREFIX) + TEMPORARY_SUFFIX_LENGTH;
    if (name.size() < 3 + TEMPORARY_SUFFIX_LENGTH || name[0] != '.') return false;
    size_t dot = name.size() - TEMPORARY_SUFFIX_LENGTH - 1;
    return name[dot] == '.' && dot > 1;
}

// Whoever may write in a folder without the sticky bit may rename or remove
// what is in it, the agent's folder among them.
bool OpenToOthers(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
}

// The state folder's own checks, as sshd's StrictModes: whoever else may
// write in it may plant links and files in the agent's way.
bool CheckOwnFolder(int fd, const std::string& path, std::string* error) {
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
        *error = "cannot use the folder " + path + ": " + Reason();
        return false;
    }
    if (info.st_uid != geteuid()) {
        *error = path + " belongs to user " + std::to_string(info.st_uid) + ", not to this one (" +
                 std::to_string(geteuid()) + "); the agent keeps its state only in a folder of its own";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "group or others may write in " + path + " (mode " + ModeText(info.st_mode) +
                 "); make it the agent's own: chmod go-w " + path;
        return false;
    }
    // Writing is what counts, whatever the mode bits say to root.
    std::string probe;
    int probeFd = CreateLockedTemporary(fd, PROBE_PREFIX, &probe);
    if (probeFd < 0) {
        *error = "cannot write in the folder " + path + ": " + Reason();
        return false;
    }
    unlinkat(fd, probe.c_str(), 0);
    close(probeFd);
    return true;
}

}  // namespace

std::string WhyNotAnAgentFile(const struct stat& info) {
    if (S_ISREG(info.st_mode)) {
        if (info.st_nlink == 1) return {};
        return "a file with " + std::to_string(info.st_nlink) + " links, sharing its data with a file elsewhere";
    }
    const char* kind = S_ISFIFO(info.st_mode)                            ? "a FIFO"
                       : S_ISSOCK(info.st_mode)                          ? "a socket"
                       : S_ISDIR(info.st_mode)                           ? "a folder"
                       : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                       : S_ISLNK(info.st_mode)                           ? "a symbolic link"
                                                                         : "something";
    return std::string(kind) + ", not a regular file";
}

std::shared_ptr<const Folder> Folder::Hold(const std::string& path, FolderUse use, std::string* error) {
    std::string named = path;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    if (named.empty()) {
        *error = "no folder named";
        return nullptr;
    }
    // The agent's system directory comes back through a buffer of MAX_PATH:
    // a longer folder would come back empty, and its files would land at "/".
    if (named.size() > FOLDER_PATH_LIMIT) {
        *error = "the path " + named + " has " + std::to_string(named.size()) + " characters, more than the " +
                 std::to_string(FOLDER_PATH_LIMIT) + " the agent's system directory holds";
        return nullptr;
    }
    bool absolute = named[0] == '/';
    std::string where = absolute ? "/" : ".";
    OwnedFd current(open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        *error = "cannot reach " + where + ": " + Reason();
        return nullptr;
    }
    std::deque<std::string> left = PathParts(named);
    int hops = 0;
    while (!left.empty()) {
        std::string name = left.front();
        left.pop_front();
        bool last = left.empty();
        struct stat folder = {};
        if (fstat(current.get(), &folder) != 0) {
            *error = "cannot use the folder " + where + ": " + Reason();
            return nullptr;
        }
        if (OpenToOthers(folder)) {
            *error = "group or others may write in " + where + " (mode " + ModeText(folder.st_mode) +
                     ") without the sticky bit, on the way to " + named + "; they could move the folder away: chmod go-w " +
                     where;
            return nullptr;
        }
        std::string reached = Joined(where, name);
        OwnedFd next(openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0 && errno == ENOENT && use == FolderUse::Own) {
            if (mkdirat(current.get(), name.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
                *error = "cannot create the folder " + reached + ": " + Reason();
                return nullptr;
            }
            next.Reset(openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat info = {};
        if (next.get() < 0 || fstat(next.get(), &info) != 0) {
            *error = "cannot reach " + reached + ": " + Reason();
            return nullptr;
        }
        if (S_ISLNK(info.st_mode)) {
            if (last) {
                *error = named + " is a symbolic link; the agent takes no link as its folder: name the folder it leads to";
                return nullptr;
            }
            if (info.st_uid != 0 && info.st_uid != geteuid()) {
                *error = "the link " + reached + " on the way to " + named + " belongs to user " +
                         std::to_string(info.st_uid) + ", neither root nor this one (" + std::to_string(geteuid()) +
                         "); as fs.protected_symlinks, it is not followed";
                return nullptr;
            }
            char target[PATH_MAX];
            ssize_t length = readlinkat(next.get(), "", target, sizeof(target));
            if (++hops > LINK_HOPS_LIMIT) errno = ELOOP;
            if (length < 0 || static_cast<size_t>(length) >= sizeof(target) || hops > LINK_HOPS_LIMIT) {
                *error = "cannot follow the link " + reached + ": " + Reason();
                return nullptr;
            }
            std::string text(target, static_cast<size_t>(length));
            std::deque<std::string> more = PathParts(text);
            left.insert(left.begin(), more.begin(), more.end());
            if (!text.empty() && text[0] == '/') {
                where = "/";
                current.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            *error = reached + " is not a folder";
            return nullptr;
        }
        current.Reset(next.Release());
        where = reached;
    }
    int fd = openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A reader without leave to list the folder still holds it, and is told
    // file by file what it cannot read.
    if (fd < 0 && errno == EACCES && use == FolderUse::ReadOnly) fd = current.Release();
    if (fd < 0) {
        *error = "cannot open the folder " + named + ": " + Reason();
        return nullptr;
    }
    std::shared_ptr<const Folder> held(new Folder(fd, named));
    if (use == FolderUse::Own && !CheckOwnFolder(fd, named, error)) return nullptr;
    return held;
}

std::shared_ptr<const Folder> Folder::Open(const std::string& path, std::string* error) {
    std::string named = path.empty() ? "." : path;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    int fd = open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the folder " + named + ": " + Reason();
        return nullptr;
    }
    return std::shared_ptr<const Folder>(new Folder(fd, named));
}

Folder::~Folder() { close(fd_); }

int Folder::OpenFile(const std::string& name, int flags, std::string* problem) const {
    // O_TRUNC waits for the checks: a file that shares its inode must be left whole.
    int fd = openat(fd_, name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int reason = errno;
        *problem = std::strerror(reason);
        if (fd >= 0) close(fd);
        errno = reason;
        return -1;
    }
    std::string wrong = WhyNotAnAgentFile(info);
    if (!wrong.empty()) {
        *problem = "it is " + wrong;
        std::fprintf(stderr, "vireon: %s is %s; it is left alone\n", PathOf(name).c_str(), wrong.c_str());
        close(fd);
        errno = S_ISREG(info.st_mode) ? EMLINK : EINVAL;
        return -1;
    }
    if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
        int reason = errno;
        *problem = std::strerror(reason);
        close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

bool Folder::Replace(const std::string& name, const std::string& contents, std::string* error) const {
    std::string temporary;
    int fd = CreateLockedTemporary(fd_, "." + name + ".", &temporary);
    if (fd < 0) {
        *error = "cannot write in " + path_ + ": " + Reason();
        NoteResourceFailure(errno, "cannot write in " + path_);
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
        *error = "cannot write " + PathOf(temporary) + ": " + Reason();
        NoteResourceFailure(errno, "cannot write " + PathOf(temporary));
    }
    written = close(fd) == 0 && written;
    if (written && renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
        *error = "cannot replace " + PathOf(name) + ": " + Reason();
        written = false;
    }
    if (!written) {
        unlinkat(fd_, temporary.c_str(), 0);
        return false;
    }
    if (!Sync()) {
        *error = "cannot flush the folder " + path_ + ": " + Reason();
        return false;
    }
    return true;
}

bool Folder::Sync() const { return fsync(fd_) == 0; }

void Folder::RemoveStaleTemporaryFiles() const {
    int listingFd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) return;
    DIR* listing = fdopendir(listingFd);
    if (listing == nullptr) {
        close(listingFd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        if (LooksTemporary(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held = {};
        struct stat named = {};
        // Held by a replace in progress: not stale. The name must still be the
        // file locked, or it may be a fresh one of another process.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            unlinkat(fd_, name.c_str(), 0);
        close(fd);
    }
}

}  // namespace posix
