// The agent's own flash writes under the durable mark "VireonWholeWrite",
// and what the mark covers ("VireonWholeWriteScope"): the image written,
// the range of the part, and the board.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr uint32_t WHOLE_WRITE_ATTEMPTS = 3;

// A part written in place, page over page with no erase of the whole part
// first, still holds its earlier bytes beyond a cut: the scope of a whole
// write on it keeps a short hash of each chunk of the part as it was.
constexpr uint32_t PRIOR_CHUNK_SIZE = 64;
constexpr uint32_t MAX_PRIOR_CHUNKS = MAX_FLASH_SIZE / PRIOR_CHUNK_SIZE;

struct WriteScope {
    uint32_t digest;     // ImageDigest of the image's totalSize bytes
    uint32_t totalSize;  // of the part, as the geometry gives it
    uint32_t offset;     // the range written: a unit, or 0 and totalSize
    uint32_t length;
    uint32_t chipId;     // the board: its chip, the image's identity, its part kind
    uint32_t subsystemId;
    uint32_t flashKind;
    char serialNumber[17];
    uint32_t priorChunkCount;  // 0, or totalSize / PRIOR_CHUNK_SIZE
    uint8_t priorChunks[MAX_PRIOR_CHUNKS];
};

// CRC-32 (IEEE) of length bytes.
uint32_t ImageDigest(const uint8_t* image, uint32_t length);
// The scope of a write of image over offset and length on the board.
WriteScope ScopeOfWrite(const BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length);
bool SameScope(const WriteScope& a, const WriteScope& b);
// The hash kept of one chunk of PRIOR_CHUNK_SIZE bytes.
uint8_t PriorChunkHash(const uint8_t* chunk);
// 1 with the scope of the mark; 0 for a mark of the earlier form (1 alone)
// or a stored scope that makes no sense. The prior chunks are part of the
// scope only for a whole write on a part written in place.
uint32_t ReadMarkScope(WriteScope* scope);

// The whole part, under the mark (set before the erase, cleared once the part
// is verified; a failed or cut write leaves it set for the next start). A
// serial part must first identify as the part kind of the geometry. 1 when
// written and verified; 0 with the flash untouched when the part is another
// or the mark cannot be set.
uint32_t WriteWholeImage(BoardContext* board, const uint8_t* image);
using UnitWrite = uint32_t (*)(BoardContext* board, const uint8_t* image, uint32_t index);

// One page or sector (index, covering offset and length) under the same mark.
uint32_t WriteMarkedUnit(UnitWrite write, BoardContext* board, const uint8_t* image, uint32_t index,
                         uint32_t offset, uint32_t length);
