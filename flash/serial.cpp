#include "flash/serial.h"

#include <cstring>

#include "device/access.h"
#include "flash/range.h"

uint8_t controlShadow = 0;

namespace {

constexpr uint32_t COMMAND_DELAY_US = 1000;
constexpr uint32_t PROGRAM_POLL_LIMIT = 200;
constexpr uint32_t ERASE_POLL_LIMIT = 4000;

// Opening keeps data out, enable and data in as they were read.
constexpr uint8_t CONTROL_KEPT_ON_OPEN = SPI_DATA_IN | SPI_DATA_OUT | SPI_ENABLE;
constexpr uint32_t HIGH_BITS_MASK = 0x07;
constexpr uint32_t HIGH_BITS_SHIFT = 5;

// The option byte's bits that choose the address width of reads and programs.
constexpr uint8_t ADDRESS_WIDTH_BITS = 0x48;
constexpr uint8_t THREE_ADDRESS_BYTES = 0x48;
constexpr uint8_t TWO_ADDRESS_BYTES = 0x40;

constexpr uint32_t PROTECTION_SHIFT = 2;
constexpr uint32_t PROTECTION_MASK = 0x03;
constexpr uint32_t PROTECTION_NONE = 0;
constexpr uint32_t PROTECTION_ALL = 3;

void WriteControl(BoardContext* board, uint8_t value) {
    controlShadow = value;
    WriteRegisterByte(board, SPI_CONTROL_REGISTER, controlShadow);
}

void SendCommand(BoardContext* board, uint8_t opcode) {
    SpiSelect(board);
    SpiSendByte(board, opcode);
    SpiEndCommand(board);
}

// One status read inside an open link, without the closing pause.
uint8_t StatusRead(BoardContext* board) {
    SpiSelect(board);
    SpiSendByte(board, SPI_READ_STATUS);
    uint8_t status = SpiReceiveByte(board);
    SpiDeselect(board);
    return status;
}

// Status reads until the busy bit is clear; the limit-th read ends the poll
// whatever it shows, and the poll has then failed.
uint32_t BusyPoll(BoardContext* board, uint32_t limit) {
    uint32_t remaining = limit;
    uint8_t status = 0;
    do {
        status = StatusRead(board);
        DelayMicroseconds(board, COMMAND_DELAY_US);
        --remaining;
    } while (remaining > 0 && (status & SPI_STATUS_BUSY) != 0);
    return remaining > 0 ? 1 : 0;
}

// Reads and programs send as many address bytes as the option byte asks
// for. 0 when it asks for none, as it reads when its read fails: the part
// would take the first data bytes for the address and a program would land
// elsewhere, so the command ends there, after its opcode, which a part ignores.
uint32_t SendDataAddress(BoardContext* board, uint32_t address) {
    uint8_t option = 0;
    ReadConfigByte(board, OPTION_BYTE_REGISTER, &option);
    uint8_t width = option & ADDRESS_WIDTH_BITS;
    if (width != THREE_ADDRESS_BYTES && width != TWO_ADDRESS_BYTES) {
        SpiEndCommand(board);
        SpiClose(board);
        return 0;
    }
    if (width == THREE_ADDRESS_BYTES) SpiSendByte(board, static_cast<uint8_t>(address >> 16));
    SpiSendByte(board, static_cast<uint8_t>(address >> 8));
    SpiSendByte(board, static_cast<uint8_t>(address));
    return 1;
}

// Sector and chip erase: protection off, the erase, its poll, protection on.
uint32_t Erase(BoardContext* board, uint8_t opcode, bool withAddress, uint32_t address) {
    SpiReadStatus(board);
    if (SpiSetProtection(board, PROTECTION_NONE) == 0) return 0;
    SpiReadStatus(board);

    SpiOpen(board);
    SendCommand(board, SPI_WRITE_ENABLE);
    SpiSelect(board);
    SpiSendByte(board, opcode);
    if (withAddress) {
        SpiSendByte(board, static_cast<uint8_t>(address >> 16));
        SpiSendByte(board, static_cast<uint8_t>(address >> 8));
        SpiSendByte(board, static_cast<uint8_t>(address));
    }
    SpiEndCommand(board);
    uint32_t finished = BusyPoll(board, ERASE_POLL_LIMIT);
    SpiClose(board);

    SpiReadStatus(board);
    SpiSetProtection(board, PROTECTION_ALL);
    SpiReadStatus(board);
    return finished;
}

}  // namespace

void SpiOpen(BoardContext* board) {
    ReadRegisterByte(board, SPI_CONTROL_REGISTER, &controlShadow);
    uint32_t highBits = 0;
    ReadConfigDword(board, CONTROL_HIGH_BITS_REGISTER, &highBits);
    WriteControl(board, static_cast<uint8_t>((controlShadow & CONTROL_KEPT_ON_OPEN) |
                                             (highBits & HIGH_BITS_MASK) << HIGH_BITS_SHIFT | SPI_CHIP_SELECT));
    WriteControl(board, controlShadow | SPI_ENABLE);
}

void SpiClose(BoardContext* board) { WriteControl(board, controlShadow & ~SPI_ENABLE); }

void SpiSelect(BoardContext* board) { WriteControl(board, controlShadow & ~SPI_CHIP_SELECT); }

void SpiDeselect(BoardContext* board) { WriteControl(board, controlShadow | SPI_CHIP_SELECT); }

void SpiEndCommand(BoardContext* board) {
    SpiDeselect(board);
    DelayMicroseconds(board, COMMAND_DELAY_US);
}

