// The three faces the board shows the agent through the platform seam. Only
// the board's own sources include this.
#pragma once

#include <map>

#include "sim/board.h"

namespace sim {

// Display devices, device contexts and the maker's driver behind escape 0x8009.
class Board::DisplaySide : public platform::DisplayApi {
public:
    explicit DisplaySide(Board& board) : board_(board) {}

    bool EnumDisplayDevicesAvailable() override;
    int EnumDisplayDevices(uint32_t index, platform::DisplayDevice* device) override;
    platform::DeviceContext CreateDC(const char* driver, const char* device) override;
    int ExtEscape(platform::DeviceContext dc, int escape, int inputSize, const void* input, int outputSize,
                  void* output) override;
    int DeleteDC(platform::DeviceContext dc) override;

private:
    platform::DeviceContext Open(const DisplayEntry& entry);
    int Answer9x(uint32_t function, const uint8_t* packet, uint8_t* reply);
    int AnswerNt(uint32_t function, const uint8_t* packet, uint8_t* reply);
    // One line of the board's trace; reply null when the driver answered 0.
    void TraceEscape(bool format9x, uint32_t function, const uint8_t* packet, const uint8_t* reply);

    Board& board_;
    std::map<platform::DeviceContext, bool> contexts_;  // open contexts: whether each reaches the board
    uintptr_t nextContext_ = 0x1000;
};

// Byte accesses at the addresses the driver handed out.
class Board::MemorySide : public platform::DeviceMemoryApi {
public:
    explicit MemorySide(Board& board) : board_(board) {}

    uint8_t ReadByte(uint32_t address) override { return board_.ReadMapped(address); }
    void WriteByte(uint32_t address, uint8_t value) override { board_.WriteMapped(address, value); }
    uint32_t BufferAddress(const void* buffer, uint32_t length) override { return board_.ShareBuffer(buffer, length); }

private:
    Board& board_;
};

// Configuration mechanism 1 on ports 0xCF8 and 0xCFC-0xCFF.
class Board::PortSide : public platform::PortApi {
public:
    explicit PortSide(Board& board) : board_(board) {}

    void DisableInterrupts() override { interruptsMasked_ = true; }
    void EnableInterrupts() override { interruptsMasked_ = false; }
    void OutDword(uint16_t port, uint32_t value) override;
    uint32_t InDword(uint16_t port) override;
    void OutByte(uint16_t port, uint8_t value) override;
    uint8_t InByte(uint16_t port) override;

private:
    bool IsConfigPort(uint16_t port) const;
    // Notes an access made with interrupts enabled.
    void Touch();
    bool Selected() const;
    uint32_t ReadData(uint32_t byteIndex, uint32_t width);
    void WriteData(uint32_t byteIndex, uint32_t width, uint32_t value);

    Board& board_;
    uint32_t address_ = 0;
    bool interruptsMasked_ = false;
};

}  // namespace sim
