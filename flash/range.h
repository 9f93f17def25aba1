// What the verified writes of both links share: their passes, and the
// ranges they accept. Every image and read-back buffer holds MAX_FLASH_SIZE
// bytes, and a write sends whole pages, the last one too.
#pragma once

#include <cstdint>

// Write, read back and compare, at most this often.
constexpr uint32_t WRITE_PASSES = 48;

// 1 when pageSize is not 0 and both the range and every page sent for it lie
// within the first MAX_FLASH_SIZE bytes; else 0.
uint32_t WriteRangeFits(uint32_t pageSize, uint64_t offset, uint64_t length);
