#include "sim/board.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "device/access.h"
#include "device/board_context.h"
#include "flash/serial.h"
#include "platform/text.h"
#include "sim/board_sides.h"
#include "sim/part_table.h"

namespace sim {

namespace {

// Base registers as the board's firmware leaves them: prefetchable memory.
constexpr uint32_t REGISTER_BAR_AT_RESET = 0xE7FFC008;
constexpr uint32_t ROM_WINDOW_BAR_AT_RESET = 0xE1000008;
// Bit 0 of an expansion ROM base is its enable bit, clear here, so the ROM starts with an address
// but not decoded.
constexpr uint32_t EXPANSION_ROM_AT_RESET = 0xE0000000;
constexpr uint16_t COMMAND_AT_RESET = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEMORY_ENABLE;
// Chip select high: the part is not selected until the agent says so.
constexpr uint8_t CONTROL_AT_RESET = SPI_CHIP_SELECT;

// Handle ranges: window mappings, then the agent's buffers. Each piece gets
// a guard gap behind it, so that an overrun lands nowhere instead of in the
// next piece.
constexpr uint32_t MAPPING_SPACE_START = 0x20000000;
// Equal to BUFFER_SPACE_START, so a window handle and a buffer handle can never be the same
// number.
constexpr uint32_t MAPPING_SPACE_END = 0xC0000000;
constexpr uint32_t MAPPING_GRAIN = 0x10000;
constexpr uint32_t LARGEST_MAPPING = 0x1000000;
constexpr uint32_t BUFFER_SPACE_START = 0xC0000000;
constexpr uint32_t BUFFER_SPACE_END = 0xFFF00000;
constexpr uint32_t BUFFER_GRAIN = 0x1000;
constexpr uint32_t LARGEST_BUFFER = 0x100000;

// Bit 31 of the configuration address word: without it the data ports reach no device.
constexpr uint32_t CONFIG_ADDRESS_ENABLE = 0x80000000;
constexpr uint16_t LAST_CONFIG_DATA_PORT = PCI_CONFIG_DATA_PORT + 3;
constexpr uint32_t DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x1;
// As a process killed outright (128 + SIGKILL) shows to its parent.
constexpr int POWER_LOSS_EXIT_STATUS = 137;

// Rounds up to a multiple of grain: 0x10001 with grain 0x10000 gives 0x20000. The sum must fit in
// 32 bits, which the callers ensure by limiting the length first.
uint32_t RoundUp(uint32_t value, uint32_t grain) { return (value + grain - 1) / grain * grain; }

// The configuration space at power-up. An absent board keeps the default facts.
ChipFacts FactsOf(const BoardDescription& description, bool present) {
    ChipFacts facts;
    if (!present) return facts;
    facts.vendorId = static_cast<uint16_t>(VENDOR_ID);
    facts.deviceId = static_cast<uint16_t>(description.deviceId);
    facts.revision = description.revision;
    facts.command = description.faults.ioDisabled ? PCI_COMMAND_MEMORY_ENABLE : COMMAND_AT_RESET;
    facts.registerBar = REGISTER_BAR_AT_RESET;
    facts.romWindowBar = ROM_WINDOW_BAR_AT_RESET;
    facts.expansionRom = EXPANSION_ROM_AT_RESET;
    facts.romSize = description.romSize;
    // The option byte becomes the top byte of its dword, 0x48 giving 0x48000000; AddressBytes
    // shifts it down again.
    facts.optionRegister = static_cast<uint32_t>(description.optionByte) << 24;
    facts.wordF4 = description.wordF4;
    return facts;
}

std::vector<DisplayEntry> DisplaysOf(const BoardDescription& description, bool present) {
    std::vector<DisplayEntry> displays;
    if (!present || description.faults.noDisplayDevice) return displays;
    // The fault clears only the primary flag; the board stays attached to the desktop and in the
    // list.
    uint32_t primary = description.faults.noPrimaryDisplay ? 0 : platform::DISPLAY_DEVICE_PRIMARY_DEVICE;
    displays.push_back({description.displayName, "Vireon simulated graphics board",
                        DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | primary, true});
    // A second adapter of another maker, whose driver knows nothing of the escape.
    const char* other = CompareTextNoCase(description.displayName.c_str(), "\\\\.\\DISPLAY2") == 0 ? "\\\\.\\DISPLAY3"
                                                                                                  : "\\\\.\\DISPLAY2";
    // Its name gives way when the board itself is called DISPLAY2 in either case, so the two
    // entries never share one. It is never primary, even when the board is not.
    displays.push_back({other, "Standard VGA adapter", DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, false});
    return displays;
}

}  // namespace

// The sides receive a reference to a board still under construction, and part_ is null until
// Assemble fills it in.
Board::Board(const BoardDescription& description, bool present, TimeSource* time)
    : description_(description),
      present_(present),
      time_(time),
      config_(FactsOf(description, present)),
      displays_(DisplaysOf(description, present)),
      control_(CONTROL_AT_RESET),
      registers_(REGISTER_WINDOW_SIZE, 0),
      nextMapping_(MAPPING_SPACE_START),
      nextBuffer_(BUFFER_SPACE_START),
      nextBufferSlot_(0),
      display_(std::make_unique<DisplaySide>(*this)),
      memory_(std::make_unique<MemorySide>(*this)),
      ports_(std::make_unique<PortSide>(*this)) {}

// Defined here because the header only declares the side classes, and unique_ptr needs them
// complete to delete them.
Board::~Board() = default;

std::unique_ptr<Board> Board::Load(const std::string& boardFile, TimeSource& time, std::string* error) {
    BoardSettings settings;
    BoardDescription description;
    if (!ReadBoardSettings(boardFile, &settings, error) || !DescribeBoard(settings, boardFile, &description, error))
        return nullptr;
    // Made now, so that the cut itself only writes and renames.
    std::string withoutCut;
    if (description.partFaults.powerCutAfter != 0 &&
        !BoardFileWithoutPowerCut(boardFile, settings, &withoutCut, error))
        return nullptr;
    BoardFolderPath contents = PlaceInBoardFolder(boardFile, description.contents);
    PartMaker makePart = [&](PartHost& host, std::string* partError) {
        return MakeFlashPart(description.part, description.partFaults, host, contents, partError);
    };
    std::unique_ptr<Board> board = Assemble(description, time, makePart, error);
    if (board && !description.trace.empty() &&
        !board->StartTrace(PlaceInBoardFolder(boardFile, description.trace), error))
        board.reset();
    if (!board) {
        *error = boardFile + ": " + *error;
        return nullptr;
    }
    board->OnPowerLoss([boardFile, withoutCut](const std::string& what) {
        std::fprintf(stderr, "vireon: %s\n", what.c_str());
        // The temporary beside the board file is reached as the board's other
        // files are: never through a link planted in its place.
        std::string temporary = boardFile + ".power-cut";
        std::string problem;
        std::FILE* out = OpenBeneath(temporary, O_WRONLY | O_CREAT | O_TRUNC, &problem);
        bool written = out != nullptr && std::fwrite(withoutCut.data(), 1, withoutCut.size(), out) == withoutCut.size();
        if (out != nullptr) written = std::fclose(out) == 0 && written;
        std::error_code failed;
        if (written) std::filesystem::rename(temporary, boardFile, failed);
        if (!written || failed)
            std::fprintf(stderr, "vireon: cannot rewrite %s: %s\n", boardFile.c_str(),
                         out == nullptr ? problem.c_str() : written ? failed.message().c_str() : std::strerror(errno));
        std::_Exit(POWER_LOSS_EXIT_STATUS);
    });
    return board;
}

// Has no time source, so nothing may call Time() on it. The constructor is private, which rules
// out make_unique.
std::unique_ptr<Board> Board::Absent() { return std::unique_ptr<Board>(new Board(BoardDescription(), false, nullptr)); }

// The board comes first because the part needs it as host. If the part cannot be made, the board
// goes too and *error is never left empty.
std::unique_ptr<Board> Board::Assemble(const BoardDescription& description, TimeSource& time,
                                       const PartMaker& makePart, std::string* error) {
    std::unique_ptr<Board> board(new Board(description, true, &time));
    // Success with a null part_: every method that uses the part has to check for it.
    if (description.part == PartKind::None) return board;
    std::string partError;
    board->part_ = makePart(*board, &partError);
    if (!board->part_) {
        *error = partError.empty() ? std::string("the flash part cannot be made") : partError;
        return nullptr;
    }
    return board;
}

platform::DisplayApi& Board::Display() { return *display_; }
platform::DeviceMemoryApi& Board::Memory() { return *memory_; }
platform::PortApi& Board::Ports() { return *ports_; }
FlashPart* Board::Part() { return part_.get(); }

// The open contexts are a balance, not a tally: zeroing them would lose count of contexts that
// still exist.
void Board::ResetCounters() {
    uint32_t open = counters_.deviceContextsOpen;
    counters_ = BoardCounters();
    counters_.deviceContextsOpen = open;
}

// Only bits 6 and 3 of the option byte count: 0x4B & 0x48 is 0x48, so three bytes, while 0x08
// alone gives 0. It is read on each call, so a change in configuration space counts from the next
// one.
uint32_t Board::AddressBytes() {
    switch (config_.Dword(OPTION_REGISTER) >> 24 & 0x48) {
    case 0x48:
        return 3;
    case 0x40:
        return 2;
    default:
        return 0;
    }
}

TimeSource& Board::Time() { return *time_; }

void Board::PowerLost(const std::string& what) {
    // The trace shows everything up to the cut.
    trace_.reset();
    // Comes after the trace is closed, since the handler from Load ends the process without
    // destructors. With no handler set, control returns to the part.
    if (powerLoss_) powerLoss_(what);
}

void Board::WriteAddressed(uint32_t address) {
    if (trace_) trace_->Written(time_->NowMicroseconds(), address);
}

bool Board::StartTrace(const BoardFolderPath& path, std::string* error) {
    const PartFacts& facts = FactsOf(description_.part);
    bool serial = facts.family == PartFamily::SerialFlash || facts.family == PartFamily::SerialEeprom;
    // The refresh goes by sectors over a part of the largest size, else by pages.
    uint32_t unitSize = serial && facts.size == MAX_FLASH_SIZE ? facts.sectorSize : facts.pageSize;
    trace_ = BoardTrace::Open(path, serial ? BoardTrace::Form::Lines : BoardTrace::Form::Escapes,
                              description_.traceWindow, description_.traceTime, unitSize, error);
    return trace_ != nullptr;
}

// Needs trace_ to be set, which the callers check. Without a part there is no link to record.
void Board::TraceLink() {
    if (!part_) return;
    trace_->Access(time_->NowMicroseconds(), (control_ & SPI_CHIP_SELECT) != 0, (control_ & SPI_CLOCK) != 0,
                   (control_ & SPI_DATA_OUT) != 0, part_->DataIn());
}

uint32_t Board::MapWindow(uint32_t physical, uint32_t length) {
    if (length == 0 || length > LARGEST_MAPPING || physical > UINT32_MAX - (length - 1)) return 0;
    uint32_t span = RoundUp(length, MAPPING_GRAIN) + MAPPING_GRAIN;
    if (MAPPING_SPACE_END - nextMapping_ < span) return 0;
    uint32_t address = nextMapping_;
    nextMapping_ += span;
    mappings_.push_back({address, physical, length});
    // The mapping's grains, then its guard grain.
    mappingOfGrain_.resize(mappingOfGrain_.size() + span / MAPPING_GRAIN - 1, static_cast<uint32_t>(mappings_.size()));
    mappingOfGrain_.push_back(0);
    return address;
}

const Board::Mapping* Board::MappingAt(uint32_t address) const {
    uint32_t grain = (address - MAPPING_SPACE_START) / MAPPING_GRAIN;
    if (address < MAPPING_SPACE_START || grain >= mappingOfGrain_.size() || mappingOfGrain_[grain] == 0)
        return nullptr;
    const Mapping& mapping = mappings_[mappingOfGrain_[grain] - 1];
    return address - mapping.address < mapping.length ? &mapping : nullptr;
}

bool Board::Translate(uint32_t address, uint32_t* physical) const {
    const Mapping* mapping = MappingAt(address);
    if (mapping == nullptr) return false;
    *physical = mapping->physical + (address - mapping->address);
    return true;
}

// Keeps the pointer, not a copy, so the caller's memory must stay valid for as long as the handle
// is used.
uint32_t Board::ShareBuffer(const void* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0 || length > LARGEST_BUFFER) return 0;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    for (const SharedBuffer& shared : buffers_) {
        // The same start with no greater length gets its old handle back, which spares the slots.
        if (shared.data == data && shared.length >= length) return shared.address;
    }
    uint32_t span = RoundUp(length, BUFFER_GRAIN) + BUFFER_GRAIN;
    if (BUFFER_SPACE_END - nextBuffer_ < span) {
        // Start the range again; the handles given out before lose their meaning.
        buffers_ = {};
        nextBuffer_ = BUFFER_SPACE_START;
    }
    // Slots are reused in turn: the seventeenth different buffer replaces the first, whose handle
    // then no longer resolves.
    SharedBuffer& slot = buffers_[nextBufferSlot_];
    nextBufferSlot_ = (nextBufferSlot_ + 1) % buffers_.size();
    slot = {nextBuffer_, data, length};
    nextBuffer_ += span;
    return slot.address;
}

