// The configuration space of the simulated chip: 256 bytes, each with the
// bits a write may change, so that it answers as hardware does (read-only
// identity, base registers that keep only their decoded bits, the expansion
// ROM register answering the all-ones probe with its size mask).
#pragma once

#include <array>
#include <cstdint>

namespace sim {

struct ChipFacts {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint8_t revision = 0;
    uint16_t command = 0;        // command register at power-up
    uint32_t registerBar = 0;    // base register 0x14, low bits as the register shows them
    uint32_t romWindowBar = 0;   // base register 0x18
    uint32_t expansionRom = 0;   // base register 0x30 at power-up
    uint32_t romSize = 0;        // 0 (no expansion ROM) or a power of two from 2048
    uint32_t optionRegister = 0; // word 0x40, read-only straps
    uint32_t wordF4 = 0;         // read-only
};

// Window sizes the base registers decode.
constexpr uint32_t REGISTER_WINDOW_SIZE = 0x4000;
constexpr uint32_t ROM_WINDOW_SIZE = 0x800000;

class ConfigSpace {
public:
    static constexpr uint32_t SIZE = 256;

    explicit ConfigSpace(const ChipFacts& facts);

    // width 1, 2 or 4 bytes at any offset that keeps the access inside the
    // space; false otherwise (nothing read or written).
    bool Read(uint32_t offset, uint32_t width, uint32_t* value) const;
    bool Write(uint32_t offset, uint32_t width, uint32_t value);

    // The aligned word at offset (offset AND 0xFC).
    uint32_t Dword(uint32_t offset) const;
    bool MemoryDecoding() const;
    uint32_t RegisterWindowBase() const;
    uint32_t RomWindowBase() const;

private:
    void Place(uint32_t offset, uint32_t value, uint32_t writableBits);

    std::array<uint8_t, SIZE> bytes_{};
    std::array<uint8_t, SIZE> writable_{};
};

}  // namespace sim
