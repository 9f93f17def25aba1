/*
 * Turns the text of a board file into a board description and back again. One table drives it all:
 * each entry knows how to read its key's value, supply a default and write the value out. Reading
 * takes two steps, first lines into settings that remember their line numbers, then settings into
 * a description in table order, so that a default can build on the keys before it. Errors come
 * back as one line naming the file and, where there is one, the line. A further function copies a
 * file with its power cut switched off.
 */
#include "sim/board_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/board_context.h"

namespace sim {

namespace {

// A board file is a handful of lines; anything far larger is not one.
constexpr std::streamoff BOARD_FILE_LIMIT = 64 * 1024;
// The longest display device name the enumeration can carry.
constexpr size_t DISPLAY_NAME_LIMIT = 31;
// Limits of rom-size for values other than 0, which is allowed as well.
constexpr uint32_t SMALLEST_ROM = 2048;
constexpr uint32_t LARGEST_ROM = 16 * 1024 * 1024;
// Chips C and D from this revision on carry serial flash, found by its
// identification; below it their part is sized by the agent's write probe.
constexpr uint8_t SERIAL_FLASH_REVISION = 0x80;

// A chip's name in board files, its PCI device id, and the revision it gets when the file gives
// none.
struct Chip {
    const char* name;
    uint32_t deviceId;
    uint8_t revision;
};

constexpr Chip CHIPS[] = {
    {"A0", DEVID_A0, 0}, {"A1", DEVID_A1, 0}, {"B0", DEVID_B0, 0},
    {"B1", DEVID_B1, 0}, {"C", DEVID_C, SERIAL_FLASH_REVISION}, {"D", DEVID_D, SERIAL_FLASH_REVISION},
};

// The carriage return counts as a blank, so files with Windows line ends read the same. Text made
// only of blanks gives an empty string.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// digits is a minimum width, padded with zeros: 0x48 with 4 digits gives 0x0048. A 32-bit value
// needs at most 11 bytes with its NUL, so text is large enough.
std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// Case counts: "Yes" is refused. On failure *value is left alone.
bool ParseYesNo(const std::string& text, bool* value) {
    if (text == "yes" || text == "1" || text == "true") {
        *value = true;
        return true;
    }
    if (text == "no" || text == "0" || text == "false") {
        *value = false;
        return true;
    }
    return false;
}

// Gives words that ParseYesNo reads back.
const char* YesNo(bool value) { return value ? "yes" : "no"; }

// A NUL would cut the text short where it is used as a C string (a file
// name, a device name), and no control byte prints back as it was.
bool HasControlByte(const std::string& text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
        // without the cast. With it, UTF-8 text is let through.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A path that stays inside the board file's folder: relative, and no part of
// it "..". Both separators count, as the Windows build reads either.
bool StaysInBoardFolder(const std::string& path) {
    // Refuses absolute paths with either separator, and anything with a colon in second place,
    // such as a Windows drive.
    if (path.empty() || path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':')) return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of("/\\", start);
        // Compares whole path parts, so "a/../b" is refused but "a..b" and "a/..b" pass. After a
        // trailing separator the last part is empty, which passes too.
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Follows what StaysInBoardFolder and HasControlByte check, so a change there needs one here.
constexpr const char* IN_BOARD_FOLDER = "a file name relative to the board file's folder, without '..' and without "
                                        "control characters";

// A power of two shares no bit with the number below it: 0x8000 & 0x7FFF is 0, while 0x6000 &
// 0x5FFF is 0x4000. Zero would pass that test, so it is ruled out first.
bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// One key of the file: how to read its value, what it is when left out, and
// how to write it back. read gives false with *expected saying what fits.
struct Key {
    const char* name;
    // May change the field even when it refuses the value; DescribeBoard can allow this because it
    // works on a copy.
    bool (*read)(const std::string& value, BoardDescription* board, const char** expected);
    // May use only fields whose keys stand earlier in KEYS, as later ones are not settled yet.
    bool (*fill)(BoardDescription* board);  // default; false when the key is required
    // The text should be one that read accepts, so that a written file can be loaded again.
    std::string (*write)(const BoardDescription& board);
    // FormatBoardFile puts "# " before the first line only, so a text with a line break has to
    // carry the mark for its later lines itself.
    const char* comment;                    // written before the key, or null
    bool writtenEmpty = false;              // shown as "key =" when its value is empty
};

// Sets *expected before parsing, so a failure already has its explanation. *field changes only on
// success.
template <uint32_t Max>
bool ReadNumber(const std::string& value, uint32_t* field, const char** expected, const char* range) {
    *expected = range;
    return ParseBoardNumber(value, Max, field);
}

// The default for optional keys whose starting value in BoardDescription already serves.
bool Keep(BoardDescription*) { return true; }

// The order matters: revision takes its default from chip, part from both, and option-byte and
// rom-size from part. A file with only "chip = C" and contents gets revision 0x80 and from that
// the part serial-a. contents may be left out only when the part is none. FormatBoardFile writes
// the keys in this order too.
const Key KEYS[] = {
    {"chip",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "A0, A1, B0, B1, C, D or a 16-bit device id";
         // The number form admits device ids that have no name in CHIPS.
         return ParseChipName(value, &board->deviceId) || ParseBoardNumber(value, 0xFFFF, &board->deviceId);
     },
     [](BoardDescription*) { return false; },
     [](const BoardDescription& board) {
         // An id without a name is written as four hex digits, which the number form reads back.
         const char* name = ChipName(board.deviceId);
         return name != nullptr ? std::string(name) : Hex(board.deviceId, 4);
     },
     nullptr},
    {"revision",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         // Read into 32 bits first, as ReadNumber needs; the limit of 0xFF means the cast below
         // loses nothing.
         uint32_t number = 0;
         if (!ReadNumber<0xFF>(value, &number, expected, "0 to 255")) return false;
         board->revision = static_cast<uint8_t>(number);
         return true;
     },
     [](BoardDescription* board) {
         board->revision = DefaultRevision(board->deviceId);
         return true;
     },
     [](const BoardDescription& board) { return Hex(board.revision, 2); }, nullptr},
    {"part",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "serial-a, serial-b, eeprom-32k, eeprom-64k, parallel-32k, parallel-64k or none";
         return ParsePartKind(value, &board->part);
     },
     [](BoardDescription* board) {
         // By now deviceId and revision are final, given or defaulted.
         board->part = DefaultPart(board->deviceId, board->revision);
         return true;
     },
     [](const BoardDescription& board) { return std::string(PartKindName(board.part)); }, nullptr},
    {"option-byte",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         uint32_t number = 0;
         if (!ReadNumber<0xFF>(value, &number, expected, "0x00 to 0xFF")) return false;
         board->optionByte = static_cast<uint8_t>(number);
         return true;
     },
     [](BoardDescription* board) {
         // Follows the part, so a file that changes only the part gets a matching option byte.
         board->optionByte = DefaultOptionByte(board->part);
         return true;
     },
     [](const BoardDescription& board) { return Hex(board.optionByte, 2); },
     "configuration byte 0x43: 0x48 three address bytes, 0x40 two, 0x00 no part attached"},
    {"word-f4",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->wordF4, expected, "a 32-bit number");
     },
     Keep, [](const BoardDescription& board) { return Hex(board.wordF4, 8); }, nullptr},
    {"rom-size",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         if (!ReadNumber<LARGEST_ROM>(value, &board->romSize, expected, "0 or a power of two from 2048 to 16777216"))
             return false;
         // The parser has already enforced the upper limit. Of the rest, 0 and 4096 pass, 3072 is
         // no power of two, and 1024 is too small.
         return board->romSize == 0 || (IsPowerOfTwo(board->romSize) && board->romSize >= SMALLEST_ROM);
     },
     [](BoardDescription* board) {
         // Left out, the ROM size is that of the part.
         board->romSize = PartSize(board->part);
         return true;
     },
     [](const BoardDescription& board) { return std::to_string(board.romSize); }, nullptr},
    {"contents",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = IN_BOARD_FOLDER;
         board->contents = value;
         // An empty value fails in StaysInBoardFolder, so "contents =" is an error rather than a
         // way to say none.
         return StaysInBoardFolder(value) && !HasControlByte(value);
     },
     [](BoardDescription* board) { return board->part == PartKind::None; },
     [](const BoardDescription& board) { return board.contents; },
     "the part's memory, a raw file of the part's size, relative to this file's folder"},
    {"bus",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         uint32_t number = 0;
         if (!ReadNumber<0xFF>(value, &number, expected, "0 to 255")) return false;
         board->pciBus = static_cast<uint8_t>(number);
         return true;
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.pciBus); }, nullptr},
    {"device",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         // The byte is compared as a whole with bits 15-8 of the configuration address word, so
         // the function number has to match too.
         uint32_t number = 0;
         if (!ReadNumber<0xFF>(value, &number, expected, "0x00 to 0xFF")) return false;
         board->pciDevice = static_cast<uint8_t>(number);
         return true;
     },
     Keep, [](const BoardDescription& board) { return Hex(board.pciDevice, 2); },
     "PCI device byte: device number in bits 7-3, function in bits 2-0"},
    {"display-name",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "a name of 1 to 31 characters, no control characters";
         board->displayName = value;
         // The length is counted in bytes. With its NUL, a name of 31 fills the 32 characters
         // Windows allows for a device name.
         return !value.empty() && value.size() <= DISPLAY_NAME_LIMIT && !HasControlByte(value);
     },
     Keep, [](const BoardDescription& board) { return board.displayName; }, nullptr},
    {"fail-escape",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->faults.failEscapeNumber, expected, "a count, 0 for none");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.faults.failEscapeNumber); },
     "faults: the Nth escape fails; every escape of one function fails; one function answers a wrong count"},
    {"fail-function",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->faults.failFunction, expected, "a function code, 0 for none");
     },
     Keep, [](const BoardDescription& board) { return Hex(board.faults.failFunction, 8); }, nullptr},
    {"wrong-count",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->faults.wrongCountFunction, expected,
                                       "a function code, 0 for none");
     },
     Keep, [](const BoardDescription& board) { return Hex(board.faults.wrongCountFunction, 8); }, nullptr},
    {"no-display",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         // The board then lists no display at all, the second adapter included.
         return ParseYesNo(value, &board->faults.noDisplayDevice);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.faults.noDisplayDevice)); }, nullptr},
    {"no-primary",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         // Has no effect together with no-display, which already empties the list.
         return ParseYesNo(value, &board->faults.noPrimaryDisplay);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.faults.noPrimaryDisplay)); }, nullptr},
    {"no-enumeration",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         return ParseYesNo(value, &board->faults.enumerationUnavailable);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.faults.enumerationUnavailable)); },
     nullptr},
    {"io-disabled",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         // Clears only the I/O enable bit in the starting command register; memory decoding stays
         // on.
         return ParseYesNo(value, &board->faults.ioDisabled);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.faults.ioDisabled)); }, nullptr},
    {"named-dc-fails",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         return ParseYesNo(value, &board->faults.namedDcFails);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.faults.namedDcFails)); }, nullptr},
    {"protection-stuck",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         return ParseYesNo(value, &board->partFaults.protectionStuck);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.partFaults.protectionStuck)); },
     "faults of the part"},
    {"busy-never-clears",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         return ParseYesNo(value, &board->partFaults.busyNeverClears);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.partFaults.busyNeverClears)); },
     nullptr},
    {"fail-block-reads",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.failBlockReads, expected, "a count");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.failBlockReads); }, nullptr},
    {"fail-block-writes",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.failBlockWrites, expected, "a count");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.failBlockWrites); }, nullptr},
    {"drop-program",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.dropProgramNumber, expected, "a count, 0 for none");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.dropProgramNumber); },
     nullptr},
    {"drop-program-count",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.dropProgramCount, expected, "a count");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.dropProgramCount); },
     nullptr},
    {"no-identification",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         return ParseYesNo(value, &board->partFaults.noIdentification);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.partFaults.noIdentification)); },
     nullptr},
    {"power-cut-after",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         // When this is not 0, Board::Load prepares the text that sets it back to 0, so the next
         // run does not cut at the same place again.
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.powerCutAfter, expected, "a count, 0 for none");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.powerCutAfter); },
     "power cut: the process ends (status 137) at its Nth flash-changing operation, inside it with tear;\n"
     "# the cut rewrites this file with power-cut-after = 0"},
    {"power-cut-tear",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "yes or no";
         return ParseYesNo(value, &board->partFaults.powerCutTear);
     },
     Keep, [](const BoardDescription& board) { return std::string(YesNo(board.partFaults.powerCutTear)); }, nullptr},
    {"power-cut-seed",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.powerCutSeed, expected, "a 32-bit number");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.powerCutSeed); }, nullptr},
    {"decay",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.decayBitsPerWeek, expected,
                                       "programmed bits a week, 0 for none");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.decayBitsPerWeek); },
     "decay: this many programmed bits a week turn to 1, at cells decay-seed picks; the weeks end at\n"
     "# midnight, counted from the part's first use; what it did is kept beside the contents file (.decay)"},
    {"decay-seed",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->partFaults.decaySeed, expected, "a 32-bit number");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.partFaults.decaySeed); }, nullptr},
    {"trace",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "nothing, or a file name relative to the board file's folder, without '..' and without control "
                     "characters";
         board->trace = value;
         // Unlike contents, an empty value is accepted here and means no trace.
         return (value.empty() || StaysInBoardFolder(value)) && !HasControlByte(value);
     },
     Keep, [](const BoardDescription& board) { return board.trace; },
     "trace: the serial link as a Value Change Dump, or the driver's escapes as text; relative to this file's "
     "folder, empty for none; trace-units 0 runs to the end",
     true},
    {"trace-from",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->traceWindow.first, expected, "a unit index");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.traceWindow.first); }, nullptr},
    {"trace-units",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         return ReadNumber<0xFFFFFFFF>(value, &board->traceWindow.count, expected, "a count, 0 for all");
     },
     Keep, [](const BoardDescription& board) { return std::to_string(board.traceWindow.count); }, nullptr},
    {"trace-time",
     [](const std::string& value, BoardDescription* board, const char** expected) {
         *expected = "compact or virtual";
         // An unknown word returns false and leaves traceTime unchanged.
         if (value == "compact") board->traceTime = TraceTime::Compact;
         else if (value == "virtual") board->traceTime = TraceTime::Virtual;
         else return false;
         return true;
     },
     Keep,
     [](const BoardDescription& board) {
         return std::string(board.traceTime == TraceTime::Compact ? "compact" : "virtual");
     },
     "trace-time: compact: the link's dump from 0, its quiet stretches shortened to 100 ns; virtual: the "
     "virtual clock's nanoseconds"},
};

