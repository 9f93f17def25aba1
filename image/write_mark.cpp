#include "image/write_mark.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/access.h"
#include "flash/detect.h"
#include "flash/dispatch.h"
#include "image/backup.h"
#include "image/checks.h"
#include "image/eeprom_info.h"
#include "image/whole_write.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "settings/outcomes.h"
#include "settings/settings.h"

namespace {

// The digest of the image the agent holds, taken once for every unit of a
// pass. It is keyed to the bytes themselves, so that any change of
// ImageBuffer, by whichever path (a restore, the mirror of a serial board's
// end copy, a probe), makes the next scope compute it again; the comparison
// costs a small part of the CRC.
struct HeldImageDigest {
    bool known;
    uint32_t length;
    uint32_t digest;
    uint8_t bytes[MAX_FLASH_SIZE];
};
HeldImageDigest gHeldDigest;

uint32_t DigestOfHeldImage(const uint8_t* image, uint32_t length) {
    HeldImageDigest& held = gHeldDigest;
    if (held.known && held.length == length && std::memcmp(held.bytes, image, length) == 0) return held.digest;
    held.digest = ImageDigest(image, length);
    held.length = length;
    std::memcpy(held.bytes, image, length);
    held.known = true;
    return held.digest;
}

// The stored record. Formats 1 (a range) and 2 (a whole write with one byte
// of each prior chunk's CRC-32) were written by earlier agents and are still
// read. Format 3: little-endian 32-bit fields (the format and the seven
// numbers), the serial number, the unit stride, the count of prior chunks and
// their CRC-32s, and last the CRC-32 of all the bytes before it.
constexpr uint32_t SCOPE_FORMAT_RANGE = 1;
constexpr uint32_t SCOPE_FORMAT_BYTE_CHUNKS = 2;
constexpr uint32_t SCOPE_FORMAT = 3;
constexpr uint32_t SCOPE_FIELD_COUNT = 8;
constexpr uint32_t SCOPE_SERIAL_SIZE = 16;
constexpr uint32_t SCOPE_HEAD_SIZE = 4 * SCOPE_FIELD_COUNT + SCOPE_SERIAL_SIZE;
constexpr uint32_t STRIDE_OFFSET = SCOPE_HEAD_SIZE;
constexpr uint32_t CHUNK_COUNT_OFFSET = STRIDE_OFFSET + 4;
constexpr uint32_t CHUNKS_OFFSET = CHUNK_COUNT_OFFSET + 4;
constexpr uint32_t SCOPE_RECORD_CAPACITY = CHUNKS_OFFSET + 4 * MAX_PRIOR_CHUNKS + 4;
constexpr uint32_t FULL_HASH = 0xFFFFFFFF;
constexpr uint32_t BYTE_HASH = 0xFF;

// The record's length in bytes.
uint32_t EncodeScope(const WriteScope& scope, uint8_t* record) {
    std::memset(record, 0, SCOPE_RECORD_CAPACITY);
    // A unit named by the refresh index stores no offset: the index gives it.
    uint32_t offset = scope.unitStride != 0 ? 0 : scope.offset;
    const uint32_t fields[SCOPE_FIELD_COUNT] = {SCOPE_FORMAT, scope.digest, scope.totalSize,   offset,
                                                scope.length, scope.chipId, scope.subsystemId, scope.flashKind};
    for (uint32_t i = 0; i < SCOPE_FIELD_COUNT; ++i) StoreLittleEndian32(record + 4 * i, fields[i]);
    std::memcpy(record + 4 * SCOPE_FIELD_COUNT, scope.serialNumber, SCOPE_SERIAL_SIZE);
    StoreLittleEndian32(record + STRIDE_OFFSET, scope.unitStride);
    StoreLittleEndian32(record + CHUNK_COUNT_OFFSET, scope.priorChunkCount);
    for (uint32_t chunk = 0; chunk < scope.priorChunkCount; ++chunk)
        StoreLittleEndian32(record + CHUNKS_OFFSET + 4 * chunk, scope.priorChunks[chunk]);
    uint32_t end = CHUNKS_OFFSET + 4 * scope.priorChunkCount;
    StoreLittleEndian32(record + end, ImageDigest(record, end));
    return end + 4;
}

bool SamePriorChunks(const WriteScope& a, const WriteScope& b) {
    return a.priorChunkCount == b.priorChunkCount && a.priorHashMask == b.priorHashMask &&
           std::memcmp(a.priorChunks, b.priorChunks, sizeof(a.priorChunks[0]) * a.priorChunkCount) == 0;
}

uint32_t UnitStrideOf(const FlashGeometry& geometry) {
    return geometry.totalSize == MAX_FLASH_SIZE ? SECTOR_SIZE : geometry.pageSize;
}

// Reads the chunks of a record of format 2 or 3; false when the count or the
// record's length do not fit a whole write of the part.
bool DecodePriorChunks(const uint8_t* record, uint32_t length, uint32_t format, WriteScope* read) {
    uint32_t countOffset = format == SCOPE_FORMAT ? CHUNK_COUNT_OFFSET : SCOPE_HEAD_SIZE;
    uint32_t chunksOffset = countOffset + 4;
    uint32_t width = format == SCOPE_FORMAT ? 4 : 1;
    if (length < chunksOffset) return false;
    uint32_t count = LoadLittleEndian32(record + countOffset);
    if (count > MAX_PRIOR_CHUNKS || length < chunksOffset + width * count) return false;
    bool whole = read->offset == 0 && read->length == read->totalSize && read->unitStride == 0;
    bool expected = format == SCOPE_FORMAT_BYTE_CHUNKS || count != 0;
    if (expected && (!whole || read->totalSize % PRIOR_CHUNK_SIZE != 0 || count != read->totalSize / PRIOR_CHUNK_SIZE))
        return false;
    read->priorChunkCount = count;
    read->priorHashMask = width == 4 ? FULL_HASH : BYTE_HASH;
    for (uint32_t chunk = 0; chunk < count; ++chunk) {
        const uint8_t* hash = record + chunksOffset + width * chunk;
        read->priorChunks[chunk] = width == 4 ? LoadLittleEndian32(hash) : hash[0];
    }
    return true;
}

// Where the flash still shows a board's identity (its board information
// block whole), it must be the image's: a cut write leaves that block the
// image's, erased or torn, never another board's. A block too damaged to
// show one (lost bits, a torn page) must still have every set bit of the
// image's block: a board of the model put in with its own BIOS, decayed,
// shows another serial number there, though no whole one.
bool FlashShowsTheImagesBoard(const BoardContext* board, const uint8_t* flash, const uint8_t* image) {
    BoardIdentity shown = {};
    GetBoardInfo(board, flash, &shown.chipId, &shown.checksumByte, &shown.subsystemId, shown.serialNumber);
    if (shown.serialNumber[0] == 0) return MayHoldBoardBlockOf(flash, image) == 1;
    BoardIdentity expected = {};
    GetBoardInfo(board, image, &expected.chipId, &expected.checksumByte, &expected.subsystemId,
                 expected.serialNumber);
    return std::strcmp(shown.serialNumber, expected.serialNumber) == 0 && shown.subsystemId == expected.subsystemId;
}

constexpr const char* ANOTHER_BOARDS_WRITE =
    "KTXVR: The interrupted write was made on another board, it is not written back.";

// Why the backup's image is not this board's to be written (null when it
// is). A blank or torn flash shows no identity: the board still says its
// subsystem id in configuration space, and a backup of another subsystem is
// another board's, whatever the mark says.
const char* ReasonNotThisBoards(BoardContext* board, const uint8_t* flash, const uint8_t* backupImage) {
    uint32_t subsystemRegister = 0;
    if (!IsSuccess(ReadConfigDword(board, PCI_SUBSYSTEM_REGISTER, &subsystemRegister)))
        return "KTXVR: The board's subsystem id could not be read, the interrupted write is not written back.";
    BoardIdentity backup = {};
    GetBoardInfo(board, backupImage, &backup.chipId, &backup.checksumByte, &backup.subsystemId, backup.serialNumber);
    if (backup.subsystemId != subsystemRegister >> 16)
        return "KTXVR: The backup is of a board with another subsystem id than this one, the interrupted write is "
               "not written back.";
    if (!FlashShowsTheImagesBoard(board, flash, backupImage)) return ANOTHER_BOARDS_WRITE;
    return nullptr;
}

// The log line and the event say why the mark was set aside.
MarkedWrite ClearMark(const char* reason) {
    LogMessage(reason);
    const char* words = std::strncmp(reason, "KTXVR: ", 7) == 0 ? reason + 7 : reason;
    char text[200];
    std::snprintf(text, sizeof(text), "Vireon interrupted flash write set aside: %s", words);
    ReportAgentEvent(platform::EVENTLOG_WARNING_TYPE, EVENT_MARK_SET_ASIDE, text);
    SetWholeWriteMark(0);
    return MarkedWrite::Cleared;
}

// The range of the part that a unit write at offset and length covers, the
// unit's index by the geometry's unit; false for a range that is no unit.
bool UnitIndexOf(const FlashGeometry& geometry, uint32_t offset, uint32_t length, uint32_t* index) {
    uint32_t unit = UnitStrideOf(geometry);
    uint32_t unitLength = geometry.totalSize == MAX_FLASH_SIZE ? geometry.sectorSize : geometry.pageSize;
    if (unit == 0 || offset % unit != 0 || length != unitLength || offset > geometry.totalSize ||
        length > geometry.totalSize - offset)
        return false;
    *index = offset / unit;
    return true;
}

uint32_t WriteUnitOfGeometry(BoardContext* board, const uint8_t* image, uint32_t index) {
    if (board->geometry.totalSize == MAX_FLASH_SIZE) return WriteFlashSector(board, image, index);
    return WriteFlashPage(board, image, index, 1);
}

// Outside the range the flash holds the image, or the image with the bits
// weak cells lost there since the write (set in the flash, clear in the
// image): the part's decay goes on around a cut. Another program's change is
// told where decay cannot go: a bit cleared, a change in the areas that name
// the BIOS, or changes to the BIOS's bytes that keep its byte sum whole, as
// a BIOS is built. Inside the range a cut write may have left anything.
bool DiffersOutsideOnlyByLostBits(const BoardContext* board, const uint8_t* flash, const uint8_t* image,
                                  const WriteScope& scope) {
    uint32_t declared = DeclaredImageLength(image);
    bool biosChanged = false;
    uint8_t sumOfChanges = 0;
    for (uint32_t address = 0; address < scope.totalSize; ++address) {
        bool inside = address >= scope.offset && address - scope.offset < scope.length;
        if (inside || IsEndCopyByte(board, address) || flash[address] == image[address]) continue;
        if ((image[address] & ~flash[address]) != 0 || IsImageIdentityByte(image, address)) return false;
        if (address < declared) {
            biosChanged = true;
            sumOfChanges = static_cast<uint8_t>(sumOfChanges + flash[address] - image[address]);
        }
    }
    return !biosChanged || sumOfChanges != 0;
}

// A whole write on a part written in place, cut, leaves every chunk of the
// part with the image's bytes or with the part's bytes from before, but for
// the page it was writing. A flash that passes the image checks that way is
// the cut write's, however its checksum came out, not another program's BIOS.
// The chunks before are told by their CRC-32: one byte of it (the earlier
// record) lets one changed chunk in 256 pass as unchanged.
bool FlashIsTheCutWritesMix(const BoardContext* board, const uint8_t* flash, const uint8_t* image,
                            const WriteScope& scope) {
    if (scope.priorChunkCount == 0) return false;
    uint32_t page = std::max(board->geometry.pageSize, PRIOR_CHUNK_SIZE);
    bool cutPageSeen = false;
    uint32_t cutPage = 0;
    for (uint32_t chunk = 0; chunk < scope.priorChunkCount; ++chunk) {
        uint32_t offset = chunk * PRIOR_CHUNK_SIZE;
        if (BytesHoldImage(board, flash + offset, image, offset, PRIOR_CHUNK_SIZE) ||
            (PriorChunkHash(flash + offset) & scope.priorHashMask) == scope.priorChunks[chunk])
            continue;
        if (cutPageSeen && offset / page != cutPage) return false;
        cutPageSeen = true;
        cutPage = offset / page;
    }
    return true;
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
    bool whole = scope.offset == 0 && scope.length == scope.totalSize && scope.unitStride == 0;
    if (!whole && !UnitIndexOf(board->geometry, scope.offset, scope.length, index))
        return "KTXVR: The range of the interrupted write is no unit of the part, it is not written back.";
    if (const char* reason = ReasonNotThisBoards(board, flash, backupImage)) return reason;
    if (!DiffersOutsideOnlyByLostBits(board, flash, backupImage, scope))
        return "KTXVR: The flash differs from the interrupted write's image outside its range, it is kept.";
    if (CheckImageBytes(flash, scope.totalSize) == 1 && ClearsBitsOfImage(board, flash, backupImage, scope.totalSize) &&
        !FlashIsTheCutWritesMix(board, flash, backupImage, scope))
        return "KTXVR: The flash holds another whole BIOS than the interrupted write's, it is kept.";
    // Bits lost outside the range are the refresh's to mend and count.
    if (BytesHoldImage(board, flash + scope.offset, backupImage, scope.offset, scope.length))
        return "KTXVR: The flash holds the image of the interrupted write, nothing to write back.";
    return nullptr;
}

MarkedWrite FinishScopedWrite(BoardContext* board, uint8_t* image, const WriteScope& scope) {
    if (scope.chipId != board->deviceId || !SerialPartIsOfKind(board, scope.flashKind))
        return ClearMark(ANOTHER_BOARDS_WRITE);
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
    bool whole = scope.offset == 0 && scope.length == scope.totalSize && scope.unitStride == 0;
    std::memcpy(image, backupImage, scope.totalSize);
    if (whole) {
        LogMessage("KTXVR: The last whole-image write did not finish, flash the BIOS with the backup.");
        return ReportRestore(WriteWholeImage(board, image));
    }
    LogFormatted("KTXVR: The last refresh unit #%d did not finish, write it again from the backup.", index);
    uint32_t written = WriteMarkedUnit(WriteUnitOfGeometry, board, image, index, scope.offset, scope.length);
    if (written == 1) SetWholeWriteMark(0);
    return ReportRestore(written);
}

// A mark without a record names no image or range: the backup is written
// only when it is this board's, as the board and its flash say, and the
// serial part is the backup's.
bool FlashIsOfTheBackupsBoard(BoardContext* board, const uint8_t* backupImage) {
    uint8_t flash[MAX_FLASH_SIZE] = {};
    const char* reason = ANOTHER_BOARDS_WRITE;
    if (ReadFlash(board, flash, 0, board->geometry.totalSize) == 1 && SerialPartIsOfKind(board, board->geometry.flashKind))
        reason = ReasonNotThisBoards(board, flash, backupImage);
    if (reason == nullptr) return true;
    ClearMark(reason);
    return false;
}

MarkedWrite FinishUnscopedWrite(BoardContext* board, uint8_t* image) {
    if (FlashHoldsBiosOtherThanBackup(board, image) == 1)
        return ClearMark("KTXVR: The flash holds another whole BIOS than the interrupted write's, it is kept.");
    LogMessage("KTXVR: The last whole-image write did not finish, flash the BIOS with the backup.");
    return FlashBackup(board, ReadBackupFileOfChip, FlashIsOfTheBackupsBoard);
}

}  // namespace