const uint8_t* Board::ResolveBuffer(uint32_t address, uint32_t length) const {
    for (const SharedBuffer& shared : buffers_) {
        uint32_t offset = address - shared.address;
        // Subtracting the offset avoids an overflow in offset + length. In a buffer of 0x100
        // bytes, offset 0xF0 allows 0x10 bytes; 0x11 gives null.
        if (shared.data != nullptr && offset < shared.length && length <= shared.length - offset)
            return shared.data + offset;
    }
    return nullptr;
}

bool Board::ReadConfig(uint32_t offset, uint32_t width, uint32_t* value) {
    if (!config_.Read(offset, width, value)) return false;
    ++counters_.configReads;
    return true;
}

bool Board::WriteConfig(uint32_t offset, uint32_t width, uint32_t value) {
    // A refused write is not counted and leaves the register view as it was.
    if (!config_.Write(offset, width, value)) return false;
    ++counters_.configWrites;
    // The base registers or memory decoding may have changed.
    registerView_ = RegisterView();
    return true;
}

bool Board::ReadFlashBlock(uint32_t offset, uint32_t length, uint8_t* destination) {
    ++counters_.blockReads;
    return part_ != nullptr && part_->ReadBlock(offset, length, destination);
}

bool Board::WriteFlashBlock(uint32_t offset, uint32_t length, const uint8_t* source) {
    ++counters_.blockWrites;
    // Told before the part writes, because a power cut inside WriteBlock closes the trace.
    WriteAddressed(offset);
    return part_ != nullptr && part_->WriteBlock(offset, length, source);
}

