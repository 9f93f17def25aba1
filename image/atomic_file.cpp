/*
 * Reads whole files and replaces files by way of a temporary neighbour. The new contents are
 * written, flushed and closed under the temporary name before the rename, so path names either the
 * old file or the complete new one.
 */
#include "image/atomic_file.h"

#include <cstring>

#include "platform/platform.h"

namespace {
constexpr const char* TEMPORARY_SUFFIX = ".tmp";
constexpr uint32_t SEQUENTIAL_NORMAL = platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_SEQUENTIAL_SCAN;
constexpr uint32_t TEMPORARY_PATH_SIZE = SYSTEM_FILE_PATH_SIZE + 8;

// The zero fill supplies the terminator that strncpy omits when path fills its limit; a longer
// path is cut.
void TemporaryPathOf(const char* path, char (&temporaryPath)[TEMPORARY_PATH_SIZE]) {
    std::memset(temporaryPath, 0, sizeof(temporaryPath));
    std::strncpy(temporaryPath, path, SYSTEM_FILE_PATH_SIZE - 1);
    std::strncat(temporaryPath, TEMPORARY_SUFFIX, sizeof(temporaryPath) - std::strlen(temporaryPath) - 1);
}

}  // namespace

platform::Handle OpenFileForReading(const char* path) {
    return platform::Files().CreateFile(path, platform::GENERIC_READ, 0, platform::OPEN_EXISTING, SEQUENTIAL_NORMAL);
}

// The caller keeps the handle and must close it, whatever the result.
uint32_t ReadOpenFile(platform::Handle file, uint8_t* buffer, uint32_t capacity, uint32_t* size) {
    *size = 0;
    uint32_t fileSize = platform::Files().GetFileSize(file);
    if (fileSize == platform::INVALID_FILE_SIZE || fileSize > capacity) return 0;
    uint32_t countRead = 0;
    if (platform::Files().ReadFile(file, buffer, fileSize, &countRead) == 0 || countRead != fileSize) return 0;
    *size = countRead;
    return 1;
}

ReplaceOutcome ReplaceFileContents(const char* path, const void* data, uint32_t length) {
    char temporaryPath[TEMPORARY_PATH_SIZE];
    TemporaryPathOf(path, temporaryPath);

    platform::FileApi& files = platform::Files();
    platform::Handle file = files.CreateFile(temporaryPath, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                             platform::CREATE_ALWAYS, SEQUENTIAL_NORMAL);
    if (file == platform::InvalidHandle()) return REPLACE_NOT_CREATED;

    // A short write counts as a failure: renaming it over the old file would
    // lose the old contents for a part of the new.
    uint32_t written = 0;
    // Zero bytes written is a failure too, so an empty replacement leaves path untouched.
    bool complete = files.WriteFile(file, data, length, &written) != 0 && written != 0 && written == length;
    complete = complete && files.FlushFileBuffers(file) != 0;
    // CloseHandle stands first so that it runs even after a failed write; the file is open without
    // sharing and must be closed before the rename or the delete.
    complete = files.CloseHandle(file) != 0 && complete;
    complete = complete && files.MoveFileReplace(temporaryPath, path) != 0;
    if (!complete) {
        files.DeleteFile(temporaryPath);
        return REPLACE_NOT_WRITTEN;
    }
    return REPLACE_WRITTEN;
}

void RemoveReplaceLeftover(const char* path) {
    char temporaryPath[TEMPORARY_PATH_SIZE];
    TemporaryPathOf(path, temporaryPath);
    platform::Files().DeleteFile(temporaryPath);
}
