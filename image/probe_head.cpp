/*
 * Saves the first PROBE_HEAD_LENGTH bytes of an image to a file in the system directory, reads
 * them back and deletes the file; the functions share no state but that file.
 */
#include "image/probe_head.h"

#include "flash/detect.h"
#include "image/atomic_file.h"
#include "log/log.h"
#include "platform/platform.h"

uint32_t KeepProbeHead(const uint8_t* image) {
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, PROBE_HEAD_FILE_NAME);
    if (ReplaceFileContents(path, image, PROBE_HEAD_LENGTH) == REPLACE_WRITTEN) return 1;
    LogWithPath("KTXVR: Could not keep the BIOS head before the write probe in: ", path);
    return 0;
}

uint32_t ReadProbeHead(uint8_t* head) {
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, PROBE_HEAD_FILE_NAME);
    platform::Handle file = OpenFileForReading(path);
    if (file == platform::InvalidHandle()) return 0;
    uint32_t size = 0;
    uint32_t read = ReadOpenFile(file, head, PROBE_HEAD_LENGTH, &size);
    platform::Files().CloseHandle(file);
    // A file of another length is refused even when the read succeeds; head may already be
    // overwritten by then.
    return read == 1 && size == PROBE_HEAD_LENGTH ? 1 : 0;
}

void ForgetProbeHead() {
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, PROBE_HEAD_FILE_NAME);
    platform::Files().DeleteFile(path);
}
