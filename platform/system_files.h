// Paths of the agent's files in the system directory.
#pragma once

#include <cstdint>

#include "platform/types.h"

// Room for the system directory (MAX_PATH) and a file name behind it.
constexpr uint32_t SYSTEM_FILE_PATH_SIZE = platform::MAX_PATH + 16;

// The system directory followed by name ("\HVData.bin", say) in a buffer of
// SYSTEM_FILE_PATH_SIZE bytes; empty when the directory cannot be had or the
// whole path does not fit, never cut short. Behind a Linux folder (the
// twin's state folder) the name's backslash becomes a slash.
void BuildSystemFilePath(char* path, const char* name);
