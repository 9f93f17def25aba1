#include "image/backup.h"

#include <cstring>

#include "agent/agent_state.h"
#include "flash/detect.h"
#include "image/atomic_file.h"
#include "image/checks.h"
#include "image/eeprom_info.h"
#include "image/kept_backups.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/byte_order.h"
#include "platform/text.h"

namespace {

constexpr uint32_t BACKUP_FILE_LIMIT = BACKUP_HEADER_SIZE + MAX_FLASH_SIZE;

// Header layout, all fields little-endian 32-bit.
constexpr uint32_t MAGIC_OFFSET = 0;
constexpr uint32_t VERSION_OFFSET = 4;
constexpr uint32_t CHIP_ID_OFFSET = 8;
constexpr uint32_t SUBSYSTEM_ID_OFFSET = 12;
constexpr uint32_t CHECKSUM_BYTE_OFFSET = 16;
constexpr uint32_t SERIAL_NUMBER_OFFSET = 20;
constexpr uint32_t SERIAL_NUMBER_FIELD_SIZE = 16;
constexpr uint32_t GEOMETRY_OFFSET = 52;
constexpr uint32_t GEOMETRY_FIELD_COUNT = 8;
// 52 + 4 * 8 = 84, so the geometry is the last header field and the image follows it directly.
static_assert(GEOMETRY_OFFSET + 4 * GEOMETRY_FIELD_COUNT == BACKUP_HEADER_SIZE);
// Eight 32-bit fields with no padding between them: BackupHoldsImage compares two geometries with
// memcmp and depends on this.
static_assert(sizeof(FlashGeometry) == 4 * GEOMETRY_FIELD_COUNT);

// A part of this size is refreshed by sectors.
constexpr uint32_t SECTOR_MODE_SIZE = MAX_FLASH_SIZE;

// The order here is the file format. GeometryFromHeader reads the same order, and a change to
// either makes existing backups load with the wrong values.
void GeometryToFields(const FlashGeometry& geometry, uint32_t* fields) {
    fields[0] = geometry.pageSize;
    fields[1] = geometry.totalSize;
    fields[2] = geometry.flashKind;
    fields[3] = geometry.writeDelayUs;
    fields[4] = geometry.pageCount;
    fields[5] = geometry.sectorCount;
    fields[6] = geometry.sectorSize;
    fields[7] = geometry.pagesPerSector;
}

FlashGeometry GeometryFromHeader(const uint8_t* header) {
    const uint8_t* field = header + GEOMETRY_OFFSET;
    FlashGeometry geometry = {};
    geometry.pageSize = LoadLittleEndian32(field + 0);
    geometry.totalSize = LoadLittleEndian32(field + 4);
    geometry.flashKind = LoadLittleEndian32(field + 8);
    geometry.writeDelayUs = LoadLittleEndian32(field + 12);
    geometry.pageCount = LoadLittleEndian32(field + 16);
    geometry.sectorCount = LoadLittleEndian32(field + 20);
    geometry.sectorSize = LoadLittleEndian32(field + 24);
    geometry.pagesPerSector = LoadLittleEndian32(field + 28);
    return geometry;
}

// Clearing the lowest set bit leaves 0 only for a single bit: 256 & 255 is 0, 384 & 383 is 256.
// Zero would pass that test, so it is excluded first.
bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The fields the serial link relies on are those of the part itself; the
// write delay is not used on that link.
bool SameSerialPart(const FlashGeometry& geometry, const FlashGeometry& part) {
    return geometry.pageSize == part.pageSize && geometry.totalSize == part.totalSize &&
           geometry.pageCount == part.pageCount && geometry.sectorCount == part.sectorCount &&
           geometry.sectorSize == part.sectorSize && geometry.pagesPerSector == part.pagesPerSector;
}

// The part of the image that the geometry covers, never more than the image buffer.
uint32_t CoveredImageLength(const FlashGeometry& geometry) {
    // The clamp bounds the copy in WriteBackupFile and the comparison in BackupHoldsImage, which
    // take the board's geometry without running FlashGeometryValid on it.
    return geometry.totalSize <= MAX_FLASH_SIZE ? geometry.totalSize : MAX_FLASH_SIZE;
}

BoardIdentity CurrentIdentity(const BoardContext* board, const uint8_t* image) {
    // With no valid board information block the serial number stays all zero.
    BoardIdentity identity = {};
    GetBoardInfo(board, image, &identity.chipId, &identity.checksumByte, &identity.subsystemId,
                 identity.serialNumber);
    return identity;
}

// A backup from the same chip is refused only when all three identity values
// disagree, so it still matches a board whose BIOS is damaged in one or two.
bool IdentityMatches(const BoardIdentity& current, const uint8_t* header) {
    const char* serial = reinterpret_cast<const char*>(header + SERIAL_NUMBER_OFFSET);
    bool serialDiffers = CompareTextBounded(serial, current.serialNumber, SERIAL_NUMBER_FIELD_SIZE) != 0;
    bool checksumDiffers = LoadLittleEndian32(header + CHECKSUM_BYTE_OFFSET) != current.checksumByte;
    bool subsystemDiffers = LoadLittleEndian32(header + SUBSYSTEM_ID_OFFSET) != current.subsystemId;
    return !(serialDiffers && checksumDiffers && subsystemDiffers);
}

}  // namespace

