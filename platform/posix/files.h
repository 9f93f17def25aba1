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
#include "platform/posix/folder.h"

namespace posix {

// The agent's path with backslashes as slashes and repeated slashes as one.
std::string HostPath(const char* path);

class Files : public platform::FileApi {
public:
    // The system directory is the held folder, named as at start; a path
    // that names a file in it is reached through the folder's handle, and
    // any other path is refused. With logToStderr, creating
    // "<systemDirectory>\Vireon.log" gives a handle on standard error
    // instead of the file.
    Files(std::shared_ptr<const Folder> folder, bool logToStderr);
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
    // Called with mutex_ held: whether the file of that name is open without
    // leave to delete or rename it.
    bool HeldAgainstDeletion(const std::string& name) const;
    // The name in the folder of a path the agent gave; false for a path
    // outside it.
    bool NameInFolder(const std::string& hostPath, std::string* name) const;

    const std::shared_ptr<const Folder> folder_;
    const std::string logPath_;  // empty unless the log goes to standard error
    const bool sayReasons_;
    std::mutex mutex_;
    std::unordered_map<platform::Handle, std::unique_ptr<OpenFile>> open_;
};

}  // namespace posix
