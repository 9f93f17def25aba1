#include "image/whole_write.h"

#include <cstring>

#include "flash/detect.h"
#include "flash/dispatch.h"
#include "image/checks.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "settings/settings.h"

namespace {

// The stored scope: little-endian 32-bit fields, then the serial number; a
// scope with prior chunks (format 2) goes on with their count and hashes.
constexpr uint32_t SCOPE_FORMAT = 1;
constexpr uint32_t SCOPE_FORMAT_WITH_PRIOR = 2;
constexpr uint32_t SCOPE_FIELD_COUNT = 8;  // the format and the seven numbers
constexpr uint32_t SCOPE_SERIAL_SIZE = 16;
constexpr uint32_t SCOPE_RECORD_SIZE = 4 * SCOPE_FIELD_COUNT + SCOPE_SERIAL_SIZE;
constexpr uint32_t SCOPE_RECORD_CAPACITY = SCOPE_RECORD_SIZE + 4 + MAX_PRIOR_CHUNKS;

// The record's length in bytes.
uint32_t EncodeScope(const WriteScope& scope, uint8_t* record) {
    std::memset(record, 0, SCOPE_RECORD_CAPACITY);
    uint32_t format = scope.priorChunkCount != 0 ? SCOPE_FORMAT_WITH_PRIOR : SCOPE_FORMAT;
    const uint32_t fields[SCOPE_FIELD_COUNT] = {format,        scope.digest, scope.totalSize,   scope.offset,
                                                scope.length,  scope.chipId, scope.subsystemId, scope.flashKind};
    for (uint32_t i = 0; i < SCOPE_FIELD_COUNT; ++i) StoreLittleEndian32(record + 4 * i, fields[i]);
    std::memcpy(record + 4 * SCOPE_FIELD_COUNT, scope.serialNumber, SCOPE_SERIAL_SIZE);
    if (format == SCOPE_FORMAT) return SCOPE_RECORD_SIZE;
    StoreLittleEndian32(record + SCOPE_RECORD_SIZE, scope.priorChunkCount);
    std::memcpy(record + SCOPE_RECORD_SIZE + 4, scope.priorChunks, scope.priorChunkCount);
    return SCOPE_RECORD_SIZE + 4 + scope.priorChunkCount;
}

// A whole write on a part written in place records the part's chunks as
// they are before it; without a whole read of the part it records none.
void RecordPriorChunks(BoardContext* board, WriteScope* scope) {
    uint32_t totalSize = scope->totalSize;
    uint8_t prior[MAX_FLASH_SIZE];
    if (WholeWriteErasesFirst(board) || totalSize % PRIOR_CHUNK_SIZE != 0 ||
        ReadFlash(board, prior, 0, totalSize) == 0)
        return;
    scope->priorChunkCount = totalSize / PRIOR_CHUNK_SIZE;
    for (uint32_t chunk = 0; chunk < scope->priorChunkCount; ++chunk)
        scope->priorChunks[chunk] = PriorChunkHash(prior + chunk * PRIOR_CHUNK_SIZE);
}

// A serial part is erased whole before a whole write: the part on the board
// must be the one the geometry (the backup's) describes, or its erase and
// pages would be another part's.
bool PartIsTheGeometrys(BoardContext* board) {
    if (SerialPartIsOfKind(board, board->geometry.flashKind)) return true;
    LogMessage("KTXVR: The flash part does not identify as the part of the backup, the flash is left as it is.");
    return false;
}

bool SamePriorChunks(const WriteScope& a, const WriteScope& b) {
    return a.priorChunkCount == b.priorChunkCount && std::memcmp(a.priorChunks, b.priorChunks, a.priorChunkCount) == 0;
}

// Sets the mark for the write of scope. A mark that already reads 1 stands
// for this write when it covers it: a mark of the earlier form (1 alone)
// covers any write of the backup, a scope the same write, whatever the part
// held before; so a start that finds its own mark set does not fail for a
// store it cannot write.
uint32_t MarkWrite(const WriteScope& scope) {
    bool marked = GetWholeWriteMark() == 1;
    WriteScope stored = {};
    bool scoped = ReadMarkScope(&stored) == 1;
    bool covered = marked && (!scoped || SameScope(stored, scope));
    // The stored record already says it all: nothing to write.
    if (covered && scoped && SamePriorChunks(stored, scope)) return 1;
    uint8_t record[SCOPE_RECORD_CAPACITY];
    uint32_t length = EncodeScope(scope, record);
    bool recorded = SetWholeWriteScope(record, length) == 1 || covered;
    if (recorded && (marked || SetWholeWriteMark(1) == 1)) return 1;
    LogMessage("KTXVR: Could not mark the whole-image write, the flash is left as it is.");
    return 0;
}

}  // namespace

