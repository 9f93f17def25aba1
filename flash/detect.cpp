#include "flash/detect.h"

#include <cstring>

#include "device/escape.h"
#include "flash/dispatch.h"
#include "flash/serial.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t SERIAL_A_ID = 0x1F;
constexpr uint8_t SERIAL_B_SIGNATURE = 0x10;
constexpr uint32_t SIGNATURE_DUMMY_BYTES = 3;

// The write probe: 128 bytes 0, 1, … 127 at offset 0, read back where they
// landed. A part with 64-byte pages wraps the second half over the first.
constexpr uint32_t PATTERN_LENGTH = 128;
constexpr uint32_t SMALL_PAGE = 64;
constexpr uint32_t LARGE_PAGE = 128;
constexpr uint32_t SIZE_PROBE_OFFSET = 32768;
constexpr uint32_t SMALL_PART_SIZE = 32768;
constexpr uint32_t LARGE_PART_SIZE = 65536;
constexpr uint32_t PAGED_WRITE_DELAY_US = 10000;
constexpr uint32_t RESTORE_TRIES = 100;
constexpr uint32_t RESTORE_PAUSE_MS = 1250;
constexpr uint32_t PROTECTION_NONE = 0;
constexpr uint32_t PROTECTION_ALL = 3;

// The test write on the serial link, with the protection lifted around it;
// 0 when it cannot be lifted.
uint32_t ProbeWriteSerial(BoardContext* board, const uint8_t* pattern) {
    SpiReadStatus(board);
    if (SpiSetProtection(board, PROTECTION_NONE) == 0) return 0;
    SpiReadStatus(board);
    SpiProgramPage(board, pattern, 0, PATTERN_LENGTH);
    SpiReadStatus(board);
    SpiSetProtection(board, PROTECTION_ALL);
    SpiReadStatus(board);
    return 1;
}

// The page size the read-back shows: 128 when the pattern landed in place,
// 64 when its second half wrapped over the first; 0 for anything else (a
// refused or ignored write leaves the BIOS head, whose 0x55 is no page size).
uint32_t ProbedPageSize(const uint8_t* readBack, const uint8_t* pattern) {
    if (std::memcmp(readBack, pattern, LARGE_PAGE) == 0) return LARGE_PAGE;
    if (std::memcmp(readBack, pattern + SMALL_PAGE, SMALL_PAGE) == 0) return SMALL_PAGE;
    return 0;
}

// The size probe finds at 32768 what was written at 0 on a 32 KiB part.
uint32_t ProbeSize(BoardContext* board, const uint8_t* pattern, uint8_t* readBack, uint32_t pageSize,
                   uint32_t totalSize) {
    if (pageSize != SMALL_PAGE && pageSize != LARGE_PAGE) return totalSize;
    ReadFlash(board, readBack, SIZE_PROBE_OFFSET, pageSize);
    // With 64-byte pages the part holds the pattern's second half at 0.
    const uint8_t* expected = pageSize == SMALL_PAGE ? pattern + SMALL_PAGE : pattern;
    return std::memcmp(readBack, expected, pageSize) == 0 ? SMALL_PART_SIZE : LARGE_PART_SIZE;
}

}  // namespace

uint32_t IdentifySerialPart(BoardContext* board) {
    SpiOpen(board);
    SpiSelect(board);
    SpiSendByte(board, SPI_READ_ID);
    uint8_t id = SpiReceiveByte(board);
    SpiReceiveByte(board);  // clocked in, not examined
    SpiEndCommand(board);
    SpiClose(board);
    if (id == SERIAL_A_ID) return FLASH_KIND_SERIAL_A;

    SpiOpen(board);
    SpiSelect(board);
    SpiSendByte(board, SPI_READ_SIGNATURE);
    for (uint32_t i = 0; i < SIGNATURE_DUMMY_BYTES; ++i) SpiSendByte(board, 0x00);
    uint8_t signature = SpiReceiveByte(board);
    SpiEndCommand(board);
    SpiClose(board);
    return signature == SERIAL_B_SIGNATURE ? FLASH_KIND_SERIAL_B : 0;
}