uint32_t PriorChunkHash(const uint8_t* chunk) { return ImageDigest(chunk, PRIOR_CHUNK_SIZE); }

WriteScope ScopeOfWrite(const BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length) {
    WriteScope scope = {};
    uint32_t totalSize = board->geometry.totalSize <= MAX_FLASH_SIZE ? board->geometry.totalSize : MAX_FLASH_SIZE;
    scope.digest = DigestOfHeldImage(image, totalSize);
    scope.totalSize = totalSize;
    scope.offset = offset;
    scope.length = length;
    uint32_t checksumByte = 0;
    GetBoardInfo(board, image, &scope.chipId, &checksumByte, &scope.subsystemId, scope.serialNumber);
    scope.flashKind = board->geometry.flashKind;
    scope.priorHashMask = FULL_HASH;
    return scope;
}

WriteScope ScopeOfUnit(const BoardContext* board, const uint8_t* image, uint32_t index, uint32_t offset,
                       uint32_t length) {
    WriteScope scope = ScopeOfWrite(board, image, offset, length);
    uint32_t stride = UnitStrideOf(board->geometry);
    if (index == GetRefreshIndex() && static_cast<uint64_t>(index) * stride == offset) scope.unitStride = stride;
    return scope;
}

void RecordPriorChunks(BoardContext* board, WriteScope* scope) {
    uint32_t totalSize = scope->totalSize;
    uint8_t prior[MAX_FLASH_SIZE];
    if (WholeWriteErasesFirst(board) || totalSize % PRIOR_CHUNK_SIZE != 0 ||
        ReadFlash(board, prior, 0, totalSize) == 0)
        return;
    scope->priorChunkCount = totalSize / PRIOR_CHUNK_SIZE;
    scope->priorHashMask = FULL_HASH;
    for (uint32_t chunk = 0; chunk < scope->priorChunkCount; ++chunk)
        scope->priorChunks[chunk] = PriorChunkHash(prior + chunk * PRIOR_CHUNK_SIZE);
}

