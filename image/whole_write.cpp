#include "image/whole_write.h"

#include "flash/detect.h"
#include "flash/dispatch.h"
#include "image/write_mark.h"
#include "log/log.h"
#include "settings/settings.h"

namespace {

// A serial part is erased whole before a whole write: the part on the board
// must be the one the geometry (the backup's) describes, or its erase and
// pages would be another part's.
bool PartIsTheGeometrys(BoardContext* board) {
    if (SerialPartIsOfKind(board, board->geometry.flashKind)) return true;
    LogMessage("KTXVR: The flash part does not identify as the part of the backup, the flash is left as it is.");
    return false;
}

}  // namespace

uint32_t WriteWholeImage(BoardContext* board, const uint8_t* image) {
    if (!PartIsTheGeometrys(board)) return 0;
    // Without the mark a cut after the erase would leave a part that the next
    // start takes for a missing EEPROM.
    WriteScope scope = ScopeOfWrite(board, image, 0, board->geometry.totalSize);
    RecordPriorChunks(board, &scope);
    if (MarkWrite(scope) == 0) return 0;
    for (uint32_t attempt = 1; attempt <= WHOLE_WRITE_ATTEMPTS; ++attempt) {
        if (WriteFlashImage(board, image) == 1) {
            SetWholeWriteMark(0);
            return 1;
        }
        if (attempt < WHOLE_WRITE_ATTEMPTS)
            LogFormatted("KTXVR: Whole-image write %d of %d failed, write it again.", attempt, WHOLE_WRITE_ATTEMPTS);
    }
    return 0;
}

uint32_t WriteMarkedUnit(UnitWrite write, BoardContext* board, const uint8_t* image, uint32_t index,
                         uint32_t offset, uint32_t length) {
    // A unit costs two saves of the store: this one sets the mark (its record
    // names the unit by the refresh index and is saved once a pass), and the
    // caller's next one clears it once the unit is verified, with the next
    // index in the same save where the store can (a cut then leaves the mark
    // on the unit under way, or the next index with no mark). A failed unit
    // keeps the mark: the whole-image rewrite that answers it clears it.
    if (MarkWrite(ScopeOfUnit(board, image, index, offset, length)) == 0) return 0;
    return write(board, image, index);
}
