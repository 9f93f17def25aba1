// The private escape 0x8009 of the board maker's display driver, in its two
// packet formats.
#pragma once

#include <cstdint>

#include "device/board_context.h"
#include "platform/types.h"

constexpr int DRIVER_ESCAPE = 0x8009;
constexpr uint32_t ESCAPE_TAG = 0x80000001;

constexpr uint32_t PACKET_9X_INPUT_SIZE = 4112;
constexpr uint32_t PACKET_9X_OUTPUT_SIZE = 4100;
constexpr uint32_t PACKET_NT_INPUT_SIZE = 2064;
constexpr uint32_t PACKET_NT_OUTPUT_SIZE = 2052;

constexpr uint32_t FN9X_FIND_BOARD = 0x80000100;
constexpr uint32_t FN9X_MAP_MEMORY = 0x80000101;
constexpr uint32_t FN9X_READ_ROM = 0x80000102;
constexpr uint32_t FN9X_WRITE_ROM = 0x80000103;

constexpr uint32_t FNNT_MAP_MEMORY = 0x80000101;
constexpr uint32_t FNNT_READ_BLOCK = 0x80000103;
constexpr uint32_t FNNT_WRITE_BLOCK = 0x80000104;
constexpr uint32_t FNNT_READ_CONFIG = 0x80000105;
constexpr uint32_t FNNT_WRITE_CONFIG = 0x80000106;

constexpr uint32_t NT_BLOCK_LIMIT = 1024;

platform::DeviceContext OpenDisplayDC(const char* displayName);
// packet: 4112 bytes with its header filled; reply: 4100 bytes.
uint32_t SendEscape9x(const char* displayName, const uint8_t* packet, uint8_t* reply);
uint32_t SendEscapeNt(const char* displayName, uint32_t function, const void* input, uint32_t inputSize,
                      void* output, uint32_t outputSize);

uint32_t MapPhysicalNt(BoardContext* board, uint32_t physicalBase, uint32_t length);
uint8_t ReadConfigByteNt(BoardContext* board, uint32_t reg);
uint32_t ReadConfigDwordNt(BoardContext* board, uint32_t reg);
uint32_t WriteConfigByteNt(BoardContext* board, uint32_t reg, uint8_t value);
uint32_t WriteConfigDwordNt(BoardContext* board, uint32_t reg, uint32_t value);
uint32_t ReadBlockNt(BoardContext* board, uint32_t flashOffset, uint32_t length, uint8_t* destination);
uint32_t WriteBlockNt(BoardContext* board, uint32_t flashOffset, uint32_t length, const uint8_t* source);

uint32_t MapPhysical9x(BoardContext* board, uint32_t physicalBase, uint32_t length);
uint32_t ReadRomBlock(BoardContext* board, uint32_t romBase, uint32_t romAperture, uint32_t flashOffset,
                      uint32_t length, uint8_t* destination);
uint32_t WriteRomBlock(BoardContext* board, uint32_t romBase, const uint8_t* source, uint32_t targetAddress,
                       uint32_t length, uint32_t flashOffset);