// The serial link makes several register accesses per bit: they are
// served from the view of the last mapping used, and only an access outside
// it looks up its mapping and the base registers.
bool Board::RegisterAt(uint32_t address, uint32_t* offset) {
    uint32_t into = address - registerView_.address;
    if (into < registerView_.length) {
        *offset = registerView_.offset + into;
        return true;
    }
    if (!config_.MemoryDecoding()) return false;
    uint32_t base = config_.RegisterWindowBase();
    const Mapping* mapping = MappingAt(address);
    if (mapping == nullptr) return false;
    uint32_t physical = mapping->physical + (address - mapping->address);
    if (physical - base >= REGISTER_WINDOW_SIZE) return false;
    // Where the mapping and the window overlap, in 64 bits: either may end at 4 GiB.
    uint64_t first = std::max<uint64_t>(mapping->physical, base);
    uint64_t end = std::min<uint64_t>(uint64_t{mapping->physical} + mapping->length, uint64_t{base} + REGISTER_WINDOW_SIZE);
    RegisterView view = {static_cast<uint32_t>(mapping->address + (first - mapping->physical)),
                         static_cast<uint32_t>(end - first), static_cast<uint32_t>(first - base), NO_HANDLE};
    if (SPI_CONTROL_REGISTER - view.offset < view.length) view.control = view.address + (SPI_CONTROL_REGISTER - view.offset);
    registerView_ = view;
    *offset = physical - base;
    return true;
}