// A serial kind must match its known part in every field but the write delay. A paged kind may
// have other sizes, provided its numbers agree with each other. Other kinds are refused.
uint32_t FlashGeometryValid(const FlashGeometry& geometry) {
    if (geometry.totalSize == 0 || geometry.totalSize > MAX_FLASH_SIZE) return 0;
    if (geometry.flashKind == FLASH_KIND_SERIAL_A) return SameSerialPart(geometry, SERIAL_A_GEOMETRY) ? 1 : 0;
    if (geometry.flashKind == FLASH_KIND_SERIAL_B) return SameSerialPart(geometry, SERIAL_B_GEOMETRY) ? 1 : 0;
    if (geometry.flashKind != FLASH_KIND_PAGED) return 0;
    // A part of the sector-mode size is erased whole before a whole-image
    // write, which only the serial kinds know how to do.
    if (geometry.totalSize == SECTOR_MODE_SIZE) return 0;
    if (!IsPowerOfTwo(geometry.pageSize) || geometry.pageSize > geometry.totalSize) return 0;
    // The 64-bit product catches a wrapped page count: 16777472 pages of 256 bytes come to 65536
    // in 32 bits and would pass for a 65536-byte part.
    if (static_cast<uint64_t>(geometry.pageCount) * geometry.pageSize != geometry.totalSize) return 0;
    // Page steps never use the sectors; when given they must still tile the part.
    if (geometry.sectorCount == 0 && geometry.sectorSize == 0 && geometry.pagesPerSector == 0) return 1;
    // For totalSize 65536 and 256-byte pages, 2 sectors of 32768 bytes with 128 pages each pass: 2
    // * 32768 = 65536 and 128 * 256 = 32768. If only some of the three sector fields are zero, the
    // products fail.
    return static_cast<uint64_t>(geometry.sectorCount) * geometry.sectorSize == geometry.totalSize &&
                   static_cast<uint64_t>(geometry.pagesPerSector) * geometry.pageSize == geometry.sectorSize
               ? 1
               : 0;
}

namespace {

// ChipOnly drops the comparison of serial number, checksum and subsystem ID; the chip ID is
// compared either way.
enum class Identity { Checked, ChipOnly };

// The file is read into a local buffer first, so a refused backup leaves both destination and the
// board's geometry as they were.
uint32_t ReadBackup(BoardContext* board, uint8_t* destination, Identity identity) {
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, BACKUP_FILE_NAME);
    LogWithPath("KTXVR: Read BIOS backup from a file named: ", path);

    platform::Handle file = OpenFileForReading(path);
    if (file == platform::InvalidHandle()) {
        LogMessage("KTXVR: Could not open the file");
        return 0;
    }
    // The identity comes from the image in gAgentState.ImageBuffer, not from destination, so that
    // buffer must hold the board's current image before this call.
    BoardIdentity current = CurrentIdentity(board, gAgentState.ImageBuffer);

    uint8_t work[BACKUP_FILE_LIMIT] = {};
    uint32_t size = 0;
    uint32_t read = ReadOpenFile(file, work, sizeof(work), &size);
    platform::Files().CloseHandle(file);
    // The header fields below are loaded without further length checks, so a file shorter than 84
    // bytes has to stop here.
    if (read == 0 || size < BACKUP_HEADER_SIZE) {
        LogMessage("KTXVR: Could read the file");
        return 0;
    }

    if (LoadLittleEndian32(work + MAGIC_OFFSET) != BACKUP_FILE_MAGIC || LoadLittleEndian32(work + VERSION_OFFSET) != BACKUP_FILE_VERSION) {
        LogMessage("KTXVR: Backup file has not the rigth signature or file version");
        return 0;
    }
    if (LoadLittleEndian32(work + CHIP_ID_OFFSET) != current.chipId) {
        LogMessage("KTXVR: Backup file has a wrong chip ID");
        return 0;
    }
    if (identity == Identity::Checked && !IdentityMatches(current, work)) {
        LogMessage("KTXVR: Serial number, checksum and sus system ID were all wrong in backup file");
        return 0;
    }
    FlashGeometry geometry = GeometryFromHeader(work);
    // This bounds totalSize to MAX_FLASH_SIZE, which the size comparison and the copy into
    // destination rely on.
    if (FlashGeometryValid(geometry) == 0) {
        LogMessage("KTXVR: Backup file has a flash geometry that does not fit the image");
        return 0;
    }
    // A file cut short would leave part of the image to whatever the
    // destination held before, and a restore would write those bytes.
    if (size != BACKUP_HEADER_SIZE + geometry.totalSize) {
        LogMessage("KTXVR: Could read the file");
        return 0;
    }

