/*
 * Keeps the chip's configuration bytes beside an equal-sized mask of the bits a write may change.
 * The constructor lays the registers out through Place, low byte first; after that Write merges
 * bits only where the mask is set, and Read puts values together from the bytes. The window
 * queries look at the same bytes, so a base or enable bit that a write changes shows in their next
 * answer. Offsets that were not placed read zero and ignore writes.
 */
#include "sim/config_space.h"

#include "device/access.h"

namespace sim {

namespace {

constexpr uint32_t CLASS_CODE_REGISTER = 0x08;  // class code in bits 31-8
constexpr uint32_t SUBSYSTEM_REGISTER = 0x2C;
constexpr uint32_t INTERRUPT_REGISTER = 0x3C;

constexpr uint32_t DISPLAY_CONTROLLER_CLASS = 0x030000;
constexpr uint16_t STATUS_MEDIUM_DEVSEL = 0x0200;
constexpr uint16_t SUBSYSTEM_ID = 0x5A01;
constexpr uint32_t INTERRUPT_PIN_A = 0x0100;
constexpr uint32_t INTERRUPT_LINE = 0x0B;

// I/O, memory and bus-master enables.
constexpr uint32_t COMMAND_WRITABLE = 0x0007;
// For a power-of-two window this keeps the address bits above its size: 0x4000 gives 0xFFFFC000.
// The low bits stay as the constructor placed them, whatever is written.
constexpr uint32_t REGISTER_BAR_WRITABLE = ~(REGISTER_WINDOW_SIZE - 1);
constexpr uint32_t ROM_WINDOW_BAR_WRITABLE = ~(ROM_WINDOW_SIZE - 1);
constexpr uint32_t EXPANSION_ROM_ADDRESS_BITS = 0xFFFFF800;
constexpr uint32_t EXPANSION_ROM_ENABLE = 0x1;

}  // namespace

ConfigSpace::ConfigSpace(const ChipFacts& facts) {
    Place(PCI_ID_REGISTER, static_cast<uint32_t>(facts.deviceId) << 16 | facts.vendorId, 0);
    // The status register above the command register is read-only here.
    Place(PCI_COMMAND_REGISTER, static_cast<uint32_t>(STATUS_MEDIUM_DEVSEL) << 16 | facts.command, COMMAND_WRITABLE);
    Place(CLASS_CODE_REGISTER, DISPLAY_CONTROLLER_CLASS << 8 | facts.revision, 0);
    Place(REGISTER_WINDOW_BAR, facts.registerBar, REGISTER_BAR_WRITABLE);
    Place(ROM_WINDOW_BAR, facts.romWindowBar, ROM_WINDOW_BAR_WRITABLE);
    Place(SUBSYSTEM_REGISTER, static_cast<uint32_t>(SUBSYSTEM_ID) << 16 | facts.vendorId, 0);
    // Without an expansion ROM the register is hard-wired to zero.
    uint32_t romWritable = 0;
    // A ROM of 0x10000 bytes gives 0xFFFF0000, or 0xFFFF0001 with the enable bit. The mask is
    // right only for a power of two.
    if (facts.romSize != 0) romWritable = (~(facts.romSize - 1) & EXPANSION_ROM_ADDRESS_BITS) | EXPANSION_ROM_ENABLE;
    Place(EXPANSION_ROM_BAR, facts.expansionRom & romWritable, romWritable);
    Place(INTERRUPT_REGISTER, INTERRUPT_PIN_A | INTERRUPT_LINE, 0xFF);
    Place(OPTION_REGISTER, facts.optionRegister, 0);
    Place(CONTROL_HIGH_BITS_REGISTER, facts.wordF4, 0);
}

void ConfigSpace::Place(uint32_t offset, uint32_t value, uint32_t writableBits) {
    for (uint32_t i = 0; i < 4; ++i) {
        bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        writable_[offset + i] = static_cast<uint8_t>(writableBits >> (8 * i));
    }
}

bool ConfigSpace::Read(uint32_t offset, uint32_t width, uint32_t* value) const {
    // The offset is tested against SIZE first, so SIZE - offset cannot wrap. Offset 254 admits a
    // width of 2 but not of 4.
    if ((width != 1 && width != 2 && width != 4) || offset >= SIZE || width > SIZE - offset) return false;
    uint32_t result = 0;
    for (uint32_t i = 0; i < width; ++i) result |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
    *value = result;
    return true;
}

bool ConfigSpace::Write(uint32_t offset, uint32_t width, uint32_t value) {
    if ((width != 1 && width != 2 && width != 4) || offset >= SIZE || width > SIZE - offset) return false;
    for (uint32_t i = 0; i < width; ++i) {
        uint8_t incoming = static_cast<uint8_t>(value >> (8 * i));
        uint8_t mask = writable_[offset + i];
        // A write to read-only bits still succeeds; it just leaves them as they were.
        bytes_[offset + i] = static_cast<uint8_t>((bytes_[offset + i] & ~mask) | (incoming & mask));
    }
    return true;
}

uint32_t ConfigSpace::Dword(uint32_t offset) const {
    uint32_t value = 0;
    // The masked offset is at most 0xFC, so this read cannot fail and its result needs no test.
    Read(offset & 0xFC, 4, &value);
    return value;
}

bool ConfigSpace::MemoryDecoding() const { return (bytes_[PCI_COMMAND_REGISTER] & PCI_COMMAND_MEMORY_ENABLE) != 0; }

uint32_t ConfigSpace::RegisterWindowBase() const { return Dword(REGISTER_WINDOW_BAR) & REGISTER_BAR_WRITABLE; }

uint32_t ConfigSpace::RomWindowBase() const { return Dword(ROM_WINDOW_BAR) & ROM_WINDOW_BAR_WRITABLE; }

}  // namespace sim