bool SerialPartIsOfKind(BoardContext* board, uint32_t flashKind) {
    if (flashKind != FLASH_KIND_SERIAL_A && flashKind != FLASH_KIND_SERIAL_B) return true;
    return IdentifySerialPart(board) == flashKind;
}

uint32_t DetectSerialFlash(BoardContext* board) {
    switch (IdentifySerialPart(board)) {
    case FLASH_KIND_SERIAL_A:
        board->geometry = SERIAL_A_GEOMETRY;
        return 1;
    case FLASH_KIND_SERIAL_B:
        board->geometry = SERIAL_B_GEOMETRY;
        return 1;
    default:
        return 0;
    }
}

uint32_t DetectParallelFlash(BoardContext* board, const uint8_t* reference) {
    // The restore is checked over romSize bytes of buffers that hold
    // MAX_FLASH_SIZE: a larger ROM cannot be checked, so it is not probed.
    if (board->romSize > MAX_FLASH_SIZE) return 0;

    uint8_t savedHead[PROBE_HEAD_LENGTH] = {};
    // The head put back must be the start-up image's: a read that failed or
    // disagrees would write something else over the BIOS.
    uint32_t compared = board->romSize < PROBE_HEAD_LENGTH ? board->romSize : PROBE_HEAD_LENGTH;
    if (ReadFlash(board, savedHead, 0, PROBE_HEAD_LENGTH) == 0 || std::memcmp(savedHead, reference, compared) != 0)
        return 0;
    return ProbeParallelFlash(board, savedHead, reference);
}

uint32_t ProbeParallelFlash(BoardContext* board, const uint8_t* head, const uint8_t* reference) {
    FlashGeometry& geometry = board->geometry;
    if (board->romSize > MAX_FLASH_SIZE) return 0;

    uint8_t readBack[MAX_FLASH_SIZE] = {};
    uint8_t pattern[PATTERN_LENGTH];
    for (uint32_t i = 0; i < PATTERN_LENGTH; ++i) pattern[i] = static_cast<uint8_t>(i);
    geometry.pageSize = LARGE_PAGE;

    if (UsesSerialLink(board)) {
        if (ProbeWriteSerial(board, pattern) == 0) return 0;
    } else {
        WriteRomBlock(board, board->romBase, pattern, board->romAperture, PATTERN_LENGTH, 0);
    }

    uint32_t readBackArrived = ReadFlash(board, readBack, 0, PROBE_HEAD_LENGTH);
    geometry.pageSize = readBackArrived != 0 ? ProbedPageSize(readBack, pattern) : 0;
    if (geometry.pageSize == 0) {
        // Pages of another size would put the head back in the wrong places;
        // a page size of 0 also keeps every later write off the part.
        LogMessage("KTXVR: The write probe found no page size it knows, the flash is not written again.");
        return 0;
    }
    geometry.totalSize = ProbeSize(board, pattern, readBack, geometry.pageSize, geometry.totalSize);

    uint32_t restored = 0;
    for (uint32_t attempt = 0; attempt < RESTORE_TRIES && restored == 0; ++attempt) {
        if (WriteFlash(board, head, 0, PATTERN_LENGTH) == 1) {
            ReadFlash(board, readBack, 0, board->romSize);
            if (std::memcmp(readBack, reference, board->romSize) == 0) restored = 1;
        }
        if (restored == 0) platform::Clock().Sleep(RESTORE_PAUSE_MS);
    }

    geometry.flashKind = FLASH_KIND_PAGED;
    geometry.writeDelayUs = PAGED_WRITE_DELAY_US;
    geometry.pageCount = geometry.totalSize / geometry.pageSize;
    return restored == 1 && geometry.totalSize != 0 ? 1 : 0;
}