bool SameScope(const WriteScope& a, const WriteScope& b) {
    return a.digest == b.digest && a.totalSize == b.totalSize && a.offset == b.offset && a.length == b.length &&
           a.chipId == b.chipId && a.subsystemId == b.subsystemId && a.flashKind == b.flashKind &&
           a.unitStride == b.unitStride && std::memcmp(a.serialNumber, b.serialNumber, SCOPE_SERIAL_SIZE) == 0;
}

ScopeRecord ReadMarkScope(WriteScope* scope) {
    uint8_t record[SCOPE_RECORD_CAPACITY];
    *scope = WriteScope{};
    uint32_t length = 0;
    if (GetWholeWriteScope(record, sizeof(record), &length) == 0) return ScopeRecord::Missing;
    if (length < SCOPE_HEAD_SIZE) return ScopeRecord::Unreadable;
    uint32_t format = LoadLittleEndian32(record);
    if (format != SCOPE_FORMAT_RANGE && format != SCOPE_FORMAT_BYTE_CHUNKS && format != SCOPE_FORMAT)
        return ScopeRecord::Unreadable;
    if (format == SCOPE_FORMAT && (length < CHUNKS_OFFSET + 4 || ImageDigest(record, length - 4) !=
                                                                     LoadLittleEndian32(record + length - 4)))
        return ScopeRecord::Unreadable;
    WriteScope read = {};
    read.digest = LoadLittleEndian32(record + 4 * 1);
    read.totalSize = LoadLittleEndian32(record + 4 * 2);
    read.offset = LoadLittleEndian32(record + 4 * 3);
    read.length = LoadLittleEndian32(record + 4 * 4);
    read.chipId = LoadLittleEndian32(record + 4 * 5);
    read.subsystemId = LoadLittleEndian32(record + 4 * 6);
    read.flashKind = LoadLittleEndian32(record + 4 * 7);
    std::memcpy(read.serialNumber, record + 4 * SCOPE_FIELD_COUNT, SCOPE_SERIAL_SIZE);
    read.priorHashMask = FULL_HASH;
    if (format == SCOPE_FORMAT) read.unitStride = LoadLittleEndian32(record + STRIDE_OFFSET);
    if (read.totalSize == 0 || read.totalSize > MAX_FLASH_SIZE || read.length == 0) return ScopeRecord::Unreadable;
    if (read.unitStride != 0) {
        // An index beyond the part leaves a range that is no unit of it.
        uint64_t offset = static_cast<uint64_t>(GetRefreshIndex()) * read.unitStride;
        read.offset = static_cast<uint32_t>(std::min<uint64_t>(offset, read.totalSize));
    } else if (read.offset > read.totalSize || read.length > read.totalSize - read.offset) {
        return ScopeRecord::Unreadable;
    }
    if (format != SCOPE_FORMAT_RANGE && !DecodePriorChunks(record, length, format, &read)) return ScopeRecord::Unreadable;
    if (format == SCOPE_FORMAT && length != CHUNKS_OFFSET + 4 * read.priorChunkCount + 4) return ScopeRecord::Unreadable;
    *scope = read;
    return ScopeRecord::Read;
}

