// The serial flash link: the control register's bits, the part's commands,
// busy polling, and the verified write.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr uint32_t SPI_CONTROL_REGISTER = 0x1E4E;

constexpr uint8_t SPI_DATA_IN = 0x01;
constexpr uint8_t SPI_CHIP_SELECT = 0x02;  // active low
constexpr uint8_t SPI_DATA_OUT = 0x04;
constexpr uint8_t SPI_CLOCK = 0x08;
constexpr uint8_t SPI_ENABLE = 0x10;

constexpr uint8_t SPI_STATUS_BUSY = 0x01;

constexpr uint8_t SPI_WRITE_STATUS = 0x01;
constexpr uint8_t SPI_PAGE_PROGRAM = 0x02;
constexpr uint8_t SPI_READ_DATA = 0x03;
constexpr uint8_t SPI_READ_STATUS = 0x05;
constexpr uint8_t SPI_WRITE_ENABLE = 0x06;
constexpr uint8_t SPI_READ_ID = 0x15;
constexpr uint8_t SPI_READ_SIGNATURE = 0xAB;
constexpr uint8_t SPI_SECTOR_ERASE_A = 0x52;
constexpr uint8_t SPI_CHIP_ERASE_A = 0x62;
constexpr uint8_t SPI_SECTOR_ERASE_B = 0xD8;
constexpr uint8_t SPI_CHIP_ERASE_B = 0xC7;

// The value last written to the control register.
extern uint8_t controlShadow;

void SpiOpen(BoardContext* board);
void SpiClose(BoardContext* board);
void SpiSelect(BoardContext* board);
void SpiDeselect(BoardContext* board);
// The end of every command: deselect, then a pause of 1000 us.
void SpiEndCommand(BoardContext* board);
void SpiSendByte(BoardContext* board, uint8_t value);
uint8_t SpiReceiveByte(BoardContext* board);
uint8_t SpiReadStatus(BoardContext* board);
uint32_t SpiSetProtection(BoardContext* board, uint32_t level);
uint32_t SpiReadData(BoardContext* board, uint8_t* destination, uint32_t address, uint32_t length);
uint32_t SpiProgramPage(BoardContext* board, const uint8_t* source, uint32_t address, uint32_t length);
uint32_t SpiEraseSector(BoardContext* board, uint32_t flashKind, uint32_t address);
uint32_t SpiEraseChip(BoardContext* board, uint32_t flashKind);
uint32_t SerialWrite(BoardContext* board, const uint8_t* image, uint32_t offset, uint32_t length);