    LogMessage("KTXVR: Backup file was successfully read");
    std::memcpy(destination, work + BACKUP_HEADER_SIZE, geometry.totalSize);
    // A geometry the board already has is kept, and the result is then 0 although destination
    // holds the backup image. UpdateBackupIfChanged ignores the result and compares the buffer, so
    // the copy must come before this line.
    if (board->geometry.pageSize != 0) return 0;
    board->geometry = geometry;
    return 1;
}

}  // namespace

uint32_t ReadBackupFile(BoardContext* board, uint8_t* destination) {
    return ReadBackup(board, destination, Identity::Checked);
}

// Accepts a backup even when serial number, checksum and subsystem ID all differ, as long as the
// chip ID and the file's own checks pass.
uint32_t ReadBackupFileOfChip(BoardContext* board, uint8_t* destination) {
    return ReadBackup(board, destination, Identity::ChipOnly);
}

uint32_t WriteBackupFile(BoardContext* board, const uint8_t* image) {
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, BACKUP_FILE_NAME);
    LogWithPath("KTXVR: Write BIOS backup to a file named: ", path);

    BoardIdentity current = CurrentIdentity(board, image);
    uint8_t contents[BACKUP_FILE_LIMIT] = {};
    StoreLittleEndian32(contents + MAGIC_OFFSET, BACKUP_FILE_MAGIC);
    StoreLittleEndian32(contents + VERSION_OFFSET, BACKUP_FILE_VERSION);
    StoreLittleEndian32(contents + CHIP_ID_OFFSET, current.chipId);
    StoreLittleEndian32(contents + SUBSYSTEM_ID_OFFSET, current.subsystemId);
    StoreLittleEndian32(contents + CHECKSUM_BYTE_OFFSET, current.checksumByte);
    CopyTextBounded(reinterpret_cast<char*>(contents + SERIAL_NUMBER_OFFSET), current.serialNumber,
                    SERIAL_NUMBER_FIELD_SIZE);
    uint32_t fields[GEOMETRY_FIELD_COUNT];
    GeometryToFields(board->geometry, fields);
    for (uint32_t i = 0; i < GEOMETRY_FIELD_COUNT; ++i) StoreLittleEndian32(contents + GEOMETRY_OFFSET + 4 * i, fields[i]);

    uint32_t imageLength = CoveredImageLength(board->geometry);
    std::memcpy(contents + BACKUP_HEADER_SIZE, image, imageLength);

    // The backup it replaces may be all that is left of another board's or
    // an earlier BIOS: it is kept first, or nothing is replaced.
    if (KeepReplacedBackup(board, image) == 0) return 0;
    switch (ReplaceFileContents(path, contents, BACKUP_HEADER_SIZE + imageLength)) {
    case REPLACE_NOT_CREATED:
        LogMessage("KTXVR: Could not open the file");
        return 0;
    case REPLACE_WRITTEN:
        // Only a file read back whole counts: the flash is written on the
        // strength of it.
        if (BackupHoldsImage(board, image) == 0) break;
        LogMessage("KTXVR: Backup file successfully written");
        return 1;
    case REPLACE_NOT_WRITTEN:
        break;
    }
    LogMessage("KTXVR: Could write to the backup file");
    return 0;
}

// Opens the file afresh and changes nothing on the board. A file that cannot be opened or read
// counts as not holding the image.
uint32_t BackupHoldsImage(const BoardContext* board, const uint8_t* image) {
    char path[SYSTEM_FILE_PATH_SIZE];
    BuildSystemFilePath(path, BACKUP_FILE_NAME);
    platform::Handle file = OpenFileForReading(path);
    if (file == platform::InvalidHandle()) return 0;
    uint8_t work[BACKUP_FILE_LIMIT];
    uint32_t size = 0;
    uint32_t read = ReadOpenFile(file, work, sizeof(work), &size);
    platform::Files().CloseHandle(file);
    const FlashGeometry& geometry = board->geometry;
    uint32_t imageLength = CoveredImageLength(geometry);
    if (read == 0 || size != BACKUP_HEADER_SIZE + imageLength) return 0;
    // WriteBackupFile stores the chip ID that GetBoardInfo gives, so its read-back passes only if
    // that equals board->deviceId.
    if (LoadLittleEndian32(work + MAGIC_OFFSET) != BACKUP_FILE_MAGIC || LoadLittleEndian32(work + VERSION_OFFSET) != BACKUP_FILE_VERSION ||
        LoadLittleEndian32(work + CHIP_ID_OFFSET) != board->deviceId)
        return 0;
    FlashGeometry stored = GeometryFromHeader(work);
    // All eight fields must agree, the write delay included, which is stricter than
    // SameSerialPart.
    if (std::memcmp(&stored, &geometry, sizeof(stored)) != 0) return 0;
    return std::memcmp(work + BACKUP_HEADER_SIZE, image, imageLength) == 0 ? 1 : 0;
}

