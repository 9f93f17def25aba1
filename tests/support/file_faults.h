// A FileApi that passes every call to the real one and fails chosen calls on
// chosen files, to show what a crash or a full disk leaves behind.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/platform.h"

namespace testsupport {

class FaultyFiles : public platform::FileApi {
public:
    explicit FaultyFiles(platform::FileApi& inner) : inner_(inner) {}

    // Calls on paths containing this text are the ones that fail.
    std::string target;
    bool failCreate = false;  // CREATE_ALWAYS on a target path gives the invalid handle
    bool failWriteHalfWay = false;  // a write to a target writes half its bytes, then fails
    bool shortWrite = false;        // a write to a target writes half its bytes and reports success
    bool failFlush = false;
    bool failMove = false;
    bool failRead = false;  // a read of a target fails (the written file does not read back)
    // When set, the system directory shown to the agent; paths under it are
    // taken to the real system directory.
    std::string shownSystemDirectory;

    uint32_t createAlwaysCalls = 0;  // CREATE_ALWAYS opens of target paths

    uint32_t GetSystemDirectory(char* buffer, uint32_t size) override;
    platform::Handle CreateFile(const char* path, uint32_t desiredAccess, uint32_t shareMode,
                                uint32_t creationDisposition, uint32_t flagsAndAttributes) override;
    uint32_t GetFileSize(platform::Handle file) override { return inner_.GetFileSize(file); }
    int GetFileTime(platform::Handle file, uint64_t* lastWrite) override { return inner_.GetFileTime(file, lastWrite); }
    int ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* countRead) override;
    int WriteFile(platform::Handle file, const void* buffer, uint32_t count, uint32_t* countWritten) override;
    int FlushFileBuffers(platform::Handle file) override;
    int MoveFileReplace(const char* from, const char* to) override;
    int DeleteFile(const char* path) override { return inner_.DeleteFile(RealPath(path).c_str()); }
    int CloseHandle(platform::Handle file) override;

private:
    std::string RealPath(const char* path);
    bool IsTarget(const char* path) const { return !target.empty() && std::string(path).find(target) != std::string::npos; }

    platform::FileApi& inner_;
    std::set<platform::Handle> targetHandles_;
};

}  // namespace testsupport
