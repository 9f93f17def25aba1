/*
 * Tests whether a flash write, rounded up to whole pages, stays inside the buffers.
 */
#include "flash/range.h"

#include "device/board_context.h"

uint32_t WriteRangeFits(uint32_t pageSize, uint64_t offset, uint64_t length) {
    if (pageSize == 0) return 0;
    // Subtracting, not adding, keeps a huge length from wrapping past the limit.
    if (offset > MAX_FLASH_SIZE || length > MAX_FLASH_SIZE - offset) return 0;
    uint64_t pages = (length + pageSize - 1) / pageSize;
    return offset + pages * pageSize <= MAX_FLASH_SIZE ? 1 : 0;
}
