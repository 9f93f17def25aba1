#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/folder.h"
#include "sim/board_folder.h"

namespace sim {

namespace {

constexpr int BENEATH_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t BOARD_FILE_MODE = 0600;

const char* StreamMode(int flags) {
    if ((flags & O_ACCMODE) == O_WRONLY) return "wb";
    return (flags & O_ACCMODE) == O_RDWR ? "r+b" : "rb";
}

// O_TRUNC waits for the checks: a file that turns out not to be the board's
// own (hard-linked, a FIFO) must be left as it was.
int OpenFlags(int flags) { return (flags & ~O_TRUNC) | BENEATH_FLAGS; }

std::string Refusal(int reason) {
    if (reason == ELOOP || reason == EXDEV) return "a link on the way; the file must lie beneath the board's folder";
    if (reason == EISDIR) return "it is a folder, not a regular file";
    // Opened for writing without blocking, a FIFO without a reader, a socket
    // or a missing device gives ENXIO.
    if (reason == ENXIO) return "it is not a regular file (a FIFO, a socket or a device)";
    return std::strerror(reason);
}

// The file opened at fd as a stream, when it is a regular file with one link;
// fd (opened without blocking) is closed otherwise, with *error saying why.
std::FILE* StreamOfBoardFile(int fd, const BoardFolderPath& place, int flags, std::string* error) {
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        int reason = errno;
        if (fd >= 0) close(fd);
        *error = place.Path() + ": " + Refusal(reason);
        errno = reason;
        return nullptr;
    }
    std::string wrong = posix::WhyNotAnAgentFile(info);
    if (!wrong.empty()) {
        close(fd);
        *error = place.Path() + ": it is " + wrong + "; a board's file must be its own";
        errno = S_ISREG(info.st_mode) ? EMLINK : EINVAL;
        return nullptr;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
        int reason = errno;
        close(fd);
        *error = place.Path() + ": " + std::strerror(reason);
        errno = reason;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, StreamMode(flags));
    if (file == nullptr) {
        int reason = errno;
        *error = place.Path() + ": " + std::strerror(reason);
        close(fd);
        errno = reason;
    }
    return file;
}

// The board's folder itself is taken as named: only what lies beneath it is
// held to the rule.
int OpenFolderOf(const BoardFolderPath& place) {
    return open(place.folder.empty() ? "." : place.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::FILE* OpenBeneathByParts(const BoardFolderPath& place, int flags, std::string* error) {
    std::vector<std::string> parts;
    // An absolute path or ".." would leave the folder: refused as a link out is.
    bool leaves = place.beneath.empty() || place.beneath[0] == '/';
    for (size_t start = 0; start <= place.beneath.size();) {
        size_t slash = std::min(place.beneath.find('/', start), place.beneath.size());
        std::string part = place.beneath.substr(start, slash - start);
        if (part == "..") leaves = true;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (leaves || parts.empty()) {
        errno = EXDEV;
        return StreamOfBoardFile(-1, place, flags, error);
    }
    int folder = OpenFolderOf(place);
    for (size_t i = 0; folder >= 0 && i + 1 < parts.size(); ++i) {
        int next = openat(folder, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int reason = errno;
        struct stat info = {};
        if (next >= 0 && (fstat(next, &info) != 0 || !S_ISDIR(info.st_mode))) {
            reason = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
            close(next);
            next = -1;
        }
        close(folder);
        folder = next;
        errno = reason;
    }
    int fd = -1;
    if (folder >= 0) {
        fd = openat(folder, parts.back().c_str(), OpenFlags(flags), BOARD_FILE_MODE);
        int reason = errno;
        close(folder);
        errno = reason;
    }
    return StreamOfBoardFile(fd, place, flags, error);
}

std::FILE* OpenBeneath(const BoardFolderPath& place, int flags, std::string* error) {
    int folder = OpenFolderOf(place);
    if (folder < 0) return StreamOfBoardFile(-1, place, flags, error);
    open_how how = {};
    how.flags = static_cast<uint64_t>(OpenFlags(flags));
    how.mode = (flags & O_CREAT) ? BOARD_FILE_MODE : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, folder, place.beneath.c_str(), &how, sizeof(how)));
    int reason = errno;
    close(folder);
    // Kernels before 5.6 lack openat2; a seccomp filter may refuse it.
    if (fd < 0 && (reason == ENOSYS || reason == EPERM)) return OpenBeneathByParts(place, flags, error);
    errno = reason;
    return StreamOfBoardFile(fd, place, flags, error);
}

}  // namespace sim
