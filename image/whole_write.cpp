#include "image/whole_write.h"

#include <cstring>

#include "flash/detect.h"
#include "flash/dispatch.h"
#include "image/checks.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "settings/settings.h"

namespace {

// The stored scope: little-endian 32-bit fields, then the serial number.
constexpr uint32_t SCOPE_FORMAT = 1;
constexpr uint32_t SCOPE_FIELD_COUNT = 8;  // the format and the seven numbers
constexpr uint32_t SCOPE_SERIAL_SIZE = 16;
constexpr uint32_t SCOPE_RECORD_SIZE = 4 * SCOPE_FIELD_COUNT + SCOPE_SERIAL_SIZE;

void EncodeScope(const WriteScope& scope, uint8_t* record) {
    std::memset(record, 0, SCOPE_RECORD_SIZE);
    const uint32_t fields[SCOPE_FIELD_COUNT] = {SCOPE_FORMAT,  scope.digest, scope.totalSize,   scope.offset,
                                                scope.length,  scope.chipId, scope.subsystemId, scope.flashKind};
    for (uint32_t i = 0; i < SCOPE_FIELD_COUNT; ++i) StoreLittleEndian32(record + 4 * i, fields[i]);
    std::memcpy(record + 4 * SCOPE_FIELD_COUNT, scope.serialNumber, SCOPE_SERIAL_SIZE);
}

// A serial part is erased whole before a whole write: the part on the board
// must be the one the geometry (the backup's) describes, or its erase and
// pages would be another part's.
bool PartIsTheGeometrys(BoardContext* board) {
    if (SerialPartIsOfKind(board, board->geometry.flashKind)) return true;
    LogMessage("KTXVR: The flash part does not identify as the part of the backup, the flash is left as it is.");
    return false;
}

// Sets the mark for the write of scope. A mark that already reads 1 stands
// for this write when it covers it: a mark of the earlier form (1 alone)
// covers any write of the backup, a scope the same write; so a start that
// finds its own mark set does not fail for a store it cannot write.
uint32_t MarkWrite(const WriteScope& scope) {
    bool marked = GetWholeWriteMark() == 1;
    WriteScope stored = {};
    bool scoped = ReadMarkScope(&stored) == 1;
    if (marked && scoped && SameScope(stored, scope)) return 1;
    uint8_t record[SCOPE_RECORD_SIZE];
    EncodeScope(scope, record);
    bool recorded = SetWholeWriteScope(record, sizeof(record)) == 1 || (marked && !scoped);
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

bool SameScope(const WriteScope& a, const WriteScope& b) {
    return a.digest == b.digest && a.totalSize == b.totalSize && a.offset == b.offset && a.length == b.length &&
           a.chipId == b.chipId && a.subsystemId == b.subsystemId && a.flashKind == b.flashKind &&
           std::memcmp(a.serialNumber, b.serialNumber, SCOPE_SERIAL_SIZE) == 0;
}

uint32_t ReadMarkScope(WriteScope* scope) {
    uint8_t record[SCOPE_RECORD_SIZE] = {};
    *scope = WriteScope{};
    if (GetWholeWriteScope(record, sizeof(record)) == 0 || LoadLittleEndian32(record) != SCOPE_FORMAT) return 0;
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
    *scope = read;
    return 1;
}

uint32_t WriteWholeImage(BoardContext* board, const uint8_t* image) {
    if (!PartIsTheGeometrys(board)) return 0;
    // Without the mark a cut after the erase would leave a part that the next
    // start takes for a missing EEPROM.
    if (MarkWrite(ScopeOfWrite(board, image, 0, board->geometry.totalSize)) == 0) return 0;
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
