// The Windows build of the simulated board, a test tool, has no openat: it
// opens the files of a board file as they are named.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sim/board_folder.h"

namespace sim {

std::FILE* OpenBeneath(const BoardFolderPath& place, int flags, std::string* error) {
    std::string path = place.Path();
    std::error_code code;
    bool exists = std::filesystem::exists(path, code);
    std::FILE* file = nullptr;
    int access = flags & O_ACCMODE;
    if (!exists && !(flags & O_CREAT)) {
        errno = ENOENT;
    } else if (exists && (flags & O_EXCL)) {
        errno = EEXIST;
    } else if (!exists || (flags & O_TRUNC)) {
        file = std::fopen(path.c_str(), access == O_WRONLY ? "wb" : "w+b");
    } else {
        file = std::fopen(path.c_str(), access == O_RDONLY ? "rb" : "r+b");
    }
    if (file == nullptr) *error = path + ": " + std::strerror(errno);
    return file;
}

std::FILE* OpenBeneathByParts(const BoardFolderPath& place, int flags, std::string* error) {
    return OpenBeneath(place, flags, error);
}

}  // namespace sim
