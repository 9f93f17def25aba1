// Flash geometry from the backup or the hardware, and restore from the backup.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr const char* PROGRAMMING_TOOL_MUTEX = "CORVASH_MUTEX_NAME";

// 1 while the programming tool holds its mutex; the mutex is only tested.
uint32_t IsProgrammingToolRunning();

// image is ImageBuffer (MAX_FLASH_SIZE bytes).
uint32_t GetEepromInfo(BoardContext* board, uint8_t* image);
uint32_t RestoreFromBackup(BoardContext* board);
