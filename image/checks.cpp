#include "image/checks.h"

#include <algorithm>
#include <cstring>

#include "flash/dispatch.h"

namespace {

constexpr uint32_t IMAGE_LENGTH_OFFSET = 2;
constexpr uint32_t IMAGE_LENGTH_UNIT = 512;
constexpr uint32_t SUBSYSTEM_ID_OFFSET = 0x7FFA;
constexpr uint32_t INFO_BLOCK_POINTER_OFFSET = 0x7FFC;

constexpr uint32_t SIGNATURE_READ_LENGTH = 256;
constexpr uint8_t ROM_SIGNATURE_0 = 0x55;
constexpr uint8_t ROM_SIGNATURE_1 = 0xAA;
constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;

// Board information block.
constexpr uint8_t INFO_BLOCK_MARK_0 = '.';
constexpr uint8_t INFO_BLOCK_MARK_1 = 'A';
constexpr uint32_t INFO_BLOCK_LENGTH_OFFSET = 2;
constexpr uint32_t INFO_BLOCK_REVISION_WORD_OFFSET = 6;
constexpr uint32_t INFO_BLOCK_SERIAL_OFFSET = 12;
constexpr uint32_t SERIAL_NUMBER_LENGTH = 16;
constexpr uint32_t INFO_BLOCK_AB_FLAGS_OFFSET = 52;
constexpr uint8_t AB_NO_REFRESH_FLAG = 0x80;
constexpr uint32_t INFO_BLOCK_CD_FLAGS_OFFSET = 93;
constexpr uint8_t CD_REFRESH_FLAG = 0x10;

// Families A and B refresh only from this BIOS revision on.
constexpr uint32_t REVISION_MAJOR_SHIFT = 9;
constexpr uint32_t REVISION_MAJOR_MASK = 0x6F;
constexpr uint32_t REVISION_MAJOR_MINIMUM = 98;
constexpr uint32_t REVISION_MINOR_MASK = 0x1E0;
// Compared in place, without a shift: 0x180 is 12 in the field of bits 5 to 8.
constexpr uint32_t REVISION_MINOR_MINIMUM = 0x180;

uint32_t ReadLe16(const uint8_t* image, uint32_t offset) {
    return static_cast<uint32_t>(image[offset]) | static_cast<uint32_t>(image[offset + 1]) << 8;
}

bool InfoBlockPresent(const uint8_t* image, uint32_t block) {
    return image[block] == INFO_BLOCK_MARK_0 && image[block + 1] == INFO_BLOCK_MARK_1;
}

bool StartsWithRomSignature(const uint8_t* bytes) { return bytes[0] == ROM_SIGNATURE_0 && bytes[1] == ROM_SIGNATURE_1; }

// Word 0xC580 gives major 98 and minor 0x180, so the flag decides; 0xC560 gives 98 and 0x160,
// which is too old. A major above 98 passes with any minor.
uint32_t FamilyABNeedsRefresh(const uint8_t* image, uint32_t block) {
    uint32_t word = ReadLe16(image, block + INFO_BLOCK_REVISION_WORD_OFFSET);
    uint32_t major = (word >> REVISION_MAJOR_SHIFT) & REVISION_MAJOR_MASK;
    if (major < REVISION_MAJOR_MINIMUM) return 0;
    if (major == REVISION_MAJOR_MINIMUM && (word & REVISION_MINOR_MASK) < REVISION_MINOR_MINIMUM) return 0;
    return (image[block + INFO_BLOCK_AB_FLAGS_OFFSET] & AB_NO_REFRESH_FLAG) != 0 ? 0 : 1;
}

}  // namespace

uint32_t InfoBlockOffset(const uint8_t* image) { return ReadLe16(image, INFO_BLOCK_POINTER_OFFSET); }

uint32_t DeclaredImageLength(const uint8_t* image) { return image[IMAGE_LENGTH_OFFSET] * IMAGE_LENGTH_UNIT; }

uint32_t HasRomSignature(const uint8_t* image) { return StartsWithRomSignature(image) ? 1 : 0; }

// The bytes must add up to 0 modulo 256. A length of 0 passes, as nothing is added.
uint32_t ImageChecksumOk(const uint8_t* buffer, uint32_t start, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + buffer[start + i]);
    return sum == 0 ? 1 : 0;
}

// The checksum is taken over the image in memory, but the signature is read afresh from the flash,
// so both must be good.
uint32_t CheckImage(BoardContext* board, const uint8_t* image, uint32_t start) {
    if (ImageChecksumOk(image, start, DeclaredImageLength(image)) == 0) return 0;
    return CheckRomSignature(board);
}

