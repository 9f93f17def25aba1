#include "image/eeprom_info.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "agent/agent_state.h"
#include "device/access.h"
#include "flash/detect.h"
#include "flash/dispatch.h"
#include "flash/parallel.h"
#include "image/backup.h"
#include "image/checks.h"
#include "image/probe_head.h"
#include "image/whole_write.h"
#include "image/write_mark.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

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

// Puts the copy into the image and keeps the bytes it covered in saved;
// false when the part is too small to hold it.
bool MirrorTrailingBytes(const BoardContext* board, uint8_t* image, uint8_t* saved) {
    uint32_t totalSize = board->geometry.totalSize;
    if (totalSize < MIRROR_DISTANCE_FROM_END) return false;
    uint32_t target = totalSize - MIRROR_DISTANCE_FROM_END;
    for (uint32_t i = 0; i < MIRRORED_BYTES_COUNT; ++i) {
        saved[i] = image[target + i];
        image[target + i] = image[MIRRORED_BYTES_OFFSET + i];
    }
    return true;
}

void UndoMirror(const BoardContext* board, uint8_t* image, const uint8_t* saved) {
    uint32_t target = board->geometry.totalSize - MIRROR_DISTANCE_FROM_END;
    for (uint32_t i = 0; i < MIRRORED_BYTES_COUNT; ++i) image[target + i] = saved[i];
}

// The start-up read covers the ROM window only; a larger part is read to its
// end once its size is known, so that no write covers bytes never read.
uint32_t ReadBeyondRomWindow(BoardContext* board, uint8_t* image) {
    uint32_t romSize = board->romSize;
    uint32_t totalSize = board->geometry.totalSize;
    if (romSize >= totalSize) return 1;
    if (ReadFlash(board, image + romSize, romSize, totalSize - romSize) != 0) return 1;
    LogMessage("KTXVR: Could not read the flash beyond the ROM window.");
    return 0;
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

}  // namespace

MarkedWrite ReportRestore(uint32_t written) {
    if (written == 1) {
        LogMessage("KTXVR: Full refresh succeeded.");
        RecordRestore(RESTORE_WRITTEN);
        return MarkedWrite::Restored;
    }
    LogMessage("KTXVR: Full refresh failed.");
    RecordRestore(RESTORE_WRITE_FAILED);
    return MarkedWrite::Failed;
}

MarkedWrite FlashBackup(BoardContext* board, uint32_t (*readBackup)(BoardContext* board, uint8_t* destination),
                        BackupFits fits) {
    uint8_t backupImage[MAX_FLASH_SIZE] = {};
    FlashGeometry known = board->geometry;
    if (readBackup(board, backupImage) == 0) {
        RecordRestore(RESTORE_NO_BACKUP);
        return MarkedWrite::Failed;
    }
    if (CheckImageBytes(backupImage, board->geometry.totalSize) == 0) {
        LogMessage("KTXVR: Backup file holds a damaged BIOS image, the flash is left alone.");
        board->geometry = known;
        RecordRestore(RESTORE_NO_BACKUP);
        return MarkedWrite::Failed;
    }
    if (fits != nullptr && !fits(board, backupImage)) {
        board->geometry = known;
        return MarkedWrite::Cleared;
    }
    uint8_t* image = gAgentState.ImageBuffer;
    std::memcpy(image, backupImage, board->geometry.totalSize);
    LogMessage("KTXVR: A valid backup file have been found, use it to flash the BIOS.");
    return ReportRestore(WriteWholeImage(board, image));
}

uint32_t IsProgrammingToolRunning() {
    platform::Handle tool = platform::Mutexes().OpenMutex(platform::SYNCHRONIZE, PROGRAMMING_TOOL_MUTEX);
    if (tool == nullptr) return 0;
    platform::Mutexes().CloseHandle(tool);
    return 1;
}

bool IsEndCopyByte(const BoardContext* board, uint32_t address) {
    uint32_t totalSize = board->geometry.totalSize;
    if (!IsSerialFlashBoard(board) || totalSize < MIRROR_DISTANCE_FROM_END) return false;
    uint32_t copyStart = totalSize - MIRROR_DISTANCE_FROM_END;
    return address >= copyStart && address < copyStart + MIRRORED_BYTES_COUNT;
}