uint32_t MarkWrite(const WriteScope& scope) {
    bool marked = GetWholeWriteMark() == 1;
    WriteScope stored;
    ScopeRecord found = ReadMarkScope(&stored);
    bool same = found == ScopeRecord::Read && SameScope(stored, scope);
    // A mark that already reads 1 stands for this write when it covers it: a
    // mark of the earlier form (1 alone) covers any write of the backup, a
    // scope the same write, whatever the part held before; so a start that
    // finds its own mark set does not fail for a store it cannot write.
    bool covered = marked && (found == ScopeRecord::Missing || same);
    // A record that already says it all is not saved again: a unit's names
    // it by the refresh index, so that the units of a pass set the mark with
    // one save each and no save of the record.
    bool recorded = same && SamePriorChunks(stored, scope);
    if (!recorded) {
        uint8_t record[SCOPE_RECORD_CAPACITY];
        uint32_t length = EncodeScope(scope, record);
        recorded = SetWholeWriteScope(record, length) == 1 || covered;
    }
    if (recorded && (marked || SetWholeWriteMark(1) == 1)) return 1;
    LogMessage("KTXVR: Could not mark the whole-image write, the flash is left as it is.");
    return 0;
}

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
    WriteScope scope;
    switch (ReadMarkScope(&scope)) {
    case ScopeRecord::Read:
        return FinishScopedWrite(board, image, scope);
    case ScopeRecord::Unreadable:
        LogMessage("KTXVR: The record of the interrupted write cannot be read, the backup is written back only onto "
                   "the board it is of.");
        break;
    case ScopeRecord::Missing:
        break;
    }
    return FinishUnscopedWrite(board, image);
}
