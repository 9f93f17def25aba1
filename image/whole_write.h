// Rewriting the whole part from the image in memory, under the durable
// "whole write in progress" mark.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr uint32_t WHOLE_WRITE_ATTEMPTS = 3;

// The mark is set before the erase and cleared once the part is verified; a
// failed or cut write leaves it set for the next start. 1 when written and
// verified; 0 with the flash untouched when the mark cannot be set.
uint32_t WriteWholeImage(BoardContext* board, const uint8_t* image);
using UnitWrite = uint32_t (*)(BoardContext* board, const uint8_t* image, uint32_t index);

// One page or sector of the refresh under the same mark: a cut inside it
// (which may take the image's identity with it) is answered at the next start
// like a cut whole-image write.
uint32_t WriteMarkedUnit(UnitWrite write, BoardContext* board, const uint8_t* image, uint32_t index);
