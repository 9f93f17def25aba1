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
// A start that finds the BIOS corrupted after a write probe that was cut
// short: the kept head, when it completes the image read at start (image),
// is put back by the probe. 1 when the part holds that image again; the
// board's geometry is left empty either way.
uint32_t RestoreProbedHead(BoardContext* board, uint8_t* image);
// A start after a whole-image write that did not finish: the backup of the
// board's chip is written whatever identity the part shows now.
uint32_t RestoreAfterWholeWrite(BoardContext* board);
