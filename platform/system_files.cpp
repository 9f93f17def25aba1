#include "platform/system_files.h"

#include <cstring>

#include "platform/platform.h"

void BuildSystemFilePath(char* path, const char* name) {
    std::memset(path, 0, SYSTEM_FILE_PATH_SIZE);
    platform::Files().GetSystemDirectory(path, platform::MAX_PATH);
    path[platform::MAX_PATH - 1] = '\0';
    size_t length = std::strlen(path);
    std::strncat(path, name, SYSTEM_FILE_PATH_SIZE - length - 1);
    // The twin's system directory is a Linux folder: its files are named, and
    // logged, in that form ("/var/lib/vireon/HVData.bin").
    if (path[0] != '/' || path[length] != '\\') return;
    if (path[length - 1] == '/') {
        std::memmove(path + length, path + length + 1, std::strlen(path + length));
    } else {
        path[length] = '/';
    }
}
