#include "image/eeprom_info.h"

#include <cstring>

#include "agent/agent_state.h"
#include "device/access.h"
#include "flash/detect.h"
#include "flash/dispatch.h"
#include "image/backup.h"
#include "image/checks.h"
#include "image/probe_head.h"
#include "image/whole_write.h"
#include "log/log.h"
#include "platform/platform.h"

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

enum class Detection { None, Serial, WriteProbe };

Detection DetectionFor(BoardContext* board) {
    uint32_t deviceId = board->deviceId;
    if (IsFamilyA(deviceId) || IsFamilyB(deviceId)) return Detection::WriteProbe;
    if (deviceId != DEVID_C && deviceId != DEVID_D) return Detection::None;
    if (board->revisionId < SERIAL_VARIANT_REVISION) return Detection::WriteProbe;

    // A failed read leaves 0: no flash part is known then.
    uint8_t optionByte = 0;
    ReadConfigByte(board, OPTION_BYTE_REGISTER, &optionByte);
    uint8_t link = optionByte & LINK_SELECT_MASK;
    if (link == LINK_SERIAL) return Detection::Serial;
    if (link == LINK_PARALLEL) return Detection::WriteProbe;
    return Detection::None;
}

// The probe writes over the BIOS head: the head is kept in a file first, so
// that a start after a cut can put it back. The file goes once the part is
// found whole again.
uint32_t ProbeKeepingTheHead(BoardContext* board, uint8_t* image) {
    if (KeepProbeHead(image) == 0) return 0;
    uint32_t detected = DetectParallelFlash(board, image);
    if (detected == 1) ForgetProbeHead();
    return detected;
}

uint32_t DetectFlashPart(BoardContext* board, uint8_t* image) {
    switch (DetectionFor(board)) {
    case Detection::Serial:
        return DetectSerialFlash(board);
    case Detection::WriteProbe:
        return ProbeKeepingTheHead(board, image);
    case Detection::None:
        break;
    }
    return 0;
}

uint32_t FlashBackupImage(BoardContext* board, const uint8_t* image) {
    LogMessage("KTXVR: A valid backup file have been found, use it to flash the BIOS.");
    if (WriteWholeImage(board, image) == 1) {
        LogMessage("KTXVR: Full refresh succeeded.");
        return 1;
    }
    LogMessage("KTXVR: Full refresh failed.");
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
    if (ReadBackupFile(board, image) == 0) return 0;
    return FlashBackupImage(board, image);
}

uint32_t RestoreProbedHead(BoardContext* board, uint8_t* image) {
    uint8_t head[PROBE_HEAD_LENGTH];
    if (ReadProbeHead(head) == 0) return 0;
    if (DetectionFor(board) != Detection::WriteProbe) return 0;
    // The kept head must complete the BIOS on the board: then this very image
    // is what the probe found there.
    uint8_t whole[MAX_FLASH_SIZE];
    std::memcpy(whole, image, MAX_FLASH_SIZE);
    std::memcpy(whole, head, PROBE_HEAD_LENGTH);
    if (ImageChecksumOk(whole, 0, DeclaredImageLength(whole)) == 0 || IsRomSignature(whole) == 0) {
        LogMessage("KTXVR: The BIOS head kept before the write probe does not fit the BIOS, not used.");
        return 0;
    }
    LogMessage("KTXVR: The write probe left the BIOS head overwritten, put it back.");
    std::memcpy(image, head, PROBE_HEAD_LENGTH);
    uint32_t restored = ProbeParallelFlash(board, head, image);
    // The start goes on as any other: its own geometry comes from the backup
    // or a new probe.
    board->geometry = FlashGeometry{};
    if (restored == 0) {
        LogMessage("KTXVR: The BIOS head could not be put back.");
        return 0;
    }
    ForgetProbeHead();
    LogMessage("KTXVR: The BIOS head has been put back.");
    return 1;
}

uint32_t RestoreAfterWholeWrite(BoardContext* board) {
    LogMessage("KTXVR: The last whole-image write did not finish, flash the BIOS with the backup.");
    uint8_t* image = gAgentState.ImageBuffer;
    if (ReadBackupFileOfChip(board, image) == 0) return 0;
    return FlashBackupImage(board, image);
}
