// Files in the system directory, which on the twin is the state folder.
// Paths the agent builds with backslashes ("<systemdir>\HVData.bin") are
// taken with slashes. Dispositions, access and share modes keep their Windows
// meaning among the handles of this process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform.h"

namespace posix {

// Creates the folder when missing (mode 0700; missing parents as mkdir -p
// would) and checks that it is this user's own, that neither group nor others
// may write in it, and that it can be written. False with a one-line reason.
bool EnsureFolder(const std::string& path, std::string* error);

// The agent's path with backslashes as slashes and repeated slashes as one.
std::string HostPath(const char* path);

// fsync of the folder that holds path, so that a rename in it is durable.
bool SyncFolderOf(const std::string& path);

// Replaces the file at path with contents in one step: a temporary file in
// the same folder, written, flushed, renamed over path, and the folder
// flushed. False with a reason; the old file is then untouched.
bool ReplaceFileAtomically(const std::string& path, const std::string& contents, std::string* error);

// Removes from folder what a process killed inside a replace or a folder
// check left behind: ".NAME.XXXXXX" temporaries of ReplaceFileAtomically and
// ".vireon-probe-XXXXXX" files. A replace still in progress holds a lock on its
// temporary file, so that another process's start leaves it alone.
void RemoveStaleTemporaryFiles(const std::string& folder);

class Files : public platform::FileApi {
public:
    // With logToStderr, creating "<systemDirectory>\Vireon.log" gives a
    // handle on standard error instead of the file.
    Files(const std::string& systemDirectory, bool logToStderr);
    ~Files() override;

    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override;
    platform::Handle CreateFile(const char* path, uint32_t desiredAccess, uint32_t shareMode,
                                uint32_t creationDisposition, uint32_t flagsAndAttributes) override;
    uint32_t GetFileSize(platform::Handle file) override;
    int GetFileTime(platform::Handle file, uint64_t* lastWrite) override;
    int ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* countRead) override;
    int WriteFile(platform::Handle file, const void* buffer, uint32_t count, uint32_t* countWritten) override;
    int FlushFileBuffers(platform::Handle file) override;
    int MoveFileReplace(const char* from, const char* to) override;
    int DeleteFile(const char* path) override;
    int CloseHandle(platform::Handle file) override;

private:
    struct OpenFile {
        int fd;
        uint32_t access;
        uint32_t share;
        dev_t device;
        ino_t inode;
        bool standardError;
        std::string path;
    };

    // With the log on standard error, the system's reason for a failure
    // beside the agent's own line, which names no reason.
    void SayWhy(const char* doing, const std::string& hostPath) const;

    // Called with mutex_ held: the open file behind a handle, null when the
    // handle is not one of ours.
    OpenFile* Find(platform::Handle file);
    // Called with mutex_ held: whether a handle of this process on that file
    // forbids the access or is forbidden by the share mode asked for.
    bool SharingConflict(dev_t device, ino_t inode, uint32_t access, uint32_t share) const;
    // Called with mutex_ held: whether the file at hostPath is open without
    // leave to delete or rename it.
    bool HeldAgainstDeletion(const std::string& hostPath) const;

    const std::string systemDirectory_;
    const std::string logPath_;  // empty unless the log goes to standard error
    const bool sayReasons_;
    std::mutex mutex_;
    std::unordered_map<platform::Handle, std::unique_ptr<OpenFile>> open_;
};

}  // namespace posix
