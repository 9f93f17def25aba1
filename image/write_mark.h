// The durable mark of the agent's own flash writes, "VireonWholeWrite", and
// its record, "VireonWholeWriteScope": what the write covers (the image, the
// range of the part, the board, and for a whole write on a part written in
// place the part's chunks as they were). Everything that decides whether a
// start writes the flash back for a mark it finds set is here.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "image/crc32.h"

// A part written in place, page over page with no erase of the whole part
// first, still holds its earlier bytes beyond a cut: the record of a whole
// write on it keeps a CRC-32 of each chunk of the part as it was.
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
    // Non-zero for a unit named by the refresh index: offset is that index
    // times unitStride, so that one record serves every unit of a pass.
    uint32_t unitStride;
    uint32_t priorChunkCount;  // 0, or totalSize / PRIOR_CHUNK_SIZE
    uint32_t priorHashMask;    // the bits of a chunk's CRC-32 the record keeps: 0xFF in the earlier record
    uint32_t priorChunks[MAX_PRIOR_CHUNKS];
};

// The CRC-32 kept of one chunk of PRIOR_CHUNK_SIZE bytes.
uint32_t PriorChunkHash(const uint8_t* chunk);

// The scope of a write of image over offset and length on the board.
WriteScope ScopeOfWrite(const BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length);
// The scope of the refresh unit index (over offset and length): named by the
// refresh index when it is the unit that index stands for.
WriteScope ScopeOfUnit(const BoardContext* board, const uint8_t* image, uint32_t index, uint32_t offset,
                       uint32_t length);
// A whole write on a part written in place records the part's chunks as they
// are before it; without a whole read of the part it records none.
void RecordPriorChunks(BoardContext* board, WriteScope* scope);
// The same write on the same board (the prior chunks aside).
bool SameScope(const WriteScope& a, const WriteScope& b);

enum class ScopeRecord {
    Missing,     // no record: a mark of the earlier form (1 alone)
    Read,        // the scope of the mark
    Unreadable,  // a record that does not parse, fails its CRC or names no range of a part
};
ScopeRecord ReadMarkScope(WriteScope* scope);

// Records the scope, then sets the mark: 1 when the mark stands for this
// write; 0, logged, with the flash to be left as it is.
uint32_t MarkWrite(const WriteScope& scope);

// 1 when image (read at start) is a whole BIOS and the part does not hold the
// backup's: not what an interrupted write of the agent's own leaves.
uint32_t FlashHoldsBiosOtherThanBackup(BoardContext* board, const uint8_t* image);

enum class MarkedWrite {
    Cleared,     // the mark did not fit: cleared, the start goes on as any other
    Restored,    // the marked range written again from the backup, which is now in image
    Failed,      // writing it failed; the mark stays
    Unreadable,  // the flash could not be read; nothing written, the mark stays
};
// A start that finds the mark set. Its write is finished from the backup
// only on the board the backup is of, as the board itself says (the chip
// and subsystem id of its configuration space, the identity its flash still
// shows), with the backup holding the marked image and a flash that differs
// from that image only inside the marked range. A mark of the earlier form
// (1 alone), or one whose record cannot be read, writes the backup of this
// board unless the flash holds data that its write cannot have left.
MarkedWrite FinishMarkedWrite(BoardContext* board, uint8_t* image);
