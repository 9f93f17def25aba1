/*
 * Builds a repeatable video BIOS image for the simulator: the same device, size and serial give
 * the same bytes. A pseudo-random fill is laid down first, then the header, PCI data and board
 * block are written over it, and the checksums are closed after the fields they cover.
 */
#include "sim/bios_image.h"

#include <cstring>

#include "device/board_context.h"

namespace sim {

namespace {

// The fixed fields reach up to 0x7FFD, so the smallest image still holds them and leaves its last
// byte, 0x7FFF, for the checksum.
constexpr uint32_t SMALLEST_IMAGE = 0x8000;
constexpr uint32_t LARGEST_IMAGE = 16 * 1024 * 1024;
constexpr uint32_t IMAGE_UNIT = 512;
// The header keeps the unit count in one byte, so it cannot exceed 255.
constexpr uint32_t LONGEST_IMAGE_UNITS = 255;

constexpr uint32_t PCI_DATA_POINTER = 0x18;
constexpr uint32_t PCI_DATA_OFFSET = 0x40;
constexpr uint32_t TITLE_OFFSET = 0x60;
constexpr uint32_t SERIAL_FLASH_BYTES = 0x7FF8;
constexpr uint32_t SUBSYSTEM_OFFSET = 0x7FFA;
constexpr uint32_t BLOCK_POINTER = 0x7FFC;
constexpr uint16_t SUBSYSTEM_ID = 0x5A01;

// Board information block.
constexpr uint8_t BLOCK_LENGTH = 128;
constexpr uint32_t BLOCK_WORD = 6;
constexpr uint32_t BLOCK_SERIAL = 12;
constexpr uint32_t SERIAL_LENGTH = 16;
constexpr uint32_t BLOCK_FLAGS_AB = 52;
constexpr uint32_t BLOCK_FLAGS_CD = 93;
// (w >> 9) AND 0x6F = 108, above the threshold of 98.
constexpr uint16_t BLOCK_WORD_VALUE = 108 << 9;
constexpr uint8_t REFRESH_WANTED_CD = 0x10;

void Put16(std::vector<uint8_t>& image, uint32_t offset, uint32_t value) {
    image[offset] = static_cast<uint8_t>(value);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// The byte that makes the range sum to zero modulo 256, placed at its end.
void CloseChecksum(std::vector<uint8_t>& image, uint32_t start, uint32_t length) {
    // The range's last byte is left out of the sum and overwritten: a sum of 0x34 gives 0xCC, and
    // a sum of 0 gives 0x100, which the cast turns into 0. The length must be at least 1.
    uint8_t sum = 0;
    for (uint32_t i = start; i < start + length - 1; ++i) sum = static_cast<uint8_t>(sum + image[i]);
    image[start + length - 1] = static_cast<uint8_t>(0x100 - sum);
}

}  // namespace

std::vector<uint8_t> MakeSyntheticBios(uint32_t deviceId, uint32_t size, const std::string& serial) {
    // A size out of range gives an empty vector, which the caller must check for.
    if (size < SMALLEST_IMAGE || size > LARGEST_IMAGE) return {};
    std::vector<uint8_t> image(size, 0xFF);
    // A size of 0x20000 would be 256 units and is capped at 255, so the image ends at 0x1FE00 and
    // the last 512 bytes stay 0xFF.
    uint32_t units = size / IMAGE_UNIT < LONGEST_IMAGE_UNITS ? size / IMAGE_UNIT : LONGEST_IMAGE_UNITS;
    uint32_t imageLength = units * IMAGE_UNIT;

    // Code and data stand-in: a fixed pseudo-random fill, never erased-looking.
    uint32_t state = 0x9E3779B9u ^ deviceId;
    for (uint32_t i = 0; i < imageLength; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        image[i] = static_cast<uint8_t>(state >> 24);
    }
    image[0] = 0x55;
    image[1] = 0xAA;
    image[2] = static_cast<uint8_t>(units);
    Put16(image, PCI_DATA_POINTER, PCI_DATA_OFFSET);

    static const uint8_t PCI_DATA[] = {'P', 'C', 'I', 'R', 0, 0, 0, 0, 0, 0, 0x18, 0, 0, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0x80, 0, 0};
    // The 24 bytes end at 0x58, below the title at 0x60. The vendor, device and length fields are
    // zero in the table and filled in next.
    std::memcpy(&image[PCI_DATA_OFFSET], PCI_DATA, sizeof(PCI_DATA));
    Put16(image, PCI_DATA_OFFSET + 4, VENDOR_ID);
    Put16(image, PCI_DATA_OFFSET + 6, deviceId);
    Put16(image, PCI_DATA_OFFSET + 16, units);
    static const char TITLE[] = "Vireon simulated video BIOS";
    std::memcpy(&image[TITLE_OFFSET], TITLE, sizeof(TITLE));

    Put16(image, SERIAL_FLASH_BYTES, 0x3412);
    Put16(image, SUBSYSTEM_OFFSET, SUBSYSTEM_ID);
    Put16(image, BLOCK_POINTER, SYNTHETIC_BLOCK_OFFSET);

    uint32_t block = SYNTHETIC_BLOCK_OFFSET;
    image[block] = '.';
    image[block + 1] = 'A';
    image[block + 2] = BLOCK_LENGTH;
    Put16(image, block + BLOCK_WORD, BLOCK_WORD_VALUE);
    // A short serial is padded with spaces and a long one cut to 16 characters.
    for (uint32_t i = 0; i < SERIAL_LENGTH; ++i)
        image[block + BLOCK_SERIAL + i] = i < serial.size() ? static_cast<uint8_t>(serial[i]) : ' ';
    bool familyCD = deviceId == DEVID_C || deviceId == DEVID_D;
    // Families A and B: bit 7 of byte 52 clear asks for a refresh. C and D: bit 4 of byte 93 set.
    image[block + BLOCK_FLAGS_AB] = static_cast<uint8_t>(image[block + BLOCK_FLAGS_AB] & 0x7F);
    image[block + BLOCK_FLAGS_CD] = static_cast<uint8_t>(image[block + BLOCK_FLAGS_CD] | REFRESH_WANTED_CD);
    // Must follow the last change to the block, the two flag bytes included.
    CloseChecksum(image, block, BLOCK_LENGTH);

    // Repeats the four bytes at 0x7FF8 eight bytes before the end of the flash. At size 0x8000
    // both places are the same and the copy is skipped; at 0x10000 the copy lies inside the image,
    // so it must come before the final checksum.
    if (familyCD && size - 8 != SERIAL_FLASH_BYTES) std::memcpy(&image[size - 8], &image[SERIAL_FLASH_BYTES], 4);
    CloseChecksum(image, 0, imageLength);
    return image;
}

}  // namespace sim
