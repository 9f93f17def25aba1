#pragma once

#include <string>

#include "sim/board_file.h"
#include "tools/options.h"

// vireon board create|show ...: writes or prints a simulated board file.
// argv[0] is "create", "show" or "--help".
int RunBoardCommand(int argc, char** argv);

// The chips and part kinds, as a list for a message ("A0, A1, B0, B1, C or D").
std::string ChipChoices();
std::string PartChoices(bool withNone);

// Takes the value of the board setting key (chip, revision, option-byte or
// part) into settings, refusing one that the board file would refuse.
tools::ValueAction BoardSetting(sim::BoardSettings* settings, const std::string& key);

// Writes boardFile for the board and, beside it, the contents file its
// contents key names (the image at imagePath padded with erased bytes, or
// the built-in BIOS when the path is empty). Refuses to replace either file.
// *error is one line.
bool WriteBoardFiles(const std::string& boardFile, const sim::BoardDescription& board, const std::string& imagePath,
                     std::string* error);

// Writes the whole file (made or truncated), or false with the system's
// reason in *error.
bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* error);
