#include "agent/verification.h"

#include <cstring>

#include "agent/agent_state.h"
#include "agent/refresh_engine.h"
#include "flash/dispatch.h"
#include "image/backup.h"
#include "image/checks.h"
#include "image/eeprom_info.h"
#include "image/kept_backups.h"
#include "image/probe_head.h"
#include "image/raw_copy.h"
#include "image/write_mark.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

namespace {

constexpr intptr_t ACCEPT_WINDOW = 0;
constexpr intptr_t REFUSE_WINDOW = -1;
constexpr uint32_t SERIAL_VARIANT_REVISION = 0x80;
constexpr uint32_t ADMITTED_PAGE_SIZE = 64;

// Every way out of OnCreate leaves its outcome for the operator.
intptr_t Refuse(uint32_t outcome) {
    RecordStartOutcome(outcome);
    return REFUSE_WINDOW;
}

intptr_t StartRefresh(platform::WindowHandle window, uint32_t outcome) {
    LogMessage("KTXVR: Start automatic refresh.");
    if (StartRefreshTimer(window) == 0) return Refuse(OUTCOME_TIMER_FAILED);
    RecordStartOutcome(outcome);
    return ACCEPT_WINDOW;
}

// The ROM window may be smaller than the image it starts: the rest that the
// image declares is read too, so that its checks see the whole of it. A part
// that ends before it keeps the bytes of the window alone.
void ReadDeclaredImage(BoardContext* board, uint8_t* image, uint32_t readLength) {
    if (readLength < 2 || HasRomSignature(image) == 0) return;
    uint32_t declared = DeclaredImageLength(image);
    uint32_t end = declared <= MAX_FLASH_SIZE ? declared : MAX_FLASH_SIZE;
    if (end <= readLength) return;
    if (ReadFlash(board, image + readLength, readLength, end - readLength) == 0)
        std::memset(image + readLength, 0, end - readLength);
}

// A mark the start sets aside leaves its write's range on the flash as the
// cut left it, for the refresh to write over. A mark that names no range may
// stand for a write of any of the part.
void NoteInterruptedRange(uint32_t* offset, uint32_t* length) {
    WriteScope scope;
    *offset = 0;
    *length = MAX_FLASH_SIZE;
    if (ReadMarkScope(&scope) != ScopeRecord::Read) return;
    *offset = scope.offset;
    *length = scope.length;
}

}  // namespace

bool AdmittedToRefresh(const BoardContext& board) {
    if (board.deviceId == DEVID_C && board.revisionId >= SERIAL_VARIANT_REVISION) return true;
    if (board.deviceId == DEVID_D) return true;
    return board.geometry.pageSize == ADMITTED_PAGE_SIZE;
}

intptr_t OnCreate(platform::WindowHandle window) {
    AgentState& state = gAgentState;
    BoardContext* board = &state.board;
    uint8_t* image = state.ImageBuffer;

    if (IsProgrammingToolRunning()) {
        LogMessage("KTXVR: Corvash is running, Vireon will close");
        return Refuse(OUTCOME_TOOL_RUNNING);
    }
    // The image buffer holds the largest part; a board claiming more is read as far as it fits.
    uint32_t readLength = board->romSize <= MAX_FLASH_SIZE ? board->romSize : MAX_FLASH_SIZE;
    uint32_t read = ReadFlash(board, image, 0, readLength);
    if (EepromPresent(board) == 0) {
        LogMessage("KTXVR: No EEPROM found for the current board, Vireon.exe will close.");
        return Refuse(OUTCOME_NO_EEPROM);
    }
    // An image that did not arrive whole would be taken for a corrupted BIOS
    // and written over, or kept as the backup: the flash is left alone.
    if (read == 0) {
        LogMessage("KTXVR: Could not read the BIOS from the flash, Vireon.exe will close.");
        return Refuse(OUTCOME_READ_FAILED);
    }
    ReadDeclaredImage(board, image, readLength);
    if (GetWholeWriteMark() != 0) {
        // The agent's own write was cut short or failed: the part may read
        // erased or half written, with no identity left to match. It is
        // finished only where the mark says it was the agent's.
        uint32_t interruptedOffset = 0;
        uint32_t interruptedLength = 0;
        NoteInterruptedRange(&interruptedOffset, &interruptedLength);
        switch (FinishMarkedWrite(board, image)) {
        case MarkedWrite::Restored:
            return StartRefresh(window, OUTCOME_RESTORED);
        case MarkedWrite::Failed:
            return Refuse(OUTCOME_RESTORE_FAILED);
        case MarkedWrite::Unreadable:
            return Refuse(OUTCOME_READ_FAILED);
        case MarkedWrite::Cleared:
            state.interruptedOffset = interruptedOffset;
            state.interruptedLength = interruptedLength;
            break;
        }
    }
    // A board whose backup was kept when another took its place is back:
    // its own backup is what a restore must write and the image is compared
    // with, not the other board's, so it is the backup again before either.
    ReturnKeptBackup(board, image);
    if (IsImageErased(image, readLength) == 1) {
        LogMessage("KTXVR: BIOS bytes are all set to 0xff => No EEPROM was found. Vireon.exe will close");
        return Refuse(OUTCOME_ERASED);
    }
    if (CheckImage(board, image, 0) == 1) {
        // The head is whole: a copy kept by an earlier probe is of no more use.
        ForgetProbeHead();
    } else if (RestoreProbedHead(board, image) == 0) {
        // A write probe cut short changed only the head, and its kept copy
        // brings back this very BIOS, newer than any backup; otherwise a
        // corrupted BIOS restored from the backup refreshes with the backup's geometry.
        if (RestoreFromBackup(board) == 0) return Refuse(OUTCOME_RESTORE_FAILED);
        return StartRefresh(window, OUTCOME_RESTORED);
    }
    WriteRawImageCopy(board, image);
    if (NeedsRefresh(board, image) == 0) {
        LogMessage("KTXVR: Current VGA board doesn't need to be refreshed, Vireon.exe will close");
        return Refuse(OUTCOME_NOT_NEEDED);
    }
    if (GetEepromInfo(board, image) == 0) {
        LogMessage("KTXVR: Unable to get EEPROM information\n");
        return Refuse(OUTCOME_NO_GEOMETRY);
    }
    if (!AdmittedToRefresh(*board)) {
        UpdateBackupIfChanged(board, image);
        return Refuse(OUTCOME_NOT_ADMITTED);
    }
    return StartRefresh(window, OUTCOME_REFRESH_STARTED);
}
