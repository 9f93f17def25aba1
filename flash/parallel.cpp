#include "flash/parallel.h"

#include <cstring>

#include "device/access.h"
#include "device/escape.h"
#include "platform/platform.h"

namespace {

// One block, tried until the driver delivers it, with a pause after every
// failure, the last one too.
uint32_t ReadBlockPatiently(BoardContext* board, uint32_t blockStart, uint8_t* block) {
    for (uint32_t attempt = 0; attempt < DRIVER_ATTEMPTS; ++attempt) {
        if (ReadRomBlock(board, board->romBase, board->romAperture, blockStart, PARALLEL_BLOCK_SIZE, block) != 0)
            return 1;
        platform::Clock().Sleep(DRIVER_RETRY_PAUSE_MS);
    }
    return 0;
}

uint32_t WritePagePatiently(BoardContext* board, const uint8_t* image, uint32_t address) {
    uint32_t pageSize = board->geometry.pageSize;
    for (uint32_t attempt = 0; attempt < DRIVER_ATTEMPTS; ++attempt) {
        if (WriteRomBlock(board, board->romBase, image + address, board->romAperture + address, pageSize, address) != 0)
            return 1;
        platform::Clock().Sleep(DRIVER_RETRY_PAUSE_MS);
    }
    return 0;
}

}  // namespace

uint32_t ParallelRead(BoardContext* board, uint8_t* destination, uint32_t offset, uint32_t length) {
    uint32_t firstBlock = offset / PARALLEL_BLOCK_SIZE;
    uint32_t blocks = length / PARALLEL_BLOCK_SIZE + (length % PARALLEL_BLOCK_SIZE != 0 ? 1 : 0);
    uint8_t block[PARALLEL_BLOCK_SIZE];
    for (uint32_t i = 0; i < blocks; ++i) {
        if (ReadBlockPatiently(board, (firstBlock + i) * PARALLEL_BLOCK_SIZE, block) == 0) return 0;
        std::memcpy(destination + i * PARALLEL_BLOCK_SIZE, block, PARALLEL_BLOCK_SIZE);
    }
    return 1;
}

uint32_t ParallelWrite(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length) {
    uint32_t pageSize = board->geometry.pageSize;
    // A geometry from outside (a hand-edited backup) must not hang the page
    // loop or run past the image and read-back buffers.
    if (WriteRangeFits(pageSize, offset, length) == 0) return 0;

    board->status = 0;
    // The whole blocks that hold the range, at least one.
    uint32_t readStart = offset - offset % PARALLEL_BLOCK_SIZE;
    uint32_t readLength = offset + length - readStart;
    if (readLength == 0) readLength = PARALLEL_BLOCK_SIZE;
    uint8_t readBack[MAX_FLASH_SIZE];

    for (uint32_t pass = 1; pass <= WRITE_PASSES; ++pass) {
        uint32_t written = 0;
        for (uint32_t address = offset; address < offset + length; address += pageSize) {
            if (WritePagePatiently(board, image, address) != 0) written = 1;
            DelayMicroseconds(board, board->geometry.writeDelayUs * pass);
            uint8_t romByte = 0;
            ReadRomByte(board, 0, &romByte);
        }
        // A read-back that did not arrive proves nothing.
        if (ParallelRead(board, readBack, readStart, readLength) == 0) continue;
        if (written != 0 && std::memcmp(readBack + (offset - readStart), image + offset, length) == 0) return 1;
    }
    return 0;
}
