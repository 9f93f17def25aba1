// Finding the flash part's geometry on the hardware.
#pragma once

#include <cstdint>

#include "device/board_context.h"

uint32_t DetectSerialFlash(BoardContext* board);
uint32_t DetectParallelFlash(BoardContext* board, const uint8_t* reference);
