/*
 * Packs requests to the display driver into fixed-size packets, sends each through a device
 * context opened for that one call, and unpacks the reply. A 9x packet is built by the caller of
 * SendEscape9x, which hands back the raw reply; SendEscapeNt wraps a bare payload itself and
 * strips the reply's first word. The ROM block functions choose between the formats by osKind.
 * Nothing here changes the board's status: failure is reported as 0, and callers decide what it
 * means.
 */
#include "device/escape.h"

#include <cstring>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

constexpr const char* PRIMARY_DISPLAY_NAME = "\\\\.\\Display1";

// 2064 - 16 = 2048 bytes, which holds the largest NT request made here, a block write of 8 + 1024
// = 1032.
constexpr uint32_t NT_PAYLOAD_SIZE = PACKET_NT_INPUT_SIZE - PACKET_PAYLOAD_OFFSET;
constexpr uint32_t CONFIG_WIDTH_BYTE = 1;
constexpr uint32_t CONFIG_WIDTH_DWORD = 4;

// 9x packet words past the header.
constexpr uint32_t FIELD_9X_WORD0 = PACKET_PAYLOAD_OFFSET;
constexpr uint32_t FIELD_9X_WORD1 = PACKET_PAYLOAD_OFFSET + 4;
constexpr uint32_t FIELD_9X_WORD2 = PACKET_PAYLOAD_OFFSET + 8;
constexpr uint32_t FIELD_9X_WORD3 = PACKET_PAYLOAD_OFFSET + 12;

// Reply of the NT block read: count, then the data area.
struct BlockReply {
    // Kept as bytes so that LoadPacketWord can decode it on any host and the struct has no
    // padding: 1028 bytes in all.
    uint8_t count[4];
    uint8_t data[NT_BLOCK_LIMIT];
};

// Sends a 9x packet and tells whether the driver reports the work done.
uint32_t Send9xExpectingDone(const BoardContext* board, const uint8_t* packet, uint8_t* reply) {
    // Two separate tests: the escape must reach the driver, and the driver must then report its
    // own success in the first reply word.
    if (SendEscape9x(board->displayDeviceName, packet, reply) == 0) return 0;
    return LoadPacketWord(reply) == REPLY_9X_DONE ? 1 : 0;
}

// Sends register and width, and expects the width back followed by the value. A failure returns 0,
// which the caller cannot tell from a register that holds 0.
uint32_t ReadConfigNt(BoardContext* board, uint32_t reg, uint32_t width) {
    uint8_t input[8];
    StorePacketWord(input, reg);
    StorePacketWord(input + 4, width);
    uint8_t output[8];
    if (SendEscapeNt(board->displayDeviceName, FNNT_READ_CONFIG, input, sizeof(input), output, sizeof(output)) == 0)
        return 0;
    // The echoed width is the driver's acknowledgement. SendEscapeNt zeroes the reply beforehand,
    // so one the driver never filled in fails here.
    if (LoadPacketWord(output) != width) return 0;
    uint32_t value = LoadPacketWord(output + 4);
    return width == CONFIG_WIDTH_BYTE ? (value & 0xFF) : value;
}

uint32_t WriteConfigNt(BoardContext* board, uint32_t reg, uint32_t width, uint32_t value) {
    uint8_t input[12];
    StorePacketWord(input, reg);
    StorePacketWord(input + 4, width);
    StorePacketWord(input + 8, value);
    uint8_t output[4];
    if (SendEscapeNt(board->displayDeviceName, FNNT_WRITE_CONFIG, input, sizeof(input), output, sizeof(output)) == 0)
        return 0;
    return LoadPacketWord(output) == width ? 1 : 0;
}

}  // namespace

// Has to run before the payload words are stored, because it clears the whole packet. SendEscape9x
// later takes both buffer sizes from the header words at offsets 4 and 8.
void Start9xPacket(uint8_t* packet, uint32_t function) {
    std::memset(packet, 0, PACKET_9X_INPUT_SIZE);
    StorePacketWord(packet, ESCAPE_TAG);
    StorePacketWord(packet + 4, PACKET_9X_INPUT_SIZE);
    StorePacketWord(packet + 8, PACKET_9X_OUTPUT_SIZE);
    StorePacketWord(packet + 12, function);
}

platform::DeviceContext OpenDisplayDC(const char* displayName) {
    if (displayName == nullptr || displayName[0] == 0) return nullptr;
    platform::DeviceContext dc = platform::Display().CreateDC(nullptr, displayName);
    if (dc != nullptr) return dc;
    // Only the primary display may fall back to the generic "DISPLAY" device. For another name
    // that could open a different display's driver, so the caller gets null.
    if (CompareTextNoCase(displayName, PRIMARY_DISPLAY_NAME) == 0) return platform::Display().CreateDC("DISPLAY", nullptr);
    return nullptr;
}

