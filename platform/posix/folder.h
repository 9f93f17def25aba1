// A folder held, not named: resolved once at start, one part at a time, and
// opened as a directory. Every file in it is then reached relative to that
// handle, so that a rename of the folder or a link planted on its way later
// changes nothing: the agent goes on in the folder it checked.
//
// In a held folder only a regular file with one link is read or written: a
// FIFO, a device, a socket, a folder or a file that shares its inode with
// another name in the place of one of the agent's files is refused with a
// line, never blocked on, truncated or replaced.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/types.h"

namespace posix {

// The longest state folder path the agent's system directory holds: the
// MAX_PATH buffer of GetSystemDirectory with its terminator.
constexpr size_t FOLDER_PATH_LIMIT = platform::MAX_PATH - 1;

enum class FolderUse {
    Own,       // made when missing; must be this user's, closed to group and others, and writable
    ReadOnly,  // as a status program reads: nothing is made or checked beyond the way to it
};

class Folder {
public:
    // Resolves path and opens it; null with a one-line reason when the path
    // is longer than FOLDER_PATH_LIMIT, its last part is a symbolic link, a
    // link on the way belongs to a user other than root or this one (as
    // fs.protected_symlinks refuses to follow), or a folder on the way may be
    // written by group or others without the sticky bit: whoever may write
    // there may move the folder or plant a link in its place.
    static std::shared_ptr<const Folder> Hold(const std::string& path, FolderUse use, std::string* error);
    // Opens an existing folder as it is named, with none of Hold's checks: for
    // the tools that prepare a state folder, and for tests.
    static std::shared_ptr<const Folder> Open(const std::string& path, std::string* error);

    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd() const { return fd_; }
    // As named at start, for messages and for the system directory.
    const std::string& path() const { return path_; }
    std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

    // Opens name (one part, no slash) with open(2) flags (O_CREAT makes it
    // 0600, O_TRUNC truncates only after the checks); never through a link,
    // and without blocking until fstat shows a regular file with one link. -1 with *problem (the reason, without the
    // file's name) otherwise: a missing file leaves errno ENOENT; anything
    // else in the name's place is said on standard error, and leaves errno
    // EINVAL (not a regular file) or EMLINK (more than one link).
    int OpenFile(const std::string& name, int flags, std::string* problem) const;
    // Replaces name with contents in one step: a locked temporary file
    // ".NAME.XXXXXX" beside it, written, flushed, renamed over name, and the
    // folder flushed. False with a reason; the old file is then untouched.
    bool Replace(const std::string& name, const std::string& contents, std::string* error) const;
    // fsync of the folder, so that a rename in it is durable.
    bool Sync() const;
    // Removes what a process killed inside a replace or a folder check left
    // behind: ".NAME.XXXXXX" temporaries and ".vireon-probe-XXXXXX" files. A
    // replace still in progress holds a lock on its temporary file, so that
    // another process's start leaves it alone.
    void RemoveStaleTemporaryFiles() const;

private:
    Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    const int fd_;
    const std::string path_;
};

// What is in the place of one of the agent's files when it is not a regular
// file with one link ("a FIFO, not a regular file"); empty when it is.
std::string WhyNotAnAgentFile(const struct stat& info);

}  // namespace posix