// Returns the first difference and its index in dwords, not bytes; equal inputs, or a count of 0,
// give difference 0 and index count.
DwordDifference CompareDwords(const void* a, const void* b, uint32_t count) {
    const uint8_t* left = static_cast<const uint8_t*>(a);
    const uint8_t* right = static_cast<const uint8_t*>(b);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t wordA = 0;
        uint32_t wordB = 0;
        // Copying through memcpy lets either pointer be unaligned.
        std::memcpy(&wordA, left + 4 * i, sizeof(wordA));
        std::memcpy(&wordB, right + 4 * i, sizeof(wordB));
        // The subtraction is unsigned and may wrap, so it shows that the words differ, not which
        // is larger: 1 - 2 gives 0xFFFFFFFF.
        if (wordA != wordB) return DwordDifference{wordA - wordB, i};
    }
    return DwordDifference{0, count};
}

uint32_t DiffersFromBackupOnlyByLostBits(const BoardContext* board, const uint8_t* image, const uint8_t* backupImage) {
    uint32_t length = CoveredImageLength(board->geometry);
    return BackupHoldsImage(board, backupImage) == 1 && CheckImageBytes(backupImage, length) == 1 &&
                   !ClearsBitsOfImage(board, image, backupImage, length) && MayBeBoardOf(board, image, backupImage) == 1
               ? 1
               : 0;
}

uint32_t UpdateBackupIfChanged(BoardContext* board, uint8_t* image) {
    LogMessage("KTXVR: Compare current BIOS with backup file contents.");
    uint8_t backupImage[BACKUP_FILE_LIMIT] = {};
    ReadBackupFile(board, backupImage);
    uint32_t length = CoveredImageLength(board->geometry);
    if (CompareDwords(backupImage, image, length / 4).difference == 0) {
        LogMessage("KTXVR: Current BIOS and the backup file are identical, no update needed.");
        return 0;
    }
    // The read leaves the geometry to the board's: whether the file is a
    // whole backup of this board is asked of the file itself.
    if (DiffersFromBackupOnlyByLostBits(board, image, backupImage) == 1) {
        LogMessage("KTXVR: Current BIOS differs from the backup only by lost bits, the backup is kept.");
        std::memcpy(image, backupImage, length);
        return 0;
    }
    LogMessage("KTXVR: Current BIOS is different form the backup, update backup file with current BIOS.");
    return WriteBackupFile(board, image);
}

// Works on bytes already in memory and needs no board. On 0, facts is left untouched.
uint32_t ReadBackupHeader(const uint8_t* header, uint32_t size, BackupHeaderFacts* facts) {
    if (size < BACKUP_HEADER_SIZE) return 0;
    if (LoadLittleEndian32(header + MAGIC_OFFSET) != BACKUP_FILE_MAGIC || LoadLittleEndian32(header + VERSION_OFFSET) != BACKUP_FILE_VERSION) {
        return 0;
    }
    *facts = BackupHeaderFacts{};
    facts->chipId = LoadLittleEndian32(header + CHIP_ID_OFFSET);
    std::memcpy(facts->serialNumber, header + SERIAL_NUMBER_OFFSET, SERIAL_NUMBER_FIELD_SIZE);
    facts->geometry = GeometryFromHeader(header);
    // A bad geometry does not fail the call: the result is still 1, and the caller must look at
    // geometryValid before using the sizes.
    facts->geometryValid = FlashGeometryValid(facts->geometry);
    return 1;
}

uint32_t ReadWholeValidBackup(const uint8_t* contents, uint32_t size, BackupHeaderFacts* facts) {
    if (ReadBackupHeader(contents, size, facts) == 0 || facts->geometryValid == 0) return 0;
    uint32_t total = facts->geometry.totalSize;
    if (size != BACKUP_HEADER_SIZE + total) return 0;
    return CheckImageBytes(contents + BACKUP_HEADER_SIZE, total);
}
