// The backup file "\HVData.bin": header with the board's identity and flash
// geometry, then the image.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr const char* BACKUP_FILE_NAME = "\\HVData.bin";
constexpr uint32_t BACKUP_FILE_MAGIC = 0x1A1A49F8;
constexpr uint32_t BACKUP_FILE_VERSION = 2;
constexpr uint32_t BACKUP_HEADER_SIZE = 84;

struct DwordDifference {
    uint32_t difference;  // a[i] - b[i], wrapping; 0 when all equal
    uint32_t index;       // first differing index; count when all equal
};

// 1 when the flash code can rely on the geometry: a known kind, a size of 1 to
// MAX_FLASH_SIZE bytes, and pages and sectors that tile the part (a serial
// kind only with its own part's geometry); 0 otherwise. Every geometry
// ReadBackupFile accepts passes.
uint32_t FlashGeometryValid(const FlashGeometry& geometry);

// What a backup file's header says, for readers other than the agent's own
// (the status program).
struct BackupHeaderFacts {
    uint32_t chipId;
    char serialNumber[17];  // terminated
    FlashGeometry geometry;
    uint32_t geometryValid;  // FlashGeometryValid of the geometry
};

// 1 with its facts when the header (size bytes, at least BACKUP_HEADER_SIZE)
// has the magic and the version.
uint32_t ReadBackupHeader(const uint8_t* header, uint32_t size, BackupHeaderFacts* facts);

// 1 with its facts when contents (size bytes) are a whole backup file whose
// image is a valid BIOS.
uint32_t ReadWholeValidBackup(const uint8_t* contents, uint32_t size, BackupHeaderFacts* facts);

// destination and image hold MAX_FLASH_SIZE bytes. An accepted file holds
// exactly the header and the totalSize bytes of image it describes.
uint32_t ReadBackupFile(BoardContext* board, uint8_t* destination);
// The same read accepting any backup of the board's chip: for a part whose
// identity a cut whole-image write has taken away.
uint32_t ReadBackupFileOfChip(BoardContext* board, uint8_t* destination);
// 1 only when the file on disk, read back, is whole and valid and holds
// image (the first totalSize bytes).
uint32_t WriteBackupFile(BoardContext* board, const uint8_t* image);
// 1 when the file on disk is a whole, valid backup of the board's chip with
// the board's geometry and holds exactly image over totalSize: what a write
// of the flash can be undone from. Logs nothing.
uint32_t BackupHoldsImage(const BoardContext* board, const uint8_t* image);
DwordDifference CompareDwords(const void* a, const void* b, uint32_t count);
// 1 when backupImage, read from the file, is a whole, valid backup of this
// board and image differs from it only by bits it has set: the backup's image
// with lost bits, or a cut write of it. The board's geometry is the backup's.
uint32_t DiffersFromBackupOnlyByLostBits(const BoardContext* board, const uint8_t* image, const uint8_t* backupImage);
// Keeps the backup the image of the board's BIOS: a differing image replaces
// it (the one it replaces kept, see KeepReplacedBackup), 1 when it did. An
// image that differs from a whole, valid backup of this board only by bits
// it has set is that backup's image with lost bits, or a cut write of it:
// the backup stays, and its image goes into image for the refresh to write
// back (0).
uint32_t UpdateBackupIfChanged(BoardContext* board, uint8_t* image);