uint32_t CheckRomSignature(BoardContext* board) {
    // Zeroed first, so a read that delivers nothing fails the test.
    uint8_t head[SIGNATURE_READ_LENGTH] = {};
    ReadFlash(board, head, 0, SIGNATURE_READ_LENGTH);
    return StartsWithRomSignature(head) ? 1 : 0;
}

uint32_t CheckImageBytes(const uint8_t* image, uint32_t length) {
    if (length < 2 || !StartsWithRomSignature(image)) return 0;
    uint32_t declared = DeclaredImageLength(image);
    // Checked before summing, so the sum stays inside the buffer: byte 2 of 0x80 declares 65536
    // bytes.
    if (declared > length) return 0;
    return ImageChecksumOk(image, 0, declared);
}

// Looks at whole words only: up to three trailing bytes are not examined, and a length under 4
// counts as erased.
uint32_t IsImageErased(const uint8_t* buffer, uint32_t length) {
    for (uint32_t index = 0; index < length / 4; ++index) {
        uint32_t word = 0;
        std::memcpy(&word, buffer + 4 * index, sizeof(word));
        if (word != ERASED_WORD) return 0;
    }
    return 1;
}

uint32_t GetBoardInfo(const BoardContext* board, const uint8_t* image, uint32_t* chipId, uint32_t* checksumByte,
                      uint32_t* subsystemId, char* serialNumber) {
    *chipId = board->deviceId;
    uint32_t imageLength = DeclaredImageLength(image);
    // An image of length 0 has no last byte to report.
    *checksumByte = imageLength != 0 ? image[imageLength - 1] : 0;
    *subsystemId = ReadLe16(image, SUBSYSTEM_ID_OFFSET);

    uint32_t block = InfoBlockOffset(image);
    // Without a marked block whose checksum holds, serialNumber stays untouched, so callers clear
    // it first to tell. It needs 17 bytes.
    if (InfoBlockPresent(image, block) &&
        ImageChecksumOk(image, block, image[block + INFO_BLOCK_LENGTH_OFFSET]) == 1) {
        std::memcpy(serialNumber, image + block + INFO_BLOCK_SERIAL_OFFSET, SERIAL_NUMBER_LENGTH);
        serialNumber[SERIAL_NUMBER_LENGTH] = '\0';
    }
    return 1;
}

uint32_t MayHoldBoardBlockOf(const uint8_t* flash, const uint8_t* image) {
    uint32_t block = InfoBlockOffset(image);
    if (!InfoBlockPresent(image, block)) return 1;
    // The serial number, and the bytes the block's checksum closes: two
    // boards whose serial numbers differ in one character also differ in the
    // byte that closes the sum, the other way, so lost bits would have to
    // land on both to make one board's block look like the other's.
    uint32_t length = std::max<uint32_t>(image[block + INFO_BLOCK_LENGTH_OFFSET], INFO_BLOCK_SERIAL_OFFSET + SERIAL_NUMBER_LENGTH);
    for (uint32_t at = block; at < block + length; ++at) {
        if ((image[at] & ~flash[at]) != 0) return 0;
    }
    return 1;
}

uint32_t MayBeBoardOf(const BoardContext* board, const uint8_t* flash, const uint8_t* image) {
    BoardIdentity shown = {};
    BoardIdentity own = {};
    GetBoardInfo(board, flash, &shown.chipId, &shown.checksumByte, &shown.subsystemId, shown.serialNumber);
    GetBoardInfo(board, image, &own.chipId, &own.checksumByte, &own.subsystemId, own.serialNumber);
    if (shown.serialNumber[0] == 0) return MayHoldBoardBlockOf(flash, image);
    // A backup taken of a BIOS whose block had lost bits shows none either.
    if (own.serialNumber[0] == 0) return MayHoldBoardBlockOf(image, flash);
    return std::strcmp(shown.serialNumber, own.serialNumber) == 0 ? 1 : 0;
}

// The flags have opposite senses: a set bit stops the refresh on families A and B, but asks for it
// on DEVID_C and DEVID_D. Other chips refresh whenever the block is present.
uint32_t NeedsRefresh(const BoardContext* board, const uint8_t* image) {
    uint32_t block = InfoBlockOffset(image);
    if (!InfoBlockPresent(image, block)) return 0;
    uint32_t deviceId = board->deviceId;
    if (IsFamilyA(deviceId) || IsFamilyB(deviceId)) return FamilyABNeedsRefresh(image, block);
    if (deviceId == DEVID_C || deviceId == DEVID_D) {
        return (image[block + INFO_BLOCK_CD_FLAGS_OFFSET] & CD_REFRESH_FLAG) != 0 ? 1 : 0;
    }
    return 1;
}
