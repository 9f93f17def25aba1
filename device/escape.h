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
constexpr uint32_t BLOCK_LIMIT_9X = 4096;

// Where the function's own fields start in the packet and in the reply.
constexpr uint32_t PACKET_PAYLOAD_OFFSET = 16;
constexpr uint32_t REPLY_PAYLOAD_OFFSET = 4;
// The 9x reply status word that says the driver did the work.
constexpr uint32_t REPLY_9X_DONE = 1;

// Written each time a 9x path is taken.
constexpr const char* WIN9X_CLIENT_LINE = "Win9x client function called.";

// Packet words are little-endian whatever the host.
inline uint32_t LoadPacketWord(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}
inline void StorePacketWord(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Zeroes a 4112-byte packet and writes its header for the function.
void Start9xPacket(uint8_t* packet, uint32_t function);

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
