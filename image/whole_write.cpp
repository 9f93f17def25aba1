#include "image/whole_write.h"

#include "flash/dispatch.h"
#include "log/log.h"
#include "settings/settings.h"

uint32_t WriteWholeImage(BoardContext* board, const uint8_t* image) {
    // Without the mark a cut after the erase would leave a part that the next
    // start takes for a missing EEPROM.
    if (SetWholeWriteMark(1) == 0) {
        LogMessage("KTXVR: Could not mark the whole-image write, the flash is left as it is.");
        return 0;
    }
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

uint32_t WriteMarkedUnit(UnitWrite write, BoardContext* board, const uint8_t* image, uint32_t index) {
    if (SetWholeWriteMark(1) == 0) {
        LogMessage("KTXVR: Could not mark the whole-image write, the flash is left as it is.");
        return 0;
    }
    // A failed unit keeps the mark: the whole-image rewrite that answers it clears it.
    if (write(board, image, index) == 0) return 0;
    SetWholeWriteMark(0);
    return 1;
}