uint32_t SendEscape9x(const char* displayName, const uint8_t* packet, uint8_t* reply) {
    platform::DeviceContext dc = OpenDisplayDC(displayName);
    if (dc == nullptr) return 0;
    int result = platform::Display().ExtEscape(dc, DRIVER_ESCAPE, static_cast<int>(LoadPacketWord(packet + 4)), packet,
                                               static_cast<int>(LoadPacketWord(packet + 8)), reply);
    // The context is released before the result is examined, so success and failure both free it.
    platform::Display().DeleteDC(dc);
    // ExtEscape gives 0 for an unsupported escape and a negative value for an error; both become
    // 0.
    return result > 0 ? 1 : 0;
}

uint32_t SendEscapeNt(const char* displayName, uint32_t function, const void* input, uint32_t inputSize,
                      void* output, uint32_t outputSize) {
    if (displayName == nullptr || input == nullptr || output == nullptr) return 0;
    // The payload areas bound both sizes; anything larger cannot be carried.
    if (inputSize > NT_PAYLOAD_SIZE || outputSize > PACKET_NT_OUTPUT_SIZE - REPLY_PAYLOAD_OFFSET) return 0;
    // From here on a failure leaves zeros in output instead of stale bytes; the argument checks
    // above return without touching it.
    std::memset(output, 0, outputSize);

    uint8_t packet[PACKET_NT_INPUT_SIZE] = {};
    StorePacketWord(packet, ESCAPE_TAG);
    StorePacketWord(packet + 4, PACKET_NT_INPUT_SIZE);
    StorePacketWord(packet + 8, PACKET_NT_OUTPUT_SIZE);
    StorePacketWord(packet + 12, function);
    std::memcpy(packet + PACKET_PAYLOAD_OFFSET, input, inputSize);
    uint8_t reply[PACKET_NT_OUTPUT_SIZE] = {};

    platform::DeviceContext dc = OpenDisplayDC(displayName);
    if (dc == nullptr) return 0;
    int result = platform::Display().ExtEscape(dc, DRIVER_ESCAPE, PACKET_NT_INPUT_SIZE, packet, PACKET_NT_OUTPUT_SIZE,
                                               reply);
    platform::Display().DeleteDC(dc);
    if (result <= 0) return 0;
    // Skips the first reply word without testing it. Callers judge success from their own fields,
    // such as an echoed width or length.
    std::memcpy(output, reply + REPLY_PAYLOAD_OFFSET, outputSize);
    return 1;
}

uint32_t MapPhysicalNt(BoardContext* board, uint32_t physicalBase, uint32_t length) {
    uint8_t input[8];
    StorePacketWord(input, physicalBase);
    StorePacketWord(input + 4, length);
    uint8_t output[4];
    if (SendEscapeNt(board->displayDeviceName, FNNT_MAP_MEMORY, input, sizeof(input), output, sizeof(output)) == 0)
        return 0;
    // 0 stands for failure, matching the "unmapped" value of the apertures in the board context.
    return LoadPacketWord(output);
}

uint8_t ReadConfigByteNt(BoardContext* board, uint32_t reg) {
    return static_cast<uint8_t>(ReadConfigNt(board, reg, CONFIG_WIDTH_BYTE));
}

uint32_t ReadConfigDwordNt(BoardContext* board, uint32_t reg) { return ReadConfigNt(board, reg, CONFIG_WIDTH_DWORD); }

uint32_t WriteConfigByteNt(BoardContext* board, uint32_t reg, uint8_t value) {
    return WriteConfigNt(board, reg, CONFIG_WIDTH_BYTE, value);
}

uint32_t WriteConfigDwordNt(BoardContext* board, uint32_t reg, uint32_t value) {
    return WriteConfigNt(board, reg, CONFIG_WIDTH_DWORD, value);
}

uint32_t ReadBlockNt(BoardContext* board, uint32_t flashOffset, uint32_t length, uint8_t* destination) {
    if (destination == nullptr || length > NT_BLOCK_LIMIT) return 0;
    uint8_t input[8];
    StorePacketWord(input, flashOffset);
    StorePacketWord(input + 4, length);
    BlockReply output;
    if (SendEscapeNt(board->displayDeviceName, FNNT_READ_BLOCK, input, sizeof(input), &output, sizeof(output)) == 0)
        return 0;
    // A short read counts as a failure, and destination is written only after this test passes.
    if (LoadPacketWord(output.count) != length) return 0;
    std::memcpy(destination, output.data, length);
    return 1;
}

