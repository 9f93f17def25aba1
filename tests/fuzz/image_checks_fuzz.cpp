// The image checks over images of every size up to MAX_FLASH_SIZE, in a
// buffer of exactly MAX_FLASH_SIZE as ImageBuffer is: CheckImage,
// NeedsRefresh, IsImageErased and the identity and information-block
// readers never read outside it, and what they report agrees with the bytes.
//
// Input: the chip (1 byte: an index into the chips), then the image; the
// rest of the buffer is erased, as the read of a smaller part leaves it.
#include <cstring>
#include <memory>

#include "agent/agent_state.h"
#include "image/checks.h"
#include "sim/flash_part.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

using fuzzhost::Require;

constexpr uint32_t CHIPS[] = {DEVID_A0, DEVID_A1, DEVID_B0, DEVID_B1, DEVID_C, DEVID_D, 0x1234};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A board whose ROM reads give the signature, so that CheckImage comes down to the checksum.
    static std::unique_ptr<sim::Board> located = fuzzhost::LocateBoard(DEVID_A0, 0, sim::PartKind::Parallel64K);
    fuzzhost::Input input(data, size);
    BoardContext board = gAgentState.board;
    board.deviceId = CHIPS[input.Byte() % (sizeof(CHIPS) / sizeof(CHIPS[0]))];
    size_t length = input.Left() < MAX_FLASH_SIZE ? input.Left() : MAX_FLASH_SIZE;
    const uint8_t* bytes = data + (size - input.Left());

    static uint8_t* image = new uint8_t[MAX_FLASH_SIZE];  // exactly the buffer, as ImageBuffer is
    std::memset(image + length, 0xFF, MAX_FLASH_SIZE - length);
    if (length != 0) std::memcpy(image, bytes, length);

    uint32_t declared = DeclaredImageLength(image);
    Require(declared <= MAX_FLASH_SIZE, "the declared length runs past the image buffer");
    if (CheckImage(&board, image, 0) == 1) {
        uint8_t sum = 0;
        for (uint32_t i = 0; i < declared; ++i) sum = static_cast<uint8_t>(sum + image[i]);
        Require(sum == 0, "an image whose bytes do not sum to zero passes CheckImage");
    }

    bool erased = true;
    for (size_t i = 0; i < length && erased; ++i) erased = bytes[i] == 0xFF;
    Require(IsImageErased(image, MAX_FLASH_SIZE) == (erased ? 1u : 0u), "IsImageErased misjudges the image");

    NeedsRefresh(&board, image);
    uint32_t chipId = 0;
    uint32_t checksumByte = 0;
    uint32_t subsystemId = 0;
    char serial[17] = {};
    GetBoardInfo(&board, image, &chipId, &checksumByte, &subsystemId, serial);
    Require(chipId == board.deviceId, "GetBoardInfo reports another chip");
    Require(checksumByte == (declared != 0 ? image[declared - 1] : 0u), "GetBoardInfo reports another checksum byte");
    Require(std::strlen(serial) <= 16, "the serial number runs past its field");
    return 0;
}