void SpiSendByte(BoardContext* board, uint8_t value) {
    for (int bit = 7; bit >= 0; --bit) {
        WriteControl(board, controlShadow & ~SPI_CLOCK);
        if ((value >> bit & 1) != 0)
            WriteControl(board, controlShadow | SPI_DATA_OUT);
        else
            WriteControl(board, controlShadow & ~SPI_DATA_OUT);
        WriteControl(board, controlShadow | SPI_CLOCK);
    }
}

uint8_t SpiReceiveByte(BoardContext* board) {
    uint8_t value = 0;
    for (int bit = 7; bit >= 0; --bit) {
        WriteControl(board, controlShadow & ~SPI_CLOCK);
        WriteControl(board, controlShadow | SPI_CLOCK);
        uint8_t lines = 0;
        ReadRegisterByte(board, SPI_CONTROL_REGISTER, &lines);
        if ((lines & SPI_DATA_IN) != 0) value = static_cast<uint8_t>(value | 1 << bit);
    }
    return value;
}

uint8_t SpiReadStatus(BoardContext* board) {
    SpiOpen(board);
    uint8_t status = StatusRead(board);
    DelayMicroseconds(board, COMMAND_DELAY_US);
    SpiClose(board);
    return status;
}

uint32_t SpiSetProtection(BoardContext* board, uint32_t level) {
    uint32_t wanted = level <= PROTECTION_ALL ? level : PROTECTION_NONE;
    SpiOpen(board);
    SendCommand(board, SPI_WRITE_ENABLE);
    SpiSelect(board);
    SpiSendByte(board, SPI_WRITE_STATUS);
    SpiSendByte(board, static_cast<uint8_t>(wanted << PROTECTION_SHIFT));
    SpiEndCommand(board);
    BusyPoll(board, PROGRAM_POLL_LIMIT);
    uint8_t status = StatusRead(board);
    SpiClose(board);
    return (status >> PROTECTION_SHIFT & PROTECTION_MASK) == wanted ? 1 : 0;
}

uint32_t SpiReadData(BoardContext* board, uint8_t* destination, uint32_t address, uint32_t length) {
    // Without the register window no line reaches the part: the bytes would
    // read as zeros.
    if (board->registerAperture == 0) return 0;
    SpiOpen(board);
    SpiSelect(board);
    SpiSendByte(board, SPI_READ_DATA);
    if (SendDataAddress(board, address) == 0) return 0;
    for (uint32_t i = 0; i < length; ++i) destination[i] = SpiReceiveByte(board);
    SpiEndCommand(board);
    SpiClose(board);
    return 1;
}

uint32_t SpiProgramPage(BoardContext* board, const uint8_t* source, uint32_t address, uint32_t length) {
    SpiOpen(board);
    SendCommand(board, SPI_WRITE_ENABLE);
    SpiSelect(board);
    SpiSendByte(board, SPI_PAGE_PROGRAM);
    if (SendDataAddress(board, address) == 0) return 0;
    for (uint32_t i = 0; i < length; ++i) SpiSendByte(board, source[i]);
    SpiEndCommand(board);
    uint32_t finished = BusyPoll(board, PROGRAM_POLL_LIMIT);
    SpiEndCommand(board);
    SpiClose(board);
    return finished;
}

uint32_t SpiEraseSector(BoardContext* board, uint32_t flashKind, uint32_t address) {
    if (flashKind == FLASH_KIND_SERIAL_A) return Erase(board, SPI_SECTOR_ERASE_A, true, address);
    if (flashKind == FLASH_KIND_SERIAL_B) return Erase(board, SPI_SECTOR_ERASE_B, true, address);
    return 0;
}

uint32_t SpiEraseChip(BoardContext* board, uint32_t flashKind) {
    if (flashKind == FLASH_KIND_SERIAL_A) return Erase(board, SPI_CHIP_ERASE_A, false, 0);
    if (flashKind == FLASH_KIND_SERIAL_B) return Erase(board, SPI_CHIP_ERASE_B, false, 0);
    return 0;
}

uint32_t SerialWrite(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length) {
    uint32_t pageSize = board->geometry.pageSize;
    // A geometry from outside (a hand-edited backup) must not hang the page
    // loop or run past the image and read-back buffers.
    if (WriteRangeFits(pageSize, offset, length) == 0) return 0;

    board->status = 0;
    SpiReadStatus(board);
    if (SpiSetProtection(board, PROTECTION_NONE) == 0) return 0;
    SpiReadStatus(board);

    uint8_t readBack[MAX_FLASH_SIZE];
    uint32_t verified = 0;
    uint32_t answered = 1;
    for (uint32_t pass = 0; pass < WRITE_PASSES && verified == 0 && answered == 1; ++pass) {
        // A part still busy at the end of its poll takes no further command:
        // the rest of the passes would only poll it again, page by page.
        for (uint32_t address = offset; address < offset + length && answered == 1; address += pageSize)
            answered = SpiProgramPage(board, image + address, address, pageSize);
        if (answered == 1 && SpiReadData(board, readBack, offset, length) == 1 && length > 0 &&
            std::memcmp(readBack, image + offset, length) == 0)
            verified = 1;
    }

    SpiReadStatus(board);
    uint32_t protectedAgain = SpiSetProtection(board, PROTECTION_ALL);
    SpiReadStatus(board);
    return verified == 1 && protectedAgain == 1 ? 1 : 0;
}
