/*
 * Stands between the code under test and a real FileApi, forwarding each call unless a public
 * switch asks for it to fail. CreateFile and MoveFileReplace judge by path; reads, writes and
 * flushes have just a handle, so CreateFile remembers the handles it opened on target paths and
 * CloseHandle forgets them. Switches are read at call time and may be turned on while a file is
 * open, but target must be set before the open.
 */
#include "tests/support/file_faults.h"

#include <cstring>

namespace testsupport {

uint32_t FaultyFiles::GetSystemDirectory(char* buffer, uint32_t size) {
    if (shownSystemDirectory.empty()) return inner_.GetSystemDirectory(buffer, size);
    // The terminating null needs room too: an 11-character folder takes 12 bytes. A smaller buffer
    // is left untouched and gets 0.
    if (shownSystemDirectory.size() + 1 > size) return 0;
    std::memcpy(buffer, shownSystemDirectory.c_str(), shownSystemDirectory.size() + 1);
    return static_cast<uint32_t>(shownSystemDirectory.size());
}

std::string FaultyFiles::RealPath(const char* path) {
    std::string text(path);
    if (shownSystemDirectory.empty() || text.rfind(shownSystemDirectory, 0) != 0) return text;
    char real[platform::MAX_PATH] = {};
    inner_.GetSystemDirectory(real, sizeof(real));
    return std::string(real) + text.substr(shownSystemDirectory.size());
}

platform::Handle FaultyFiles::CreateFile(const char* path, uint32_t desiredAccess, uint32_t shareMode,
                                         uint32_t creationDisposition, uint32_t flagsAndAttributes) {
    bool isTarget = IsTarget(path);
    if (isTarget && creationDisposition == platform::CREATE_ALWAYS) {
        ++createAlwaysCalls;
        if (failCreate) return platform::InvalidHandle();
    }
    platform::Handle file =
        inner_.CreateFile(RealPath(path).c_str(), desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
    if (isTarget && file != platform::InvalidHandle()) targetHandles_.insert(file);
    return file;
}

int FaultyFiles::WriteFile(platform::Handle file, const void* buffer, uint32_t count, uint32_t* countWritten) {
    if ((failWriteHalfWay || shortWrite) && targetHandles_.count(file) != 0) {
        // The half rounds down, so a 5-byte write passes 2 bytes on. With both switches set,
        // shortWrite decides the result.
        int written = inner_.WriteFile(file, buffer, count / 2, countWritten);
        return shortWrite ? written : 0;
    }
    return inner_.WriteFile(file, buffer, count, countWritten);
}

int FaultyFiles::ReadFile(platform::Handle file, void* buffer, uint32_t count, uint32_t* countRead) {
    if (failRead && targetHandles_.count(file) != 0) return 0;
    return inner_.ReadFile(file, buffer, count, countRead);
}

int FaultyFiles::FlushFileBuffers(platform::Handle file) {
    if (failFlush && targetHandles_.count(file) != 0) return 0;
    return inner_.FlushFileBuffers(file);
}

int FaultyFiles::MoveFileReplace(const char* from, const char* to) {
    if (failMove && (IsTarget(from) || IsTarget(to))) return 0;
    return inner_.MoveFileReplace(RealPath(from).c_str(), RealPath(to).c_str());
}

int FaultyFiles::CloseHandle(platform::Handle file) {
    // An entry left behind would make a later file with the same handle value fail as a target.
    targetHandles_.erase(file);
    return inner_.CloseHandle(file);
}

}  // namespace testsupport
