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

// The lines and the record of a restore's write (1 when it went through).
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

// Whether the flash may take the backup's image (with the backup's geometry
// in the board); false leaves it as it is.
using BackupFits = bool (*)(BoardContext* board, const uint8_t* backupImage);

// ImageBuffer keeps the board's image until the backup's is known to be
// whole and sound (and to fit, when asked); then the backup's image goes
// into it and onto the flash. Cleared when it does not fit.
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

}  // namespace

uint32_t IsProgrammingToolRunning() {
    platform::Handle tool = platform::Mutexes().OpenMutex(platform::SYNCHRONIZE, PROGRAMMING_TOOL_MUTEX);
    if (tool == nullptr) return 0;
    platform::Mutexes().CloseHandle(tool);
    return 1;
}

namespace {

// The copy a serial-flash board keeps near the end of its part: the agent
// may have put it into the image, so the flash need not hold it yet.
bool IsEndCopyByte(const BoardContext* board, uint32_t address) {
    uint32_t totalSize = board->geometry.totalSize;
    if (!IsSerialFlashBoard(board) || totalSize < MIRROR_DISTANCE_FROM_END) return false;
    uint32_t copyStart = totalSize - MIRROR_DISTANCE_FROM_END;
    return address >= copyStart && address < copyStart + MIRRORED_BYTES_COUNT;
}

// 1 when flash bytes read from offset equal the image's over length bytes.
bool BytesHoldImage(const BoardContext* board, const uint8_t* flash, const uint8_t* image, uint32_t offset,
                    uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (!IsEndCopyByte(board, offset + i) && flash[i] != image[offset + i]) return false;
    }
    return true;
}

// Erasing sets a flash byte's bits and programming clears them toward the
// image, and a weak cell loses its charge to read as set: so neither a write
// of the image cut short nor lost bits ever leave a bit clear that the image
// has set. A byte that does was written with other data, by another program.
bool ClearsBitsOfImage(const BoardContext* board, const uint8_t* flash, const uint8_t* image, uint32_t length) {
    for (uint32_t address = 0; address < length; ++address) {
        if (!IsEndCopyByte(board, address) && (image[address] & ~flash[address]) != 0) return true;
    }
    return false;
}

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

// Where the flash still shows a board's identity (its board information
// block whole), it must be the image's: a cut write leaves that block the
// image's, erased or torn, never another board's.
bool FlashShowsTheImagesBoard(const BoardContext* board, const uint8_t* flash, const uint8_t* image) {
    BoardIdentity shown = {};
    GetBoardInfo(board, flash, &shown.chipId, &shown.checksumByte, &shown.subsystemId, shown.serialNumber);
    if (shown.serialNumber[0] == 0) return true;
    BoardIdentity expected = {};
    GetBoardInfo(board, image, &expected.chipId, &expected.checksumByte, &expected.subsystemId,
                 expected.serialNumber);
    return std::strcmp(shown.serialNumber, expected.serialNumber) == 0 && shown.subsystemId == expected.subsystemId;
}

