#include "sim/board_folder.h"

#include <filesystem>

namespace sim {

BoardFolderPath::BoardFolderPath(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        beneath = path;
    } else {
        folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
        beneath = path.substr(slash + 1);
    }
}

std::string BoardFolderPath::Path() const {
    if (folder.empty()) return beneath;
    return folder.back() == '/' ? folder + beneath : folder + "/" + beneath;
}

BoardFolderPath PlaceInBoardFolder(const std::string& boardFile, const std::string& relative) {
    std::string folder = std::filesystem::path(boardFile).parent_path().string();
    std::string beneath = relative;
    for (char& c : beneath)
        if (c == '\\') c = '/';
    return {folder, beneath};
}

}  // namespace sim
