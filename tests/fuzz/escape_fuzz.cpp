// Escape 0x8009 in both packet formats, between the agent's encoder
// (device/escape) and the simulated driver's decoder.
//
// Input: a mode byte, then per mode:
//  0: a packet sent as it stands to the driver: a sizes byte (9x, NT, the
//     two crossed, or any sizes from two more words), a header byte (when
//     odd the header is made well-formed for a function picked by the next
//     byte), then the packet bytes. The driver answers only well-formed
//     packets, writes no further than the reply's size, and changes the
//     flash only for a write function.
//  1: an NT block read and configuration reads through the encoder;
//  2: a 9x ROM block read through the encoder.
// A block read that succeeds gives the flash's bytes; one within the
// format's limit (through the ROM window, for 9x) succeeds.
#include <cstring>
#include <memory>
#include <vector>

#include "agent/agent_state.h"
#include "device/escape.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

using fuzzhost::Require;

constexpr uint32_t FUNCTIONS[] = {FN9X_FIND_BOARD, FN9X_MAP_MEMORY, FN9X_READ_ROM,    FN9X_WRITE_ROM,
                                  FNNT_READ_BLOCK, FNNT_WRITE_BLOCK, FNNT_READ_CONFIG, FNNT_WRITE_CONFIG};

std::unique_ptr<sim::Board> gBoard;
BoardContext gLocated;
bool gDirty = true;  // the last input may have changed the board: make it afresh

sim::Board& FreshBoard() {
    if (gDirty) {
        gBoard.reset();
        gBoard = fuzzhost::LocateBoard(DEVID_A0, 0, sim::PartKind::Parallel64K);
        gLocated = gAgentState.board;
        gDirty = false;
    }
    return *gBoard;
}

std::vector<uint8_t> Flash(sim::Board& board) {
    return std::vector<uint8_t>(board.Part()->Contents(), board.Part()->Contents() + board.Part()->Size());
}

// The part decodes only its own address lines: a read past its end wraps.
bool ReadsAsFlash(const uint8_t* bytes, uint32_t offset, uint32_t length, const std::vector<uint8_t>& flash) {
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] != flash[(offset + i) & (flash.size() - 1)]) return false;
    }
    return true;
}

void RawPacket(fuzzhost::Input& input, sim::Board& board) {
    uint8_t sizes = input.Byte() % 5;
    uint32_t inputSize = sizes == 0 || sizes == 3 ? PACKET_9X_INPUT_SIZE : PACKET_NT_INPUT_SIZE;
    uint32_t outputSize = sizes == 0 || sizes == 2 ? PACKET_9X_OUTPUT_SIZE : PACKET_NT_OUTPUT_SIZE;
    if (sizes == 4) {
        inputSize = input.Word() % 8192;
        outputSize = input.Word() % 8192;
    }
    uint8_t header = input.Byte();
    uint32_t function = FUNCTIONS[input.Byte() % (sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0]))];
    // Exactly the sizes given, so that the sanitizer sees any access past them.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[inputSize + 1]());
    std::unique_ptr<uint8_t[]> reply(new uint8_t[outputSize + 1]());
    std::vector<uint8_t> bytes = input.Bytes(inputSize);
    if (!bytes.empty()) std::memcpy(packet.get(), bytes.data(), bytes.size());
    if ((header & 1) != 0 && inputSize >= PACKET_PAYLOAD_OFFSET) {
        StorePacketWord(packet.get(), ESCAPE_TAG);
        StorePacketWord(packet.get() + 4, inputSize);
        StorePacketWord(packet.get() + 8, outputSize);
        StorePacketWord(packet.get() + 12, function);
    }
    bool wellFormed = inputSize >= PACKET_PAYLOAD_OFFSET && LoadPacketWord(packet.get()) == ESCAPE_TAG &&
                      LoadPacketWord(packet.get() + 4) == inputSize && LoadPacketWord(packet.get() + 8) == outputSize &&
                      ((inputSize == PACKET_9X_INPUT_SIZE && outputSize == PACKET_9X_OUTPUT_SIZE) ||
                       (inputSize == PACKET_NT_INPUT_SIZE && outputSize == PACKET_NT_OUTPUT_SIZE));
    uint32_t sent = wellFormed ? LoadPacketWord(packet.get() + 12) : 0;
    bool nt = inputSize == PACKET_NT_INPUT_SIZE;
    bool writes = nt ? sent == FNNT_WRITE_BLOCK || sent == FNNT_WRITE_CONFIG || sent == FNNT_MAP_MEMORY
                     : sent == FN9X_WRITE_ROM || sent == FN9X_MAP_MEMORY;
    gDirty = writes;

    std::vector<uint8_t> before = Flash(board);
    platform::DeviceContext dc = OpenDisplayDC(gLocated.displayDeviceName);
    Require(dc != nullptr, "the board's display cannot be opened");
    int result = platform::Display().ExtEscape(dc, DRIVER_ESCAPE, static_cast<int>(inputSize), packet.get(),
                                               static_cast<int>(outputSize), reply.get());
    platform::Display().DeleteDC(dc);
    Require(reply[outputSize] == 0, "the driver wrote past the reply");
    Require(result <= 0 || wellFormed, "the driver answers a packet that is not well-formed");
    Require(writes || Flash(board) == before, "the flash changed for a function that does not write it");
}

