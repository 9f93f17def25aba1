#include "tools/board_command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/board_context.h"
#include "sim/bios_image.h"
#include "sim/board_file.h"
#include "sim/flash_part.h"
#include "tools/options.h"

namespace {

constexpr const char* SYNTHETIC_SERIAL = "VIRSIM0000000001";

int Failure(const std::string& message) {
    std::fprintf(stderr, "vireon: %s\n", message.c_str());
    return 1;
}

// The image for the part: BIN padded with erased bytes, or the built-in BIOS.
bool ContentsFor(const sim::BoardDescription& board, const std::string& imagePath, std::vector<uint8_t>* contents,
                 std::string* error) {
    // WriteBoardFiles calls this just for a board that has a part, so the size is that of a real
    // part and never of PartKind::None.
    uint32_t size = sim::PartSize(board.part);
    if (imagePath.empty()) {
        *contents = sim::MakeSyntheticBios(board.deviceId, size, SYNTHETIC_SERIAL);
        return true;
    }
    std::FILE* in = std::fopen(imagePath.c_str(), "rb");
    if (in == nullptr) {
        *error = "cannot open the image " + imagePath + ": " + std::strerror(errno);
        return false;
    }
    // The buffer starts at the part's full size in 0xFF, and the read overlays its beginning. For
    // a part of 65536 bytes, an image of 40000 leaves bytes 40000 to 65535 erased.
    contents->assign(size, 0xFF);
    size_t got = std::fread(contents->data(), 1, size, in);
    bool failed = std::ferror(in) != 0;
    // errno is saved at once, because fgetc and fclose below may change it before the message is
    // built.
    int reason = errno;
    // One more byte is asked for when the part is already full. An image of exactly the part's
    // size meets the end of the file here and is accepted; one byte more makes it too long.
    bool longer = !failed && got == size && std::fgetc(in) != EOF;
    std::fclose(in);
    if (failed) {
        *error = "cannot read the image " + imagePath + ": " + std::strerror(reason);
        return false;
    }
    if (longer) {
        *error = "the image " + imagePath + " is larger than the part (" + std::to_string(size) + " bytes)";
        return false;
    }
    return true;
}

// The whole file, or false with the system's reason.
// A new file beneath its folder (never through a link, nor over a file that
// is there), 0600 whatever the umask: a board's flash is its owner's.
bool WriteWhole(const sim::BoardFolderPath& place, const void* data, size_t size, std::string* error) {
    std::string problem;
    std::FILE* out = sim::OpenBeneath(place, O_WRONLY | O_CREAT | O_EXCL, &problem);
    if (out == nullptr) {
        *error = "cannot write " + problem;
        return false;
    }
    bool written = std::fwrite(data, 1, size, out) == size;
    int reason = errno;
    if (std::fclose(out) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (!written) *error = "cannot write " + place.Path() + ": " + std::strerror(reason);
    return written;
}

// The folder and its missing parents, 0700 whatever the umask.
bool MakeBoardFolder(const std::filesystem::path& folder, std::string* error) {
    std::filesystem::path made;
    for (const std::filesystem::path& part : folder) {
        made /= part;
        struct stat info = {};
        if (mkdir(made.c_str(), 0700) == 0) continue;
        if (errno == EEXIST && stat(made.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) errno = ENOTDIR;
        if (errno != EEXIST) {
            *error = "cannot create the folder " + made.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The order of this table is the order of the choices in help and error messages. A part kind
// missing here is missing from those lists, though ParsePartKind decides what is accepted.
const sim::PartKind PART_KINDS[] = {sim::PartKind::SerialA,     sim::PartKind::SerialB,     sim::PartKind::Eeprom32K,
                                     sim::PartKind::Eeprom64K,   sim::PartKind::Parallel32K, sim::PartKind::Parallel64K,
                                     sim::PartKind::None};
const uint32_t CHIPS[] = {DEVID_A0, DEVID_A1, DEVID_B0, DEVID_B1, DEVID_C, DEVID_D};


int CreateBoard(int argc, char** argv) {
    std::string boardFile;
    std::string imagePath;
    sim::BoardSettings settings;
    const tools::Command command = {
        "board create",
        "FILE",
        "Writes a simulated board file FILE and, beside it, its flash contents file\n"
        "(FILE with the extension .bin), holding BIN or a built-in video BIOS sized\n"
        "to the part. A board file is lines of 'key = value'; 'vireon board show'\n"
        "lists every key, the fault settings included, so a copy can be edited by hand.\n"
        "Exit status: 0 made, 1 a file cannot be read or written, 2 usage error.",
        {
            {"--chip", "C", "the board's chip (required): " + ChipChoices(), BoardSetting(&settings, "chip")},
            {"--revision", "N", "the chip's revision, 0 to 255 (default 0x80 for C and D, else 0)",
             BoardSetting(&settings, "revision")},
            {"--option-byte", "N", "configuration byte 0x43, 0 to 255, e.g. 0x48 (default: what the part needs)",
             BoardSetting(&settings, "option-byte")},
            {"--part", "KIND",
             "the flash part: " + PartChoices(true) +
                 " (default: parallel-64k for A, B and C of revision 0; for C and D serial-a from revision 0x80 on, "
                 "eeprom-64k below it)",
             BoardSetting(&settings, "part")},
            {"--image", "BIN", "the flash contents, at most the part's size (the rest erased)",
             tools::TakePath(&imagePath)},
        },
        tools::TakeOneFile(&boardFile),
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (boardFile.empty()) return tools::UsageError("board create needs a FILE (see 'vireon board create --help')");
    if (settings.count("chip") == 0) {
        return tools::UsageError("board create needs --chip, one of " + ChipChoices() +
                                 " (see 'vireon board create --help')");
    }

    std::filesystem::path contentsPath(boardFile);
    contentsPath.replace_extension(".bin");
    settings["contents"] = {contentsPath.filename().string()};
    sim::BoardDescription board;
    std::string error;
    if (!sim::DescribeBoard(settings, "vireon board create", &board, &error)) return tools::UsageError(error);
    if (board.part == sim::PartKind::None && !imagePath.empty()) {
        return tools::UsageError("--image needs a part (the board has --part none)");
    }
    if (!WriteBoardFiles(boardFile, board, imagePath, &error)) return Failure(error);
    std::printf("vireon: board %s created (chip %s of revision 0x%02X, part %s)\n", boardFile.c_str(),
                sim::ChipName(board.deviceId), board.revision, sim::PartKindName(board.part));
    if (board.part != sim::PartKind::None) {
        std::string made = imagePath.empty() ? "a built-in video BIOS" : imagePath + ", the rest erased";
        std::printf("vireon: its flash contents %s: %u bytes, %s\n",
                    sim::ResolveContentsPath(boardFile, board.contents).c_str(), sim::PartSize(board.part),
                    made.c_str());
    }
    return 0;
}

int ShowBoard(int argc, char** argv) {
    std::string boardFile;
    const tools::Command command = {
        "board show",
        "FILE",
        "Prints the board file FILE with every default filled in, and the size of\n"
        "its contents file ('man vireon' explains each key).\n"
        "Exit status: 0 shown, 1 the file cannot be read or is not a board file, 2 usage error.",
        {},
        tools::TakeOneFile(&boardFile),
    };
    if (std::optional<int> status = tools::ParseCommandLine(command, argc, argv)) return *status;
    if (boardFile.empty()) return tools::UsageError("board show needs a FILE (see 'vireon board show --help')");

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

bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* error) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    bool written = out != nullptr && std::fwrite(data, 1, size, out) == size;
    int reason = errno;
    if (out != nullptr && std::fclose(out) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (!written) *error = "cannot write " + path + ": " + std::strerror(reason);
    return written;
}

// Returns an action that keeps its own copy of the key but a plain pointer to the map, so the map
// must outlive the action. The parsed number or kind serves just to judge the value; the map
// stores the text as typed. For revision, "0x80" is stored as "0x80", while "256" is refused and
// leaves the map unchanged.
tools::ValueAction BoardSetting(sim::BoardSettings* settings, const std::string& key) {
    return [settings, key](const std::string& value, std::string* expected) {
        uint32_t number = 0;
        sim::PartKind kind = sim::PartKind::None;
        bool valid = false;
        if (key == "chip") {
            *expected = ChipChoices();
            valid = sim::ParseChipName(value, &number);
        } else if (key == "part") {
            *expected = PartChoices(true);
            valid = sim::ParsePartKind(value, &kind);
        } else {
            *expected = "a number from 0 to 255 (0x00 to 0xFF)";
            // Every key other than chip and part is treated as a byte, so a new setting of another
            // sort needs a branch of its own.
            valid = sim::ParseBoardNumber(value, 0xFF, &number);
        }
        // Assignment replaces an earlier value, so when an option is given twice the last one
        // counts.
        if (valid) (*settings)[key] = {value};
        return valid;
    };
}

std::string ChipChoices() {
    std::vector<std::string> names;
    // ChipName can return null for an id it does not know, and a string cannot be built from null,
    // so CHIPS must hold only ids that it names.
    for (uint32_t chip : CHIPS) names.push_back(sim::ChipName(chip));
    return tools::ListChoices(names);
}

std::string PartChoices(bool withNone) {
    std::vector<std::string> names;
    for (sim::PartKind kind : PART_KINDS)
        if (withNone || kind != sim::PartKind::None) names.push_back(sim::PartKindName(kind));
    return tools::ListChoices(names);
}

bool WriteBoardFiles(const std::string& boardFile, const sim::BoardDescription& board, const std::string& imagePath,
                     std::string* error) {
    std::error_code ignored;
    if (std::filesystem::exists(boardFile, ignored)) {
        *error = boardFile + " exists; remove it first";
        return false;
    }
    // The board's folder is made as needed, so that a new board needs no mkdir first.
    std::filesystem::path folder = std::filesystem::path(boardFile).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ignored) && !MakeBoardFolder(folder, error))
        return false;
    if (board.part != sim::PartKind::None) {
        std::string contentsPath = sim::ResolveContentsPath(boardFile, board.contents);
        if (std::filesystem::exists(contentsPath, ignored)) {
            *error = contentsPath + " exists; remove it first";
            return false;
        }
        std::vector<uint8_t> contents;
        if (!ContentsFor(board, imagePath, &contents, error)) return false;
        if (!WriteWhole(sim::PlaceInBoardFolder(boardFile, board.contents), contents.data(), contents.size(), error))
            return false;
    }
    std::string text = sim::FormatBoardFile(board);
    if (!WriteWhole(boardFile, text.data(), text.size(), error)) return false;
    return true;
}

// The handlers get argv moved past the action, so they see just their own options and operands. An
// argc of 0 gives an empty action and a usage error.
int RunBoardCommand(int argc, char** argv) {
    std::string action = argc >= 1 ? argv[0] : "";
    if (action == "create") return CreateBoard(argc - 1, argv + 1);
    if (action == "show") return ShowBoard(argc - 1, argv + 1);
    if (action == "--help" || action == "-h") {
        char help[] = "--help";
        // Help for "board" is the help of both actions. Each handler is run with a lone --help,
        // which makes ParseCommandLine print and return 0 before a file is touched.
        char* helpArgv[] = {help, nullptr};
        CreateBoard(1, helpArgv);
        std::fputs("\n", stdout);
        return ShowBoard(1, helpArgv);
    }
    if (action == "--version") {
        std::printf("%s\n", tools::VersionLine());
        return 0;
    }
    if (action.empty()) return tools::UsageError("board needs create or show (see 'vireon board --help')");
    return tools::UsageError("unknown board action '" + action + "': expected create or show (see 'vireon board --help')");
}