bool BytesHoldImage(const BoardContext* board, const uint8_t* flash, const uint8_t* image, uint32_t offset,
                    uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (!IsEndCopyByte(board, offset + i) && flash[i] != image[offset + i]) return false;
    }
    return true;
}

bool ClearsBitsOfImage(const BoardContext* board, const uint8_t* flash, const uint8_t* image, uint32_t length) {
    for (uint32_t address = 0; address < length; ++address) {
        if (!IsEndCopyByte(board, address) && (image[address] & ~flash[address]) != 0) return true;
    }
    return false;
}

namespace {

// Bits set in the flash and clear in the image: what weak cells lose. None
// when a byte has a bit cleared that the image has set, as only another
// program's data does.
uint32_t CountLostBits(const BoardContext* board, const uint8_t* flash, const uint8_t* image, uint32_t offset,
                       uint32_t length) {
    uint32_t lost = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (IsEndCopyByte(board, offset + i)) continue;
        if ((image[offset + i] & ~flash[i]) != 0) return 0;
        lost += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(flash[i] & ~image[offset + i])));
    }
    return lost;
}

// A corrupted BIOS that still shows its board (its board information block
// whole) takes only that board's backup: two boards of one model share the
// chip and the subsystem id, so the backup kept from a board swapped out
// passes the file's identity check, and writing it would give this board the
// other's BIOS. Only the serial number is compared: a cut write of the
// board's own BIOS may have taken the rest of what identifies it.
bool BackupIsOfTheBoardShown(BoardContext* board, const uint8_t* backupImage) {
    if (MayBeBoardOf(board, gAgentState.ImageBuffer, backupImage) == 1) return true;
    LogMessage("KTXVR: The backup file is another board's, the flash is left alone.");
    return false;
}

}  // namespace

uint32_t FlashStillHolds(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length,
                         uint32_t* lostBits) {
    if (lostBits != nullptr) *lostBits = 0;
    if (offset > MAX_FLASH_SIZE || length > MAX_FLASH_SIZE - offset) return 1;
    // A parallel read delivers the driver's whole blocks from the start of
    // the first; the serial link reads from any address, and a unit's look
    // at the flash costs it no more than the unit.
    uint32_t start = UsesSerialLink(board) ? offset : offset - offset % PARALLEL_BLOCK_SIZE;
    uint32_t skip = offset - start;
    uint8_t readBack[MAX_FLASH_SIZE] = {};
    if (ReadFlash(board, readBack, start, skip + length) == 0) return 0;
    if (lostBits != nullptr) *lostBits = CountLostBits(board, readBack + skip, image, offset, length);
    return BytesHoldImage(board, readBack + skip, image, offset, length) ? 1 : 0;
}

uint32_t FlashHoldsAnotherBios(BoardContext* board, const uint8_t* image, uint32_t unknownOffset,
                               uint32_t unknownLength) {
    uint32_t totalSize = board->geometry.totalSize;
    uint8_t flash[MAX_FLASH_SIZE] = {};
    if (totalSize == 0 || totalSize > MAX_FLASH_SIZE || ReadFlash(board, flash, 0, totalSize) == 0) return 1;
    if (unknownOffset < totalSize) {
        std::memcpy(flash + unknownOffset, image + unknownOffset, std::min(unknownLength, totalSize - unknownOffset));
    }
    if (CheckImageBytes(flash, totalSize) == 0) return 0;
    return ClearsBitsOfImage(board, flash, image, totalSize) ? 1 : 0;
}