uint8_t Board::ReadOtherMapped(uint32_t address) {
    uint32_t registerOffset = 0;
    if (RegisterAt(address, &registerOffset)) {
        if (registerOffset == SPI_CONTROL_REGISTER) return ReadControl();
        ++counters_.registerReads;
        return registers_[registerOffset];
    }
    uint32_t physical = 0;
    if (Translate(address, &physical) && config_.MemoryDecoding()) {
        uint32_t romOffset = physical - config_.RomWindowBase();
        if (romOffset < ROM_WINDOW_SIZE) {
            ++counters_.romReads;
            // The part sees only its own address lines.
            return part_ != nullptr && part_->Size() != 0 ? part_->ReadByte(romOffset % part_->Size()) : 0xFF;
        }
    }
    ++counters_.strayAccesses;
    return 0xFF;
}

void Board::WriteOtherMapped(uint32_t address, uint8_t value) {
    uint32_t registerOffset = 0;
    if (RegisterAt(address, &registerOffset)) {
        if (registerOffset == SPI_CONTROL_REGISTER) {
            WriteControl(value);
            return;
        }
        ++counters_.registerWrites;
        registers_[registerOffset] = value;
        return;
    }
    // The ROM window is read-only: the flash is written through the driver.
    ++counters_.strayAccesses;
}