// Names must match exactly, including case. The result points into KEYS, so it stays valid; null
// means an unknown key.
const Key* FindKey(const std::string& name) {
    for (const Key& key : KEYS) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

// Text from the file as an error line may show it: no control bytes.
std::string Printable(const std::string& text) {
    std::string shown;
    for (char c : text) shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return shown;
}

std::string Where(const std::string& origin, uint32_t line) {
    if (line == 0) return origin + ": ";
    return origin + ":" + std::to_string(line) + ": ";
}

}  // namespace

// Leaves *deviceId alone when the name is unknown, so the caller can go on to try the text as a
// number.
bool ParseChipName(const std::string& name, uint32_t* deviceId) {
    for (const Chip& chip : CHIPS) {
        if (name == chip.name) {
            *deviceId = chip.deviceId;
            return true;
        }
    }
    return false;
}

// Null for an id that isn't in the table; callers must check before making a string of it.
const char* ChipName(uint32_t deviceId) {
    for (const Chip& chip : CHIPS) {
        if (chip.deviceId == deviceId) return chip.name;
    }
    return nullptr;
}

uint8_t DefaultRevision(uint32_t deviceId) {
    for (const Chip& chip : CHIPS) {
        if (chip.deviceId == deviceId) return chip.revision;
    }
    return 0;
}

