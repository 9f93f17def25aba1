#include "platform/system_files.h"

#include <cstring>

#include "platform/platform.h"

void BuildSystemFilePath(char* path, const char* name) {
    std::memset(path, 0, SYSTEM_FILE_PATH_SIZE);
    uint32_t length = platform::Files().GetSystemDirectory(path, platform::MAX_PATH);
    // A directory that did not fit gives 0 (or the size it needs), and a name
    // that does not fit would name another file: either way the path stays
    // empty, which opens nothing, rather than "\HVData.bin" at the top of
    // the disk or a name cut short.
    size_t nameLength = std::strlen(name);
    if (length == 0 || length >= platform::MAX_PATH || length + nameLength >= SYSTEM_FILE_PATH_SIZE) {
        path[0] = '\0';
        return;
    }
    std::memcpy(path + length, name, nameLength + 1);
    // The twin's system directory is a Linux folder: its files are named, and
    // logged, in that form ("/var/lib/vireon/HVData.bin").
    if (path[0] != '/' || path[length] != '\\') return;
    if (path[length - 1] == '/') {
        std::memmove(path + length, path + length + 1, std::strlen(path + length));
    } else {
        path[length] = '/';
    }
}
