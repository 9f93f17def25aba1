// The agent's own flash writes under the durable mark (image/write_mark.h):
// the whole part, and one page or sector of the refresh.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr uint32_t WHOLE_WRITE_ATTEMPTS = 3;

// The whole part, under the mark (set before the erase, cleared once the part
// is verified; a failed or cut write leaves it set for the next start). A
// serial part must first identify as the part kind of the geometry. 1 when
// written and verified; 0 with the flash untouched when the part is another
// or the mark cannot be set.
uint32_t WriteWholeImage(BoardContext* board, const uint8_t* image);
using UnitWrite = uint32_t (*)(BoardContext* board, const uint8_t* image, uint32_t index);

// One page or sector (index, covering offset and length) under the same
// mark, which stays set: 1 when written and verified, the caller then clears
// the mark with its next save; 0 with the mark set.
uint32_t WriteMarkedUnit(UnitWrite write, BoardContext* board, const uint8_t* image, uint32_t index,
                         uint32_t offset, uint32_t length);