void NtReads(fuzzhost::Input& input, sim::Board& board) {
    BoardContext context = gLocated;
    context.osKind = OS_NT;
    uint32_t offset = input.Byte() % 2 == 0 ? input.Word() : input.Word() % (board.Part()->Size() + 2048);
    uint32_t length = input.Word() % (NT_BLOCK_LIMIT + 64);
    std::unique_ptr<uint8_t[]> destination(new uint8_t[length + 1]());
    uint32_t read = ReadBlockNt(&context, offset, length, destination.get());
    std::vector<uint8_t> flash = Flash(board);
    Require(read == (length <= NT_BLOCK_LIMIT ? 1u : 0u), "an NT block read within the limit fails, or one past it succeeds");
    Require(read == 0 || ReadsAsFlash(destination.get(), offset, length, flash),
            "an NT block read gives other bytes than the flash holds");
    uint32_t reg = input.Byte() & 0xFC;
    uint32_t word = ReadConfigDwordNt(&context, reg);
    uint32_t index = input.Byte() % 4;
    Require(ReadConfigByteNt(&context, reg + index) == static_cast<uint8_t>(word >> (8 * index)),
            "a configuration byte differs from its place in the word");
}

void Reads9x(fuzzhost::Input& input, sim::Board& board) {
    BoardContext context = gLocated;
    context.osKind = OS_WIN9X;
    uint8_t choice = input.Byte();
    uint32_t romBase = (choice & 1) != 0 ? input.Word() : context.romBase;
    uint32_t romAperture = (choice & 2) != 0 ? input.Word() : context.romAperture;
    uint32_t offset = (choice & 4) != 0 ? input.Word() : input.Word() % (board.Part()->Size() + 8192);
    uint32_t length = input.Word() % (BLOCK_LIMIT_9X + 64);
    std::unique_ptr<uint8_t[]> destination(new uint8_t[length + 1]());
    uint32_t read = ReadRomBlock(&context, romBase, romAperture, offset, length, destination.get());
    std::vector<uint8_t> flash = Flash(board);
    if ((choice & 3) == 0) {
        Require(read == (length <= BLOCK_LIMIT_9X ? 1u : 0u),
                "a 9x ROM read through the ROM window within the limit fails, or one past it succeeds");
    }
    Require(read == 0 || (length <= BLOCK_LIMIT_9X && ReadsAsFlash(destination.get(), offset, length, flash)),
            "a 9x ROM read gives other bytes than the flash holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Board& board = FreshBoard();
    fuzzhost::Input input(data, size);
    switch (input.Byte() % 3) {
    case 0:
        RawPacket(input, board);
        break;
    case 1:
        NtReads(input, board);
        break;
    default:
        Reads9x(input, board);
        break;
    }
    return 0;
}
