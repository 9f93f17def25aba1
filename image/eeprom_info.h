// Flash geometry from the backup or the hardware, and restore from the backup.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "image/write_mark.h"

constexpr const char* PROGRAMMING_TOOL_MUTEX = "CORVASH_MUTEX_NAME";

// 1 while the programming tool holds its mutex; the mutex is only tested.
uint32_t IsProgrammingToolRunning();

// 1 when the flash still holds the image's bytes over the range, the copy a
// serial-flash board keeps near the end of its part aside (the agent may have
// put it into the image); 0 when a byte differs or the range cannot be read.
// A range beyond MAX_FLASH_SIZE is not compared (1). lostBits, when given,
// gets the bits the flash lost over the range (set there, clear in the
// image) when they are all that differs from the image; 0 otherwise.
uint32_t FlashStillHolds(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length,
                         uint32_t* lostBits = nullptr);

// 1 when the flash holds a BIOS that passes its checks and was written with
// other data than the image: an update by another program. A flash whose BIOS
// fails its checks, or that differs from the image only by bits set (erased
// or lost, as a cut write of the image or weak cells leave it; a BIOS whose
// 8-bit checksum still holds by chance among them), holds the image damaged.
// The unknown range (a unit whose write failed) is taken from the image for
// the check. A flash that cannot be read counts as another BIOS, so that
// nothing is written over it.
uint32_t FlashHoldsAnotherBios(BoardContext* board, const uint8_t* image, uint32_t unknownOffset,
                               uint32_t unknownLength);

// The copy a serial-flash board keeps near the end of its part: the agent
// may have put it into the image, so the flash need not hold it yet.
bool IsEndCopyByte(const BoardContext* board, uint32_t address);
// 1 when flash bytes read from offset equal the image's over length bytes
// (the end copy aside).
bool BytesHoldImage(const BoardContext* board, const uint8_t* flash, const uint8_t* image, uint32_t offset,
                    uint32_t length);
// Erasing sets a flash byte's bits and programming clears them toward the
// image, and a weak cell loses its charge to read as set: so neither a write
// of the image cut short nor lost bits ever leave a bit clear that the image
// has set. A byte that does was written with other data, by another program.
bool ClearsBitsOfImage(const BoardContext* board, const uint8_t* flash, const uint8_t* image, uint32_t length);

// The lines and the record of a restore's write (1 when it went through).
MarkedWrite ReportRestore(uint32_t written);
// Whether the flash may take the backup's image (with the backup's geometry
// in the board); false leaves it as it is.
using BackupFits = bool (*)(BoardContext* board, const uint8_t* backupImage);
// ImageBuffer keeps the board's image until the backup's is known to be
// whole and sound (and to fit, when asked); then the backup's image goes
// into it and onto the flash. Cleared when it does not fit.
MarkedWrite FlashBackup(BoardContext* board, uint32_t (*readBackup)(BoardContext* board, uint8_t* destination),
                        BackupFits fits);
// 1 when the flash holds the image's own bytes where a BIOS names itself:
// its head, the words that end its first 32 KiB, its board information block
// and its checksum byte; 0 when one differs or cannot be read. Another
// program's BIOS differs there: an update that mends its sum in the checksum
// byte, as option ROMs are built, changes that byte unless its changes sum to
// a multiple of 256. Reads a few hundred bytes, not the part.
uint32_t FlashShowsImageIdentity(BoardContext* board, const uint8_t* image);
// Whether the image's byte at address lies in one of those areas.
bool IsImageIdentityByte(const uint8_t* image, uint32_t address);

// image is ImageBuffer (MAX_FLASH_SIZE bytes).
uint32_t GetEepromInfo(BoardContext* board, uint8_t* image);
uint32_t RestoreFromBackup(BoardContext* board);
// A start that finds the BIOS corrupted after a write probe that was cut
// short: the kept head, when it completes the image read at start (image),
// is put back by the probe. 1 when the part holds that image again; the
// board's geometry is left empty either way.
uint32_t RestoreProbedHead(BoardContext* board, uint8_t* image);
