/*
 * Builds video-BIOS images in memory, with a block checksum that can be made to fail. MakeImage
 * lays down the filler first, then writes the header, the pointers and the information block over
 * it. The sums come last, the inner one before the outer, because the block's balance byte is
 * itself among the bytes that BalanceImageChecksum adds up.
 */
#include "image_fixture.h"

#include <cstring>

namespace image_test {

namespace {
constexpr uint32_t BALANCE_OFFSET = 3;  // an unused byte of the block
constexpr uint32_t SERIAL_OFFSET = 12;
}  // namespace

uint8_t ByteSum(const std::vector<uint8_t>& bytes, uint32_t start, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[start + i]);
    return sum;
}

void BalanceImageChecksum(std::vector<uint8_t>& image) {
    uint32_t length = image[2] * 512u;
    // A declared length of zero has no last byte, and length - 1 would wrap round to 0xFFFFFFFF.
    if (length == 0) return;
    image[length - 1] = 0;
    image[length - 1] = static_cast<uint8_t>(0x100 - ByteSum(image, 0, length));
}

std::vector<uint8_t> MakeImage(const ImageLayout& layout) {
    std::vector<uint8_t> image(MAX_FLASH_SIZE, 0);
    uint32_t length = layout.lengthUnits * 512u;
    std::memset(image.data(), layout.filler, length);
    image[0] = 0x55;
    image[1] = 0xAA;
    image[2] = layout.lengthUnits;
    image[0x7FFA] = static_cast<uint8_t>(layout.subsystemId);
    image[0x7FFB] = static_cast<uint8_t>(layout.subsystemId >> 8);
    image[0x7FFC] = static_cast<uint8_t>(INFO_BLOCK_AT);
    image[0x7FFD] = static_cast<uint8_t>(INFO_BLOCK_AT >> 8);

    const InfoBlock& block = layout.block;
    uint8_t* at = image.data() + INFO_BLOCK_AT;
    std::memset(at, 0, 256);
    if (block.present) {
        at[0] = '.';
        at[1] = 'A';
    }
    at[2] = block.length;
    at[6] = static_cast<uint8_t>(block.revisionWord);
    at[7] = static_cast<uint8_t>(block.revisionWord >> 8);
    std::memcpy(at + SERIAL_OFFSET, block.serial.data(), block.serial.size() < 16 ? block.serial.size() : 16);
    at[52] = block.flags52;
    at[93] = block.flags93;
    if (block.length > BALANCE_OFFSET) {
        uint8_t sum = ByteSum(image, INFO_BLOCK_AT, block.length);
        // The balance byte is still zero from the memset, so it adds nothing to sum. A sum of 0x34
        // gives 0xCC and the block totals zero; one more, 0xCD, makes it total 1.
        at[BALANCE_OFFSET] = static_cast<uint8_t>(0x100 - sum + (block.checksumHolds ? 0 : 1));
    }
    BalanceImageChecksum(image);
    return image;
}

bool SameGeometry(const FlashGeometry& a, const FlashGeometry& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

BoardContext BoardWithChip(uint32_t deviceId, uint32_t revisionId) {
    BoardContext board = {};
    board.deviceId = deviceId;
    board.revisionId = revisionId;
    return board;
}

}  // namespace image_test
