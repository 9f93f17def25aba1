/*
 * Finds the board and fills its context in a fixed order. The display driver supplies the location
 * on 9x; on other systems configuration space is scanned for a known chip. Every later step
 * addresses the board by that location, and the ROM window is mapped with the size measured just
 * before it. Set-up failures after the location is known show only in board->status or in a zero
 * aperture.
 */
#include "device/discovery.h"

#include "device/access.h"
#include "device/escape.h"
#include "platform/text.h"

namespace {

constexpr uint32_t REGISTER_WINDOW_MASK = 0xFFFFC000;
constexpr uint32_t REGISTER_WINDOW_LENGTH = 0x4000;
constexpr uint32_t ROM_WINDOW_MASK = 0xFF800000;
constexpr uint32_t EXPANSION_ROM_ENABLE = 0x01;

constexpr uint32_t BUS_COUNT = 256;
constexpr uint32_t DEVICE_BYTES_SCANNED = 32;

// The 9x driver names the bus and device byte of the board it serves.
uint32_t FindBoard9x(BoardContext* board) {
    uint8_t packet[PACKET_9X_INPUT_SIZE];
    Start9xPacket(packet, FN9X_FIND_BOARD);
    uint8_t reply[PACKET_9X_OUTPUT_SIZE] = {};
    if (SendEscape9x(board->displayDeviceName, packet, reply) == 0) return 0;
    if (LoadPacketWord(reply) != REPLY_9X_DONE) return 0;
    board->pciBus = reply[4];
    board->pciDevice = reply[5];
    return 1;
}

bool IsServedChip(uint32_t identity) {
    // The vendor is the low half: 0x0C301D7B passes as family C, while the 0xFFFFFFFF of an empty
    // slot fails.
    return (identity & 0xFFFF) == VENDOR_ID && IsKnownChip(identity >> 16);
}

// Probes every bus and device byte; the location stays in the board when found.
uint32_t ScanForBoard(BoardContext* board) {
    for (uint32_t bus = 0; bus < BUS_COUNT; ++bus) {
        for (uint32_t device = 0; device < DEVICE_BYTES_SCANNED; ++device) {
            board->pciBus = static_cast<uint8_t>(bus);
            board->pciDevice = static_cast<uint8_t>(device);
            // A failure left from an earlier probe would make the next reads return at once, and
            // identity would stay 0 for the rest of the scan.
            board->status = 0;
            uint32_t identity = 0;
            ReadConfigDword(board, PCI_ID_REGISTER, &identity);
            if (!IsServedChip(identity)) continue;
            uint32_t command = 0;
            ReadConfigDword(board, PCI_COMMAND_REGISTER, &command);
            // A known chip with I/O decoding off is passed over and the scan goes on.
            if ((command & PCI_COMMAND_IO_ENABLE) != 0) return 1;
        }
    }
    return 0;
}

// The size the expansion ROM decodes, from the all-ones probe of its base
// register; the saved value goes back before anything else uses the board.
uint32_t MeasureExpansionRom(BoardContext* board) {
    uint32_t saved = 0;
    uint32_t probe = 0;
    ReadConfigDword(board, EXPANSION_ROM_BAR, &saved);
    WriteConfigDword(board, EXPANSION_ROM_BAR, 0xFFFFFFFF);
    ReadConfigDword(board, EXPANSION_ROM_BAR, &probe);
    WriteConfigDword(board, EXPANSION_ROM_BAR, saved);
    // Address bits the ROM decodes itself read back as 0: a probe of 0xFFFF0001 loses its enable
    // bit, inverts to 0xFFFF and gives 0x10000, 64 KiB. A probe of 0 wraps round to size 0.
    return ~(probe & ~EXPANSION_ROM_ENABLE) + 1;
}

}  // namespace

uint32_t GetBoardHandle(BoardContext* board, OsKind osKind, const char* displayName) {
    board->osKind = osKind;
    if (displayName == nullptr || displayName[0] == 0) return 0;
    CopyTextBounded(board->displayDeviceName, displayName, sizeof(board->displayDeviceName));
    board->displayDeviceName[sizeof(board->displayDeviceName) - 1] = 0;

    uint32_t located = osKind == OS_WIN9X ? FindBoard9x(board) : ScanForBoard(board);
    if (located == 0) return 0;

    InitDelayTimer();

    uint32_t registerBar = 0;
    ReadConfigDword(board, REGISTER_WINDOW_BAR, &registerBar);
    MapRegisterAperture(board, registerBar & REGISTER_WINDOW_MASK, REGISTER_WINDOW_LENGTH);

    board->romSize = MeasureExpansionRom(board);

    uint32_t romBar = 0;
    ReadConfigDword(board, ROM_WINDOW_BAR, &romBar);
    board->romBase = romBar & ROM_WINDOW_MASK;
    MapRomAperture(board, board->romBase, board->romSize);

    uint32_t identity = 0;
    ReadConfigDword(board, PCI_ID_REGISTER, &identity);
    // Read again here because the 9x route returns only a location, not the chip.
    board->deviceId = identity >> 16;

    uint32_t revision = 0;
    ReadConfigDword(board, PCI_REVISION_REGISTER, &revision);
    board->revisionId = revision & 0xFF;
    return 1;
}