namespace {

// The areas of a BIOS that name it, as the image lays them out: its head
// (signature, length, entry), the words that end its first 32 KiB (subsystem
// id, where its board information block lies), that block, and its checksum
// byte.
constexpr uint32_t IDENTITY_HEAD_LENGTH = 256;
constexpr uint32_t IDENTITY_WORDS_OFFSET = 0x7FF8;
constexpr uint32_t IDENTITY_WORDS_LENGTH = 8;
constexpr uint32_t IDENTITY_BLOCK_LENGTH = 128;
constexpr uint32_t IDENTITY_AREA_COUNT = 4;

struct FlashArea {
    uint32_t offset;
    uint32_t length;
};

void IdentityAreas(const uint8_t* image, FlashArea* areas) {
    uint32_t declared = DeclaredImageLength(image);
    areas[0] = {0, IDENTITY_HEAD_LENGTH};
    areas[1] = {IDENTITY_WORDS_OFFSET, IDENTITY_WORDS_LENGTH};
    areas[2] = {InfoBlockOffset(image), IDENTITY_BLOCK_LENGTH};
    areas[3] = {declared - 1, declared != 0 ? 1u : 0u};
}

}  // namespace

bool IsImageIdentityByte(const uint8_t* image, uint32_t address) {
    FlashArea areas[IDENTITY_AREA_COUNT];
    IdentityAreas(image, areas);
    for (const FlashArea& area : areas) {
        if (address >= area.offset && address - area.offset < area.length) return true;
    }
    return false;
}

uint32_t FlashShowsImageIdentity(BoardContext* board, const uint8_t* image) {
    uint32_t totalSize = board->geometry.totalSize;
    if (totalSize == 0 || totalSize > MAX_FLASH_SIZE) return 0;
    FlashArea areas[IDENTITY_AREA_COUNT];
    IdentityAreas(image, areas);
    for (const FlashArea& area : areas) {
        if (area.length == 0 || area.offset >= totalSize) continue;
        uint32_t length = std::min(area.length, totalSize - area.offset);
        if (FlashStillHolds(board, image, area.offset, length) == 0) return 0;
    }
    return 1;
}

uint32_t GetEepromInfo(BoardContext* board, uint8_t* image) {
    LogMessage("KTXVR: Get EEPROM information.");
    uint8_t backupImage[MAX_FLASH_SIZE] = {};
    if (ReadBackupFile(board, backupImage) == 1) {
        if (ReadBeyondRomWindow(board, image) == 0) return 0;
        uint32_t words = board->geometry.totalSize / 4;
        // An image equal to the backup as it stands needs no mirror; a part
        // that keeps no copy at its end (a parallel part on a serial-variant
        // chip) would otherwise differ at every start.
        bool same = CompareDwords(image, backupImage, words).difference == 0;
        uint8_t unmirrored[MIRRORED_BYTES_COUNT] = {};
        bool mirrored = !same && IsSerialFlashBoard(board) && MirrorTrailingBytes(board, image, unmirrored);
        if (same || (mirrored && CompareDwords(image, backupImage, words).difference == 0)) {
            LogMessage("KTXVR: EEPROM information found in backup file is valid, use it.");
            return 1;
        }
        // The board's BIOS with lost bits needs no probe, whose write would
        // put the head back as read, lost bits and all, past the reach of the
        // refresh that writes the backup's image back.
        if (DiffersFromBackupOnlyByLostBits(board, image, backupImage) == 1) {
            LogMessage("KTXVR: The BIOS differs from the backup only by lost bits, its EEPROM information is valid, use it.");
            return 1;
        }
        // A differing image goes on as the board holds it: the probe's
        // restore is checked against it. Nothing of the backup's geometry
        // stays for the detection to leave behind.
        if (mirrored) UndoMirror(board, image, unmirrored);
        board->geometry = FlashGeometry{};
    }
    if (IsProgrammingToolRunning() == 1) {
        LogMessage("KTXVR: Corvash is running.... Get EEPROM information another time");
        return 0;
    }
    if (DetectFlashPart(board, image) == 0) return 0;
    return ReadBeyondRomWindow(board, image);
}

uint32_t RestoreFromBackup(BoardContext* board) {
    LogMessage("KTXVR: Current BIOS is corrupted, try to flash it with the backup.");
    return FlashBackup(board, ReadBackupFile, BackupIsOfTheBoardShown) == MarkedWrite::Restored ? 1 : 0;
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
    if (CheckImageBytes(whole, MAX_FLASH_SIZE) == 0) {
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