uint32_t WriteBlockNt(BoardContext* board, uint32_t flashOffset, uint32_t length, const uint8_t* source) {
    if (source == nullptr || length > NT_BLOCK_LIMIT) return 0;
    // All 1032 bytes are sent whatever the length, so the unused tail is zeroed: a 128-byte write
    // fills 136 bytes and leaves 896 zero.
    uint8_t input[8 + NT_BLOCK_LIMIT] = {};
    StorePacketWord(input, flashOffset);
    StorePacketWord(input + 4, length);
    std::memcpy(input + 8, source, length);
    uint8_t output[4];
    if (SendEscapeNt(board->displayDeviceName, FNNT_WRITE_BLOCK, input, sizeof(input), output, sizeof(output)) == 0)
        return 0;
    return LoadPacketWord(output) == length ? 1 : 0;
}

uint32_t MapPhysical9x(BoardContext* board, uint32_t physicalBase, uint32_t length) {
    uint8_t packet[PACKET_9X_INPUT_SIZE];
    Start9xPacket(packet, FN9X_MAP_MEMORY);
    StorePacketWord(packet + FIELD_9X_WORD0, physicalBase);
    StorePacketWord(packet + FIELD_9X_WORD1, length);
    uint8_t reply[PACKET_9X_OUTPUT_SIZE] = {};
    if (SendEscape9x(board->displayDeviceName, packet, reply) == 0) return 0;
    // The address comes from the payload, after the status word, which is not examined. The reply
    // starts zeroed, so an unanswered request yields 0.
    return LoadPacketWord(reply + REPLY_PAYLOAD_OFFSET);
}

uint32_t ReadRomBlock(BoardContext* board, uint32_t romBase, uint32_t romAperture, uint32_t flashOffset,
                      uint32_t length, uint8_t* destination) {
    if (board->osKind == OS_NT) return ReadBlockNt(board, flashOffset, length, destination);
    LogMessage(WIN9X_CLIENT_LINE);
    // The limit is the reply's payload area: 4100 - 4 = 4096 bytes.
    if (destination == nullptr || length > BLOCK_LIMIT_9X) return 0;
    uint8_t packet[PACKET_9X_INPUT_SIZE];
    Start9xPacket(packet, FN9X_READ_ROM);
    StorePacketWord(packet + FIELD_9X_WORD0, romBase);
    StorePacketWord(packet + FIELD_9X_WORD1, romAperture);
    StorePacketWord(packet + FIELD_9X_WORD2, flashOffset);
    StorePacketWord(packet + FIELD_9X_WORD3, length);
    uint8_t reply[PACKET_9X_OUTPUT_SIZE] = {};
    if (Send9xExpectingDone(board, packet, reply) == 0) return 0;
    std::memcpy(destination, reply + REPLY_PAYLOAD_OFFSET, length);
    return 1;
}

// The two routes locate the target differently: NT uses flashOffset and ignores romBase and
// targetAddress, while 9x uses those two and ignores flashOffset. Callers must therefore pass a
// matching pair, as the write probe does with romAperture and offset 0.
uint32_t WriteRomBlock(BoardContext* board, uint32_t romBase, const uint8_t* source, uint32_t targetAddress,
                       uint32_t length, uint32_t flashOffset) {
    if (board->osKind == OS_NT) return WriteBlockNt(board, flashOffset, length, source);
    LogMessage(WIN9X_CLIENT_LINE);
    if (source == nullptr || length > BLOCK_LIMIT_9X) return 0;
    // The driver reads the bytes at a 32-bit address; a buffer without one
    // cannot be sent, and a cut-down pointer would name someone else's memory.
    uint32_t sourceAddress = platform::DeviceMemory().BufferAddress(source, length);
    if (sourceAddress == 0) return 0;
    uint8_t packet[PACKET_9X_INPUT_SIZE];
    Start9xPacket(packet, FN9X_WRITE_ROM);
    StorePacketWord(packet + FIELD_9X_WORD0, romBase);
    // Unlike the NT request, this packet carries the address of the data and not the bytes
    // themselves.
    StorePacketWord(packet + FIELD_9X_WORD1, sourceAddress);
    StorePacketWord(packet + FIELD_9X_WORD2, targetAddress);
    StorePacketWord(packet + FIELD_9X_WORD3, length);
    uint8_t reply[PACKET_9X_OUTPUT_SIZE] = {};
    return Send9xExpectingDone(board, packet, reply);
}
