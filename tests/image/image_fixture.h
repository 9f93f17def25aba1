// Hand-made video-BIOS images for the image tests, built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/board_context.h"

namespace image_test {

// Where the fixtures put their board information block.
constexpr uint32_t INFO_BLOCK_AT = 0x100;

struct InfoBlock {
    bool present = true;        // the '.' 'A' mark
    uint8_t length = 100;       // the block's length byte
    bool checksumHolds = true;  // balance the block's bytes to zero over its length
    std::string serial = "VX-2003-00417-BQ";  // up to 16 characters, zero-padded
    uint16_t revisionWord = 0;  // block bytes 6-7
    uint8_t flags52 = 0;
    uint8_t flags93 = 0;
};

struct ImageLayout {
    uint8_t lengthUnits = 64;  // image byte 2: length in units of 512 bytes
    uint16_t subsystemId = 0x5A21;
    InfoBlock block;
    uint8_t filler = 0x3C;     // every byte not otherwise set, within the declared length
};

// A MAX_FLASH_SIZE buffer: signature 0x55 0xAA, length byte, filler, the
// information block at INFO_BLOCK_AT (pointed to from 0x7FFC), the subsystem
// id at 0x7FFA and a last byte that makes the declared image sum to zero.
std::vector<uint8_t> MakeImage(const ImageLayout& layout = {});

// Sets the last byte of the declared image so that it sums to zero again.
void BalanceImageChecksum(std::vector<uint8_t>& image);

// Sum of bytes [start, start + length) modulo 256.
uint8_t ByteSum(const std::vector<uint8_t>& bytes, uint32_t start, uint32_t length);

// The fixed geometries of the two serial parts.
constexpr FlashGeometry SERIAL_A_GEOMETRY = {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
constexpr FlashGeometry SERIAL_B_GEOMETRY = {128, 131072, FLASH_KIND_SERIAL_B, 5000, 1024, 4, 32768, 256};

bool SameGeometry(const FlashGeometry& a, const FlashGeometry& b);

BoardContext BoardWithChip(uint32_t deviceId, uint32_t revisionId = 0);

}  // namespace image_test
