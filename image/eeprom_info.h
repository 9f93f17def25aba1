// Flash geometry from the backup or the hardware, and restore from the backup.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr const char* PROGRAMMING_TOOL_MUTEX = "CORVASH_MUTEX_NAME";

uint32_t GetEepromInfo(BoardContext* board, uint8_t* image);
uint32_t RestoreFromBackup(BoardContext* board);