uint32_t ImageDigest(const uint8_t* image, uint32_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= image[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

WriteScope ScopeOfWrite(const BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length) {
    WriteScope scope = {};
    uint32_t totalSize = board->geometry.totalSize <= MAX_FLASH_SIZE ? board->geometry.totalSize : MAX_FLASH_SIZE;
    scope.digest = ImageDigest(image, totalSize);
    scope.totalSize = totalSize;
    scope.offset = offset;
    scope.length = length;
    uint32_t checksumByte = 0;
    GetBoardInfo(board, image, &scope.chipId, &checksumByte, &scope.subsystemId, scope.serialNumber);
    scope.flashKind = board->geometry.flashKind;
    return scope;
}

uint8_t PriorChunkHash(const uint8_t* chunk) {
    return static_cast<uint8_t>(ImageDigest(chunk, PRIOR_CHUNK_SIZE));
}

bool SameScope(const WriteScope& a, const WriteScope& b) {
    return a.digest == b.digest && a.totalSize == b.totalSize && a.offset == b.offset && a.length == b.length &&
           a.chipId == b.chipId && a.subsystemId == b.subsystemId && a.flashKind == b.flashKind &&
           std::memcmp(a.serialNumber, b.serialNumber, SCOPE_SERIAL_SIZE) == 0;
}

uint32_t ReadMarkScope(WriteScope* scope) {
    uint8_t record[SCOPE_RECORD_CAPACITY] = {};
    *scope = WriteScope{};
    if (GetWholeWriteScope(record, sizeof(record)) == 0) return 0;
    uint32_t format = LoadLittleEndian32(record);
    if (format != SCOPE_FORMAT && format != SCOPE_FORMAT_WITH_PRIOR) return 0;
    WriteScope read = {};
    read.digest = LoadLittleEndian32(record + 4 * 1);
    read.totalSize = LoadLittleEndian32(record + 4 * 2);
    read.offset = LoadLittleEndian32(record + 4 * 3);
    read.length = LoadLittleEndian32(record + 4 * 4);
    read.chipId = LoadLittleEndian32(record + 4 * 5);
    read.subsystemId = LoadLittleEndian32(record + 4 * 6);
    read.flashKind = LoadLittleEndian32(record + 4 * 7);
    std::memcpy(read.serialNumber, record + 4 * SCOPE_FIELD_COUNT, SCOPE_SERIAL_SIZE);
    if (read.totalSize == 0 || read.totalSize > MAX_FLASH_SIZE || read.length == 0 ||
        read.offset > read.totalSize || read.length > read.totalSize - read.offset)
        return 0;
    if (format == SCOPE_FORMAT_WITH_PRIOR) {
        read.priorChunkCount = LoadLittleEndian32(record + SCOPE_RECORD_SIZE);
        bool whole = read.offset == 0 && read.length == read.totalSize;
        if (!whole || read.totalSize % PRIOR_CHUNK_SIZE != 0 || read.priorChunkCount != read.totalSize / PRIOR_CHUNK_SIZE)
            return 0;
        std::memcpy(read.priorChunks, record + SCOPE_RECORD_SIZE + 4, read.priorChunkCount);
    }
    *scope = read;
    return 1;
}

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
    if (MarkWrite(ScopeOfWrite(board, image, offset, length)) == 0) return 0;
    // A failed unit keeps the mark: the whole-image rewrite that answers it clears it.
    if (write(board, image, index) == 0) return 0;
    SetWholeWriteMark(0);
    return 1;
}
