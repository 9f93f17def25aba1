// The only way the rest of the agent touches the board: configuration space,
// the two memory windows, one-byte access and microsecond delays, each
// carrying the board's sticky status.
#pragma once

#include <cstdint>

#include "device/board_context.h"

constexpr DeviceStatus STATUS_CONFIG_BYTE_WRITE_FAILED = 0x90009000;
constexpr DeviceStatus STATUS_CONFIG_DWORD_WRITE_FAILED = 0x9000A000;

// Configuration registers the agent reads or writes.
constexpr uint32_t PCI_ID_REGISTER = 0x00;           // vendor id low, device id high
constexpr uint32_t PCI_COMMAND_REGISTER = 0x04;
constexpr uint32_t PCI_REVISION_REGISTER = 0x08;     // revision id in bits 7-0
constexpr uint32_t REGISTER_WINDOW_BAR = 0x14;
constexpr uint32_t ROM_WINDOW_BAR = 0x18;
constexpr uint32_t PCI_SUBSYSTEM_REGISTER = 0x2C;    // subsystem vendor id low, subsystem id high
constexpr uint32_t EXPANSION_ROM_BAR = 0x30;         // bit 0 enables decoding
constexpr uint32_t OPTION_REGISTER = 0x40;           // bit 30: a flash part is attached
constexpr uint32_t OPTION_BYTE_REGISTER = 0x43;      // bits 24-31 of the option register
constexpr uint32_t CONTROL_HIGH_BITS_REGISTER = 0xF4;  // bits 0-2 go to bits 5-7 of the control register

constexpr uint8_t PCI_COMMAND_IO_ENABLE = 0x01;
constexpr uint8_t PCI_COMMAND_MEMORY_ENABLE = 0x02;

constexpr uint16_t PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA_PORT = 0xCFC;

bool IsSuccess(DeviceStatus status);
DeviceStatus MergeStatus(DeviceStatus current, DeviceStatus next);
void SetStatus(BoardContext* board, DeviceStatus next);

DeviceStatus ReadConfigByte(BoardContext* board, uint32_t reg, uint8_t* value);
DeviceStatus ReadConfigDword(BoardContext* board, uint32_t reg, uint32_t* value);
DeviceStatus WriteConfigByte(BoardContext* board, uint32_t reg, uint8_t value);
DeviceStatus WriteConfigDword(BoardContext* board, uint32_t reg, uint32_t value);
DeviceStatus MapRegisterAperture(BoardContext* board, uint32_t physicalBase, uint32_t length);
DeviceStatus MapRomAperture(BoardContext* board, uint32_t physicalBase, uint32_t length);
DeviceStatus ReadRegisterByte(BoardContext* board, uint32_t offset, uint8_t* value);
DeviceStatus WriteRegisterByte(BoardContext* board, uint32_t offset, uint8_t value);
DeviceStatus ReadRomByte(BoardContext* board, uint32_t offset, uint8_t* value);
DeviceStatus DelayMicroseconds(BoardContext* board, uint32_t microseconds);
void InitDelayTimer();

// Port path (Windows 9x): no status, no logging.
void OutPortDword(uint16_t port, uint32_t value);
uint32_t InPortDword(uint16_t port);
void OutPortByte(uint16_t port, uint8_t value);
uint8_t InPortByte(uint16_t port);
void SelectConfigRegister(const BoardContext* board, uint32_t reg);
uint8_t PortReadConfigByte(const BoardContext* board, uint32_t reg);
uint32_t PortReadConfigDword(const BoardContext* board, uint32_t reg);
void PortWriteConfigByte(const BoardContext* board, uint32_t reg, uint8_t value);
void PortWriteConfigDword(const BoardContext* board, uint32_t reg, uint32_t value);
