// Finding the flash part's geometry on the hardware.
#pragma once

#include <cstdint>

#include "device/board_context.h"

// The geometries of the two serial parts, the only ones the serial link serves.
constexpr FlashGeometry SERIAL_A_GEOMETRY = {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
constexpr FlashGeometry SERIAL_B_GEOMETRY = {128, 131072, FLASH_KIND_SERIAL_B, 5000, 1024, 4, 32768, 256};

uint32_t DetectSerialFlash(BoardContext* board);
uint32_t DetectParallelFlash(BoardContext* board, const uint8_t* reference);
