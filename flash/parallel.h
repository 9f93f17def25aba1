// Parallel flash through the display driver's block functions, with paced retries.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "flash/range.h"

constexpr uint32_t PARALLEL_BLOCK_SIZE = 256;
constexpr uint32_t DRIVER_ATTEMPTS = 48;
constexpr uint32_t DRIVER_RETRY_PAUSE_MS = 1250;

uint32_t ParallelRead(BoardContext* board, uint8_t* destination, uint32_t offset, uint32_t length);
uint32_t ParallelWrite(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length);
