#include "image/eeprom_info.h"

#include "agent/agent_state.h"
#include "device/access.h"
#include "flash/detect.h"
#include "flash/dispatch.h"
#include "image/backup.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/outcomes.h"

namespace {

constexpr uint32_t SERIAL_VARIANT_REVISION = 0x80;

// Image bytes that serial-flash boards also keep near the end of the part.
constexpr uint32_t MIRRORED_BYTES_OFFSET = 0x7FF8;
constexpr uint32_t MIRRORED_BYTES_COUNT = 4;
constexpr uint32_t MIRROR_DISTANCE_FROM_END = 8;

// Option byte bits that choose the flash link of a serial-variant board.
constexpr uint8_t LINK_SELECT_MASK = 0x48;
constexpr uint8_t LINK_SERIAL = 0x48;
constexpr uint8_t LINK_PARALLEL = 0x40;

bool IsSerialFlashBoard(const BoardContext* board) {
    if (board->deviceId == DEVID_C) return board->revisionId >= SERIAL_VARIANT_REVISION;
    return board->deviceId == DEVID_D;
}

void MirrorTrailingBytes(const BoardContext* board, uint8_t* image) {
    uint32_t totalSize = board->geometry.totalSize;
    // A part too small to hold the copy has nowhere to put it.
    if (totalSize < MIRROR_DISTANCE_FROM_END) return;
    uint32_t target = totalSize - MIRROR_DISTANCE_FROM_END;
    for (uint32_t i = 0; i < MIRRORED_BYTES_COUNT; ++i) image[target + i] = image[MIRRORED_BYTES_OFFSET + i];
}

uint32_t DetectFlashPart(BoardContext* board, uint8_t* image) {
    uint32_t deviceId = board->deviceId;
    if (IsFamilyA(deviceId) || IsFamilyB(deviceId)) return DetectParallelFlash(board, image);
    if (deviceId != DEVID_C && deviceId != DEVID_D) return 0;
    if (board->revisionId < SERIAL_VARIANT_REVISION) return DetectParallelFlash(board, image);

    // A failed read leaves 0: no flash part is known then.
    uint8_t optionByte = 0;
    ReadConfigByte(board, OPTION_BYTE_REGISTER, &optionByte);
    uint8_t link = optionByte & LINK_SELECT_MASK;
    if (link == LINK_SERIAL) return DetectSerialFlash(board);
    if (link == LINK_PARALLEL) return DetectParallelFlash(board, image);
    return 0;
}

}  // namespace

uint32_t IsProgrammingToolRunning() {
    platform::Handle tool = platform::Mutexes().OpenMutex(platform::SYNCHRONIZE, PROGRAMMING_TOOL_MUTEX);
    if (tool == nullptr) return 0;
    platform::Mutexes().CloseHandle(tool);
    return 1;
}

uint32_t GetEepromInfo(BoardContext* board, uint8_t* image) {
    LogMessage("KTXVR: Get EEPROM information.");
    uint8_t backupImage[MAX_FLASH_SIZE] = {};
    if (ReadBackupFile(board, backupImage) == 1) {
        if (IsSerialFlashBoard(board)) MirrorTrailingBytes(board, image);
        if (CompareDwords(image, backupImage, board->geometry.totalSize / 4).difference == 0) {
            LogMessage("KTXVR: EEPROM information found in backup file is valid, use it.");
            return 1;
        }
    }
    if (IsProgrammingToolRunning() == 1) {
        LogMessage("KTXVR: Corvash is running.... Get EEPROM information another time");
        return 0;
    }
    return DetectFlashPart(board, image);
}

uint32_t RestoreFromBackup(BoardContext* board) {
    LogMessage("KTXVR: Current BIOS is corrupted, try to flash it with the backup.");
    uint8_t* image = gAgentState.ImageBuffer;
    if (ReadBackupFile(board, image) == 0) {
        RecordRestore(RESTORE_NO_BACKUP);
        return 0;
    }
    LogMessage("KTXVR: A valid backup file have been found, use it to flash the BIOS.");
    if (WriteFlashImage(board, image) == 1) {
        LogMessage("KTXVR: Full refresh succeeded.");
        RecordRestore(RESTORE_WRITTEN);
        return 1;
    }
    LogMessage("KTXVR: Full refresh failed.");
    RecordRestore(RESTORE_WRITE_FAILED);
    return 0;
}
