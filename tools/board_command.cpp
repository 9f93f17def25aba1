#include "tools/board_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bios_image.h"
#include "sim/board_file.h"
#include "sim/flash_part.h"
#include "tools/options.h"

namespace {

constexpr const char* USAGE =
    "usage: vireon board create FILE --chip A0|A1|B0|B1|C|D [--revision N] [--option-byte 0xNN]\n"
    "                               [--part KIND] [--image BIN]\n"
    "       vireon board show FILE\n"
    "\n"
    "create writes a simulated board file and, beside it, its flash contents file\n"
    "(FILE with the extension .bin), holding BIN or a built-in video BIOS sized to\n"
    "the part. show prints a board file with every default filled in.\n"
    "  --chip C          the board's chip\n"
    "  --revision N      the chip's revision (default 0x80 for C and D, else 0)\n"
    "  --option-byte B   configuration byte 0x43 (default: what the part needs)\n"
    "  --part KIND       serial-a, serial-b, eeprom-32k, eeprom-64k, parallel-32k,\n"
    "                    parallel-64k or none (default: parallel-64k for A, B and\n"
    "                    C of revision 0; for C and D serial-a from revision 0x80\n"
    "                    on, eeprom-64k below it)\n"
    "  --image BIN       the flash contents, at most the part's size (the rest erased)\n"
    "\n"
    "A board file is lines of 'key = value'; show lists every key, the fault\n"
    "settings included, so a copy can be edited by hand.\n";

constexpr const char* SYNTHETIC_SERIAL = "VIRSIM0000000001";

int Failure(const std::string& message) {
    std::fprintf(stderr, "vireon: %s\n", message.c_str());
    return 1;
}

// The image for the part: BIN padded with erased bytes, or the built-in BIOS.
bool ContentsFor(const sim::BoardDescription& board, const std::string& imagePath, std::vector<uint8_t>* contents,
                 std::string* error) {
    uint32_t size = sim::PartSize(board.part);
    if (imagePath.empty()) {
        *contents = sim::MakeSyntheticBios(board.deviceId, size, SYNTHETIC_SERIAL);
        return true;
    }
    std::ifstream in(imagePath, std::ios::binary);
    if (!in) {
        *error = "cannot open the image " + imagePath;
        return false;
    }
    contents->assign(size, 0xFF);
    in.read(reinterpret_cast<char*>(contents->data()), size);
    if (in.bad()) {
        *error = "cannot read the image " + imagePath;
        return false;
    }
    if (in.gcount() == static_cast<std::streamsize>(size) && in.peek() != std::char_traits<char>::eof()) {
        *error = "the image " + imagePath + " is larger than the part (" + std::to_string(size) + " bytes)";
        return false;
    }
    return true;
}

bool WriteWhole(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

int CreateBoard(int argc, char** argv) {
    std::string boardFile;
    std::string imagePath;
    sim::BoardSettings settings;
    for (int i = 0; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (option.rfind("--", 0) != 0) {
            if (!boardFile.empty()) return tools::UsageError("unexpected argument '" + option + "'");
            boardFile = option;
            continue;
        }
        if (i + 1 >= argc) return tools::UsageError("option " + option + " needs a value (see 'vireon board --help')");
        std::string value = argv[++i];
        uint32_t number = 0;
        sim::PartKind kind = sim::PartKind::None;
        if (option == "--chip") {
            if (!sim::ParseChipName(value, &number)) return tools::UsageError("bad --chip '" + value + "' (A0, A1, B0, B1, C or D)");
            settings["chip"] = {value};
        } else if (option == "--revision") {
            if (!sim::ParseBoardNumber(value, 0xFF, &number)) return tools::UsageError("bad --revision '" + value + "' (0 to 255)");
            settings["revision"] = {value};
        } else if (option == "--option-byte") {
            if (!sim::ParseBoardNumber(value, 0xFF, &number)) return tools::UsageError("bad --option-byte '" + value + "' (0x00 to 0xFF)");
            settings["option-byte"] = {value};
        } else if (option == "--part") {
            if (!sim::ParsePartKind(value, &kind)) return tools::UsageError("bad --part '" + value + "'");
            settings["part"] = {value};
        } else if (option == "--image") {
            imagePath = value;
        } else {
            return tools::UsageError("unknown option " + option + " (see 'vireon board --help')");
        }
    }
    if (boardFile.empty()) return tools::UsageError("board create needs a FILE (see 'vireon board --help')");
    if (settings.count("chip") == 0) return tools::UsageError("board create needs --chip (see 'vireon board --help')");

    std::filesystem::path contentsPath(boardFile);
    contentsPath.replace_extension(".bin");
    settings["contents"] = {contentsPath.filename().string()};

    sim::BoardDescription board;
    std::string error;
    if (!sim::DescribeBoard(settings, "vireon board create", &board, &error)) return Failure(error);
    if (board.part == sim::PartKind::None) {
        if (!imagePath.empty()) return tools::UsageError("--image needs a part (the board has --part none)");
        board.contents.clear();
    }
    std::error_code ignored;
    if (std::filesystem::exists(boardFile, ignored)) return Failure(boardFile + " exists; remove it first");

    if (board.part != sim::PartKind::None) {
        if (std::filesystem::exists(contentsPath, ignored))
            return Failure(contentsPath.string() + " exists; remove it first");
        std::vector<uint8_t> contents;
        if (!ContentsFor(board, imagePath, &contents, &error)) return Failure(error);
        if (!WriteWhole(contentsPath.string(), contents.data(), contents.size()))
            return Failure("cannot write " + contentsPath.string());
    }
    std::string text = sim::FormatBoardFile(board);
    if (!WriteWhole(boardFile, text.data(), text.size())) return Failure("cannot write " + boardFile);
    std::printf("vireon: board %s created (chip %s, part %s)\n", boardFile.c_str(), sim::ChipName(board.deviceId),
                sim::PartKindName(board.part));
    return 0;
}

int ShowBoard(int argc, char** argv) {
    std::string boardFile;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argument.rfind("--", 0) == 0) return tools::UsageError("unknown option " + argument + " (see 'vireon board --help')");
        if (!boardFile.empty()) return tools::UsageError("unexpected argument '" + argument + "'");
        boardFile = argument;
    }
    if (boardFile.empty()) return tools::UsageError("board show needs a FILE (see 'vireon board --help')");

    sim::BoardDescription board;
    std::string error;
    if (!sim::ReadBoardFile(boardFile, &board, &error)) return Failure(error);
    std::fputs(sim::FormatBoardFile(board).c_str(), stdout);
    if (board.part != sim::PartKind::None) {
        std::string contentsPath = sim::ResolveContentsPath(boardFile, board.contents);
        std::error_code failed;
        uintmax_t size = std::filesystem::file_size(contentsPath, failed);
        if (failed) {
            std::printf("# contents file %s: missing (made erased on first use)\n", contentsPath.c_str());
        } else {
            std::printf("# contents file %s: %ju bytes (the part holds %u)\n", contentsPath.c_str(), size,
                        sim::PartSize(board.part));
        }
    }
    return 0;
}

}  // namespace

int RunBoardCommand(int argc, char** argv) {
    if (argc < 1) return tools::UsageError("board needs create or show (see 'vireon board --help')");
    std::string action = argv[0];
    if (action == "--help" || action == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (action == "create") return CreateBoard(argc - 1, argv + 1);
    if (action == "show") return ShowBoard(argc - 1, argv + 1);
    return tools::UsageError("unknown board action '" + action + "' (create or show; see 'vireon board --help')");
}