bool Board::PortSide::IsConfigPort(uint16_t port) const {
    return port == PCI_CONFIG_ADDRESS_PORT || (port >= PCI_CONFIG_DATA_PORT && port <= LAST_CONFIG_DATA_PORT);
}

// Address and data ports work as a pair, and an interrupt between the two accesses could change
// the address. Such accesses are counted, not refused.
void Board::PortSide::Touch() {
    if (!interruptsMasked_) ++board_.counters_.unmaskedPortAccesses;
}

// Bits 23-16 of the address word hold the bus and bits 15-8 the device byte: 0x80010040 selects
// register 0x40 of device byte 0 on bus 1.
bool Board::PortSide::Selected() const {
    return board_.present_ && (address_ & CONFIG_ADDRESS_ENABLE) != 0 &&
           (address_ >> 16 & 0xFF) == board_.description_.pciBus &&
           (address_ >> 8 & 0xFF) == board_.description_.pciDevice;
}

// Bits 1-0 of the address word are not part of the register number: the data
// port's own byte lanes pick the byte.
uint32_t Board::PortSide::ReadData(uint32_t byteIndex, uint32_t width) {
    uint32_t value = 0;
    // All ones is what a PCI bus without the device returns. An address word ending in 0x43 gives
    // 0x40, and byte lane 3 then reads register 0x43.
    if (!Selected() || !board_.ReadConfig((address_ & 0xFC) + byteIndex, width, &value))
        return width == 4 ? 0xFFFFFFFF : 0xFF;
    return value;
}

// A write to a device that isn't selected vanishes without an error, as on the bus.
void Board::PortSide::WriteData(uint32_t byteIndex, uint32_t width, uint32_t value) {
    if (Selected()) board_.WriteConfig((address_ & 0xFC) + byteIndex, width, value);
}

// Only a dword write to the address port changes the address word. A dword at one of the three
// upper data ports is counted by Touch but moves nothing.
void Board::PortSide::OutDword(uint16_t port, uint32_t value) {
    if (!IsConfigPort(port)) return;
    Touch();
    if (port == PCI_CONFIG_ADDRESS_PORT) {
        address_ = value;
    } else if (port == PCI_CONFIG_DATA_PORT) {
        WriteData(0, 4, value);
    }
}

uint32_t Board::PortSide::InDword(uint16_t port) {
    if (!IsConfigPort(port)) return 0xFFFFFFFF;
    Touch();
    if (port == PCI_CONFIG_ADDRESS_PORT) return address_;
    return port == PCI_CONFIG_DATA_PORT ? ReadData(0, 4) : 0xFFFFFFFF;
}

// Byte accesses to the address port are ignored and not counted, and the address word stays as it
// was.
void Board::PortSide::OutByte(uint16_t port, uint8_t value) {
    if (!IsConfigPort(port) || port == PCI_CONFIG_ADDRESS_PORT) return;
    Touch();
    WriteData(port - PCI_CONFIG_DATA_PORT, 1, value);
}

uint8_t Board::PortSide::InByte(uint16_t port) {
    if (!IsConfigPort(port) || port == PCI_CONFIG_ADDRESS_PORT) return 0xFF;
    Touch();
    return static_cast<uint8_t>(ReadData(port - PCI_CONFIG_DATA_PORT, 1));
}

}  // namespace sim
