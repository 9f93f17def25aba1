// The text file that describes a simulated board: lines of "key = value",
// blank lines and "#" comments. Keys left out take the defaults of the chip
// and its part.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/board_folder.h"
#include "sim/board_trace.h"
#include "sim/flash_part.h"

namespace sim {

// Faults of the board and its driver, beside the part's own (PartFaults).
struct BoardFaults {
    uint32_t failEscapeNumber = 0;    // the Nth escape the driver receives fails; 0: none
    uint32_t failFunction = 0;        // every escape of this function code fails; 0: none
    uint32_t wrongCountFunction = 0;  // this function answers a count one short (9x: status 0); 0: none
    bool noDisplayDevice = false;     // the enumeration finds nothing, no device context opens
    bool noPrimaryDisplay = false;    // the board's display device lacks the primary flag
    bool enumerationUnavailable = false;
    bool ioDisabled = false;          // the command register's I/O enable bit is clear
    bool namedDcFails = false;        // a device context opens only as "DISPLAY"
};

struct BoardDescription {
    uint32_t deviceId = 0;
    uint8_t revision = 0;
    uint8_t optionByte = 0;       // configuration byte 0x43
    uint32_t wordF4 = 0;          // configuration word 0xF4
    uint32_t romSize = 0;         // expansion ROM size: 0 or a power of two from 2048
    PartKind part = PartKind::None;
    std::string contents;         // relative to the board file's folder, never absolute nor with ".."
    uint8_t pciBus = 1;
    uint8_t pciDevice = 0;        // device number in bits 7-3, function in bits 2-0
    std::string displayName = "\\\\.\\DISPLAY1";
    BoardFaults faults;
    PartFaults partFaults;
    std::string trace;            // trace file, relative as contents is; empty: none
    TraceWindow traceWindow;
    TraceTime traceTime = TraceTime::Compact;
};

struct BoardSetting {
    std::string value;
    uint32_t line = 0;  // 0: not from a file
};
using BoardSettings = std::map<std::string, BoardSetting>;

// Chip names of the board file and the command line: A0, A1, B0, B1, C, D.
bool ParseChipName(const std::string& name, uint32_t* deviceId);
// Null for a device id without a name.
const char* ChipName(uint32_t deviceId);
uint8_t DefaultRevision(uint32_t deviceId);
// A part the agent can serve on such a chip: families A and B, and C of
// revision 0, sit on the parallel link; C and D from revision 0x80 on carry
// serial flash; below that, C and D carry a serial EEPROM.
PartKind DefaultPart(uint32_t deviceId, uint8_t revision);

// A whole unsigned number, decimal or 0x-hexadecimal, at most max.
bool ParseBoardNumber(const std::string& text, uint32_t max, uint32_t* value);

// Reads the settings of a board file. *error is one line naming the file (and
// line) for a missing, oversized or unreadable file, a line that is not
// "key = value", an unknown key or a key given twice.
bool ReadBoardSettings(const std::string& path, BoardSettings* settings, std::string* error);
// Interprets settings with the defaults; *error names the key and the value refused.
bool DescribeBoard(const BoardSettings& settings, const std::string& origin, BoardDescription* description,
                   std::string* error);
// Both steps on a file.
bool ReadBoardFile(const std::string& path, BoardDescription* description, std::string* error);

// The file text for a description, every key written.
std::string FormatBoardFile(const BoardDescription& description);
// The text of a board file whose settings are at hand, with the line of
// power-cut-after set to 0 and every other line as it stands; false with
// *error when the file cannot be read.
bool BoardFileWithoutPowerCut(const std::string& path, const BoardSettings& settings, std::string* text,
                              std::string* error);
// Where a file that a board file names (contents, trace) lives.
std::string ResolveContentsPath(const std::string& boardFile, const std::string& contents);

}  // namespace sim
