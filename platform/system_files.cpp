#include "platform/system_files.h"

#include <cstring>

#include "platform/platform.h"

void BuildSystemFilePath(char* path, const char* name) {
    std::memset(path, 0, SYSTEM_FILE_PATH_SIZE);
    platform::Files().GetSystemDirectory(path, platform::MAX_PATH);
    path[platform::MAX_PATH - 1] = '\0';
    std::strncat(path, name, SYSTEM_FILE_PATH_SIZE - std::strlen(path) - 1);
}