// A corrupted BIOS that still shows its board (its board information block
// whole) takes only that board's backup: two boards of one model share the
// chip and the subsystem id, so the backup kept from a board swapped out
// passes the file's identity check, and writing it would give this board the
// other's BIOS. Only the serial number is compared: a cut write of the
// board's own BIOS may have taken the rest of what identifies it. A block
// too damaged to show it still has every set bit of its own serial number.
bool BackupIsOfTheBoardShown(BoardContext* board, const uint8_t* backupImage) {
    const uint8_t* flash = gAgentState.ImageBuffer;
    BoardIdentity shown = {};
    BoardIdentity kept = {};
    GetBoardInfo(board, flash, &shown.chipId, &shown.checksumByte, &shown.subsystemId, shown.serialNumber);
    GetBoardInfo(board, backupImage, &kept.chipId, &kept.checksumByte, &kept.subsystemId, kept.serialNumber);
    bool same = shown.serialNumber[0] != 0 ? std::strcmp(shown.serialNumber, kept.serialNumber) == 0
                                            : MayHoldSerialNumberOf(flash, backupImage) == 1;
    if (same) return true;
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

namespace {

// The range of the part that a unit write at offset and length covers, the
// unit's index by the geometry's unit; false for a range that is no unit.
bool UnitIndexOf(const FlashGeometry& geometry, uint32_t offset, uint32_t length, uint32_t* index) {
    uint32_t unit = geometry.totalSize == MAX_FLASH_SIZE ? SECTOR_SIZE : geometry.pageSize;
    uint32_t unitLength = geometry.totalSize == MAX_FLASH_SIZE ? geometry.sectorSize : geometry.pageSize;
    if (unit == 0 || offset % unit != 0 || length != unitLength) return false;
    *index = offset / unit;
    return true;
}

uint32_t WriteUnitOfGeometry(BoardContext* board, const uint8_t* image, uint32_t index) {
    if (board->geometry.totalSize == MAX_FLASH_SIZE) return WriteFlashSector(board, image, index);
    return WriteFlashPage(board, image, index, 1);
}

// Outside the range the flash holds the image; inside it a cut write may
// have left anything.
bool DiffersOnlyInside(const BoardContext* board, const uint8_t* flash, const uint8_t* image, const WriteScope& scope) {
    for (uint32_t address = 0; address < scope.totalSize; ++address) {
        bool inside = address >= scope.offset && address - scope.offset < scope.length;
        if (!inside && !IsEndCopyByte(board, address) && flash[address] != image[address]) return false;
    }
    return true;
}

// A whole write on a part written in place, cut, leaves every chunk of the
// part with the image's bytes or with the part's bytes from before, but for
// the page it was writing. A flash that passes the image checks that way is
// the cut write's, however its checksum came out, not another program's BIOS.
bool FlashIsTheCutWritesMix(const BoardContext* board, const uint8_t* flash, const uint8_t* image,
                            const WriteScope& scope) {
    if (scope.priorChunkCount == 0) return false;
    uint32_t page = std::max(board->geometry.pageSize, PRIOR_CHUNK_SIZE);
    bool cutPageSeen = false;
    uint32_t cutPage = 0;
    for (uint32_t chunk = 0; chunk < scope.priorChunkCount; ++chunk) {
        uint32_t offset = chunk * PRIOR_CHUNK_SIZE;
        if (BytesHoldImage(board, flash + offset, image, offset, PRIOR_CHUNK_SIZE) ||
            PriorChunkHash(flash + offset) == scope.priorChunks[chunk])
            continue;
        if (cutPageSeen && offset / page != cutPage) return false;
        cutPageSeen = true;
        cutPage = offset / page;
    }
    return true;
}

MarkedWrite ClearMark(const char* reason) {
    LogMessage(reason);
    SetWholeWriteMark(0);
    return MarkedWrite::Cleared;
}

// Why the flash is not the marked write's to finish (null when it is), with
// the unit's index for a unit; *unreadable when the flash cannot be read.
// The whole part is read here, so that the write after it has the stack.
const char* ReasonToKeepTheFlash(BoardContext* board, const uint8_t* backupImage, const WriteScope& scope,
                                 uint32_t* index, bool* unreadable) {
    uint8_t flash[MAX_FLASH_SIZE] = {};
    if (ReadFlash(board, flash, 0, scope.totalSize) == 0) {
        *unreadable = true;
        return nullptr;
    }
    bool whole = scope.offset == 0 && scope.length == scope.totalSize;
    if (!whole && !UnitIndexOf(board->geometry, scope.offset, scope.length, index))
        return "KTXVR: The range of the interrupted write is no unit of the part, it is not written back.";
    if (!FlashShowsTheImagesBoard(board, flash, backupImage))
        return "KTXVR: The interrupted write was made on another board, it is not written back.";
    if (!DiffersOnlyInside(board, flash, backupImage, scope))
        return "KTXVR: The flash differs from the interrupted write's image outside its range, it is kept.";
    if (CheckImageBytes(flash, scope.totalSize) == 1 && ClearsBitsOfImage(board, flash, backupImage, scope.totalSize) &&
        !FlashIsTheCutWritesMix(board, flash, backupImage, scope))
        return "KTXVR: The flash holds another whole BIOS than the interrupted write's, it is kept.";
    if (BytesHoldImage(board, flash, backupImage, 0, scope.totalSize))
        return "KTXVR: The flash holds the image of the interrupted write, nothing to write back.";
    return nullptr;
}

MarkedWrite FinishScopedWrite(BoardContext* board, uint8_t* image, const WriteScope& scope) {
    if (scope.chipId != board->deviceId || !SerialPartIsOfKind(board, scope.flashKind))
        return ClearMark("KTXVR: The interrupted write was made on another board, it is not written back.");
    FlashGeometry known = board->geometry;
    uint8_t backupImage[MAX_FLASH_SIZE] = {};
    if (ReadBackupFileOfChip(board, backupImage) == 0 || board->geometry.totalSize != scope.totalSize ||
        board->geometry.flashKind != scope.flashKind ||
        ImageDigest(backupImage, scope.totalSize) != scope.digest) {
        board->geometry = known;
        return ClearMark("KTXVR: The backup does not hold the image of the interrupted write, it is not written back.");
    }
    uint32_t index = 0;
    bool unreadable = false;
    const char* kept = ReasonToKeepTheFlash(board, backupImage, scope, &index, &unreadable);
    if (unreadable) {
        board->geometry = known;
        LogMessage("KTXVR: Could not read the BIOS from the flash, Vireon.exe will close.");
        return MarkedWrite::Unreadable;
    }
    if (kept != nullptr) {
        board->geometry = known;
        return ClearMark(kept);
    }
    bool whole = scope.offset == 0 && scope.length == scope.totalSize;
    std::memcpy(image, backupImage, scope.totalSize);
    if (whole) {
        LogMessage("KTXVR: The last whole-image write did not finish, flash the BIOS with the backup.");
        return ReportRestore(WriteWholeImage(board, image));
    }
    LogFormatted("KTXVR: The last refresh unit #%d did not finish, write it again from the backup.", index);
    return ReportRestore(WriteMarkedUnit(WriteUnitOfGeometry, board, image, index, scope.offset, scope.length));
}

// A mark of the earlier form names no image or range: any backup of the chip
// is written, as long as the flash shows no other board and the serial part
// is the backup's.
bool FlashIsOfTheBackupsBoard(BoardContext* board, const uint8_t* backupImage) {
    uint8_t flash[MAX_FLASH_SIZE] = {};
    if (ReadFlash(board, flash, 0, board->geometry.totalSize) == 1 &&
        FlashShowsTheImagesBoard(board, flash, backupImage) && SerialPartIsOfKind(board, board->geometry.flashKind))
        return true;
    LogMessage("KTXVR: The interrupted write was made on another board, it is not written back.");
    SetWholeWriteMark(0);
    return false;
}

MarkedWrite FinishUnscopedWrite(BoardContext* board, uint8_t* image) {
    if (FlashHoldsBiosOtherThanBackup(board, image) == 1)
        return ClearMark("KTXVR: The flash holds another whole BIOS than the interrupted write's, it is kept.");
    LogMessage("KTXVR: The last whole-image write did not finish, flash the BIOS with the backup.");
    return FlashBackup(board, ReadBackupFileOfChip, FlashIsOfTheBackupsBoard);
}

}  // namespace

uint32_t FlashHoldsBiosOtherThanBackup(BoardContext* board, const uint8_t* image) {
    // A part that fails the checks is what an interrupted write leaves.
    if (CheckImage(board, image, 0) == 0) return 0;
    uint8_t backupImage[MAX_FLASH_SIZE] = {};
    FlashGeometry known = board->geometry;
    // With no backup there is nothing else to put there.
    uint32_t other = 1;
    if (ReadBackupFileOfChip(board, backupImage) == 1) other = FlashHoldsAnotherBios(board, backupImage, 0, 0);
    board->geometry = known;
    return other;
}

MarkedWrite FinishMarkedWrite(BoardContext* board, uint8_t* image) {
    WriteScope scope = {};
    if (ReadMarkScope(&scope) == 1) return FinishScopedWrite(board, image, scope);
    return FinishUnscopedWrite(board, image);
}
