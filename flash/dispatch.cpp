/*
 * Routes each flash request to the parallel or the serial code by the board's device ID. The
 * choice is worked out anew from deviceId and revisionId on each call, and a board on neither link
 * gets 0 with nothing read or written. Page, sector and whole-image writes turn their arguments
 * into a byte range, test it with WriteRangeFits and hand it to WriteFlash. Erasing comes after
 * that test, and the data last.
 */
#include "flash/dispatch.h"

#include "device/access.h"
#include "flash/parallel.h"
#include "flash/range.h"
#include "flash/serial.h"

namespace {

constexpr uint32_t EEPROM_ATTACHED_SHIFT = 30;

enum class Link { None, Parallel, Serial };

Link LinkOf(const BoardContext* board) {
    uint32_t deviceId = board->deviceId;
    if (IsFamilyA(deviceId) || IsFamilyB(deviceId)) return Link::Parallel;
    if (deviceId == DEVID_C) return board->revisionId != 0 ? Link::Serial : Link::Parallel;
    if (deviceId == DEVID_D) return Link::Serial;
    return Link::None;
}

}  // namespace

bool UsesSerialLink(const BoardContext* board) { return LinkOf(board) == Link::Serial; }

uint32_t EepromPresent(BoardContext* board) {
    uint32_t option = 0;
    ReadConfigDword(board, OPTION_REGISTER, &option);
    // The shift binds before the mask, so this yields bit 30 alone: 0x40000000 gives 1, 0x80000000
    // gives 2 & 1 = 0.
    return option >> EEPROM_ATTACHED_SHIFT & 1;
}

uint32_t ReadFlash(BoardContext* board, uint8_t* destination, uint32_t offset, uint32_t length) {
    // Every destination in this system holds at most MAX_FLASH_SIZE bytes.
    if (length > MAX_FLASH_SIZE) return 0;
    switch (LinkOf(board)) {
    case Link::Parallel:
        // ParallelRead copies whole 256-byte blocks, beginning with the block that holds offset:
        // for offset 300 and length 100, destination receives bytes 256 to 511 of the part.
        return ParallelRead(board, destination, offset, length);
    case Link::Serial:
        return SpiReadData(board, destination, offset, length);
    case Link::None:
        break;
    }
    return 0;
}

// image is the start of the whole part's image, not of the data for offset: both links send image
// + address. An empty range returns 0, since neither link counts it as verified.
uint32_t WriteFlash(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length) {
    switch (LinkOf(board)) {
    case Link::Parallel:
        return ParallelWrite(board, image, offset, length);
    case Link::Serial:
        return SerialWrite(board, image, offset, length);
    case Link::None:
        break;
    }
    return 0;
}

uint32_t WriteFlashPage(BoardContext* board, const uint8_t* image, uint32_t index, uint32_t count) {
    // Multiplied in 64 bits: with 256-byte pages, index 16777216 would wrap to offset 0 in 32 bits
    // and overwrite the start of the part.
    uint64_t offset = static_cast<uint64_t>(board->geometry.pageSize) * index;
    uint64_t length = static_cast<uint64_t>(board->geometry.pageSize) * count;
    if (WriteRangeFits(board->geometry.pageSize, offset, length) == 0) return 0;
    return WriteFlash(board, image, static_cast<uint32_t>(offset), static_cast<uint32_t>(length)) != 0 ? 1 : 0;
}

uint32_t WriteFlashSector(BoardContext* board, const uint8_t* image, uint32_t index) {
    uint64_t address = static_cast<uint64_t>(index) * SECTOR_SIZE;
    // Checked before the erase, so that a write that would be refused does
    // not leave the sector erased.
    if (WriteRangeFits(board->geometry.pageSize, address, board->geometry.sectorSize) == 0) return 0;
    // Only the two serial kinds have an erase command; with another kind this returns 0 and
    // nothing is written.
    if (SpiEraseSector(board, board->geometry.flashKind, static_cast<uint32_t>(address)) == 0) return 0;
    return WriteFlash(board, image, static_cast<uint32_t>(address), board->geometry.sectorSize) != 0 ? 1 : 0;
}

bool WholeWriteErasesFirst(const BoardContext* board) { return board->geometry.totalSize == MAX_FLASH_SIZE; }

uint32_t WriteFlashImage(BoardContext* board, const uint8_t* image) {
    uint32_t totalSize = board->geometry.totalSize;
    if (WriteRangeFits(board->geometry.pageSize, 0, totalSize) == 0) return 0;
    if (WholeWriteErasesFirst(board) && SpiEraseChip(board, board->geometry.flashKind) == 0) return 0;
    return WriteFlash(board, image, 0, totalSize) != 0 ? 1 : 0;
}
