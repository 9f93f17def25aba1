// The files a board file names (contents, trace), reached beneath the board
// file's folder and never through a link, so that a link inside the folder
// cannot lead the flash or the trace out of it.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

// A file that a board file names, as the board reaches it: beneath its
// folder. A whole path stands for its last part beneath its own folder.
struct BoardFolderPath {
    BoardFolderPath() = default;
    BoardFolderPath(std::string folderIn, std::string beneathIn)
        : folder(std::move(folderIn)), beneath(std::move(beneathIn)) {}
    // Implicit, as any path names its last part beneath its own folder.
    BoardFolderPath(const std::string& path);
    BoardFolderPath(const char* path) : BoardFolderPath(std::string(path)) {}

    bool empty() const { return beneath.empty(); }
    // The whole path, for messages.
    std::string Path() const;

    std::string folder;   // as named; empty: the current folder
    std::string beneath;  // relative, "/"-separated
};

// The file of a board file's key (contents, trace) beneath the board file's folder.
BoardFolderPath PlaceInBoardFolder(const std::string& boardFile, const std::string& relative);

// Opens a file beneath its folder. On POSIX no link is followed on the way or
// at its end (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else one part at a time with O_NOFOLLOW), and only a regular
// file with one link is opened, without blocking first: a link inside the
// board's folder never leads the flash or the trace out of it, and a FIFO is
// never waited on. O_TRUNC truncates only after those checks. The Windows
// build, a test tool, opens the file as named.
// flags as open(2) takes them (O_RDONLY, O_RDWR, O_WRONLY, O_CREAT, O_EXCL,
// O_TRUNC); a file is made 0600 whatever the umask. Null with *error naming
// the file and the reason; a missing file leaves errno ENOENT.
std::FILE* OpenBeneath(const BoardFolderPath& place, int flags, std::string* error);
// The same, one part at a time, as on a kernel without openat2.
std::FILE* OpenBeneathByParts(const BoardFolderPath& place, int flags, std::string* error);

}  // namespace sim