// D, and C with a revision other than 0, have serial parts: from 0x80 on serial-a, below it
// eeprom-64k. So C at 0x10 gets eeprom-64k, C at 0 parallel-64k, and D at 0 still eeprom-64k.
// Other ids get parallel-64k.
PartKind DefaultPart(uint32_t deviceId, uint8_t revision) {
    if (deviceId == DEVID_D || (deviceId == DEVID_C && revision != 0)) {
        return revision >= SERIAL_FLASH_REVISION ? PartKind::SerialA : PartKind::Eeprom64K;
    }
    return PartKind::Parallel64K;
}

// Reads decimal, or hex after 0x. Base 10 is fixed, so a leading zero does not mean octal: "010"
// is 10. *value is written only on success.
bool ParseBoardNumber(const std::string& text, uint32_t max, uint32_t* value) {
    if (text.empty()) return false;
    // A bare "0x" is too short to count as hex; it is then read as decimal 0 with an "x" left
    // over, and refused.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    // strtoull would skip blanks and accept a sign, turning "-1" into a huge number. Requiring a
    // digit first prevents both.
    if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(digits, &end, hex ? 16 : 10);
    // Refuses overflow of the wide type, trailing text as in "12k", and numbers above max. The
    // type has at least 64 bits, so 4294967296 is seen as too large instead of wrapping to 0.
    if (errno != 0 || *end != 0 || number > max) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// Checks the form of the lines and the key names but not the values, which DescribeBoard judges.
// On failure the settings may hold the lines read so far.
bool ReadBoardSettings(const std::string& path, BoardSettings* settings, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open the board file " + path + ": " + std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 when the position can't be told, so that case is refused here as well.
    if (size < 0 || size > BOARD_FILE_LIMIT) {
        *error = path + ": not a board file (larger than 64 KiB)";
        return false;
    }
    settings->clear();
    std::string text;
    uint32_t lineNumber = 0;
    while (std::getline(in, text)) {
        // Blank and comment lines count too, so the numbers match an editor's and the ones
        // BoardFileWithoutPowerCut counts.
        ++lineNumber;
        std::string line = Trim(text);
        // Only a "#" at the start makes a comment; later in a line it belongs to the value.
        if (line.empty() || line[0] == '#') continue;
        // The first "=" divides the line, so a value may contain more of them.
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            *error = Where(path, lineNumber) + "expected 'key = value', found '" + Printable(line) + "'";
            return false;
        }
        std::string key = Trim(line.substr(0, equals));
        if (FindKey(key) == nullptr) {
            *error = Where(path, lineNumber) + "unknown key '" + Printable(key) + "'";
            return false;
        }
        // A second value is an error instead of silently winning, and each key keeps one line
        // number for later messages.
        if (settings->count(key) != 0) {
            *error = Where(path, lineNumber) + "key '" + key + "' given twice";
            return false;
        }
        (*settings)[key] = BoardSetting{Trim(line.substr(equals + 1)), lineNumber};
    }
    // The loop also ends at the normal end of the file; only bad() tells a failed read from that.
    if (in.bad()) {
        *error = "cannot read the board file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Fills a local board and hands it over at the end, so *description is untouched on failure. Keys
// left out get their defaults, or an error if they are required.
bool DescribeBoard(const BoardSettings& settings, const std::string& origin, BoardDescription* description,
                   std::string* error) {
    BoardDescription board;
    for (const auto& [name, setting] : settings) {
        // ReadBoardSettings has checked this already, but settings built by another caller may
        // hold an unknown name, which the loop over KEYS would pass over in silence.
        if (FindKey(name) == nullptr) {
            *error = Where(origin, setting.line) + "unknown key '" + Printable(name) + "'";
            return false;
        }
    }
    // In table order, so that a default can follow the keys before it.
    for (const Key& key : KEYS) {
        auto given = settings.find(key.name);
        if (given == settings.end()) {
            if (!key.fill(&board)) {
                *error = Where(origin, 0) + "the key '" + key.name + "' is missing";
                return false;
            }
            continue;
        }
        // Starts as an empty string so that the message below never gets a null pointer.
        const char* expected = "";
        if (!key.read(given->second.value, &board, &expected)) {
            *error = Where(origin, given->second.line) + "bad value '" + Printable(given->second.value) + "' for " + key.name +
                     " (" + expected + ")";
            return false;
        }
    }
    *description = board;
    return true;
}

bool ReadBoardFile(const std::string& path, BoardDescription* description, std::string* error) {
    BoardSettings settings;
    return ReadBoardSettings(path, &settings, error) && DescribeBoard(settings, path, description, error);
}

// Writes every setting out, defaults included, so the text doesn't depend on how the defaults are
// worked out later.
std::string FormatBoardFile(const BoardDescription& description) {
    std::ostringstream text;
    text << "# Vireon simulated board\n";
    for (const Key& key : KEYS) {
        std::string value = key.write(description);
        // Leaves out an empty contents, which could not be read back. An empty trace is still
        // written, as "trace =", since its reader accepts that.
        if (value.empty() && !key.writtenEmpty) continue;
        if (key.comment != nullptr) text << "# " << key.comment << "\n";
        text << key.name << (value.empty() ? " =" : " = ") << value << "\n";
    }
    return text.str();
}

// Copies the file line by line instead of formatting a description, which keeps its comments, its
// order and the keys it leaves out. The settings must come from the same file, as only their line
// number marks what to replace.
bool BoardFileWithoutPowerCut(const std::string& path, const BoardSettings& settings, std::string* text,
                              std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open the board file " + path + ": " + std::strerror(errno);
        return false;
    }
    auto cut = settings.find("power-cut-after");
    // Lines are counted from 1, so 0 matches none and a file without the key is copied as it is.
    uint32_t cutLine = cut == settings.end() ? 0 : cut->second.line;
    text->clear();
    std::string line;
    for (uint32_t number = 1; std::getline(in, line); ++number) {
        // Replaces the whole line with its old value. Every line is written with a newline, even a
        // last one that had none.
        if (number == cutLine) line = "power-cut-after = 0";
        *text += line + "\n";
    }
    return true;
}

// Joined to the board file's folder, not the current directory: "boards/a.txt" with "a.bin" gives
// a.bin inside boards. An absolute second path would replace the folder, which StaysInBoardFolder
// rules out for values read from a file.
std::string ResolveContentsPath(const std::string& boardFile, const std::string& contents) {
    return (std::filesystem::path(boardFile).parent_path() / std::filesystem::path(contents)).string();
}

}  // namespace sim
