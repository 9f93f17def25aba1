/*
 * Keeps a plain file copy of an image: the image's declared length sets how much is kept, and the
 * file is replaced only when it cannot be read or is found to differ.
 */
#include "image/raw_copy.h"

#include <cstring>

#include "image/atomic_file.h"
#include "image/backup.h"
#include "image/checks.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {
}  // namespace

uint32_t ReadWholeFile(const char* path, uint8_t* buffer, uint32_t* size) {
    *size = 0;
    platform::Handle file = OpenFileForReading(path);
    if (file == platform::InvalidHandle()) return 0;
    std::memset(buffer, 0, sizeof(uint32_t));
    uint32_t read = ReadOpenFile(file, buffer, RAW_COPY_BUFFER_SIZE, size);
    platform::Files().CloseHandle(file);
    return read;
}

// Returns 1 only when the file was replaced by this call; an unchanged copy gives 0 just as a
// failure does.
uint32_t WriteRawImageCopy(BoardContext*, const uint8_t* image) {
    uint32_t length = DeclaredImageLength(image);
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, RAW_COPY_FILE_NAME);
    LogWithPath("KTXVR: Write BIOS backup to a file named: ", path);

    // A copy too large for the buffer is not read: it cannot equal any image and is rewritten.
    uint8_t existing[RAW_COPY_BUFFER_SIZE];
    uint32_t existingSize = 0;
    // The size test must precede the compare: it keeps CompareDwords within the bytes read, as the
    // rest of existing is uninitialized.
    if (ReadWholeFile(path, existing, &existingSize) == 1 && existingSize == length &&
        CompareDwords(existing, image, length / 4).difference == 0) {
        LogWithPath("KTXVR: Don't need to create the file: ", path);
        return 0;
    }

    switch (ReplaceFileContents(path, image, length)) {
    case REPLACE_NOT_CREATED:
        return 0;
    case REPLACE_WRITTEN:
        LogFormatted("KTXVR: Backup file %s successfully written.", path);
        return 1;
    case REPLACE_NOT_WRITTEN:
        break;
    }
    LogWithPath("KTXVR: Could write to the backup file: ", path);
    return 0;
}
