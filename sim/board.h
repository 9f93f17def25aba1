// The simulated graphics board: the twin's stand-in for the board and for
// the maker's display driver. It is a PCI function with a configuration
// space, a register window whose byte 0x1E4E is the serial-flash control
// register, a ROM window onto the flash part, a display device list, and a
// driver answering escape 0x8009 in both packet formats.
//
// Window addresses the driver hands out are 32-bit handles, each mapping at a
// range of its own below 4 GiB; the agent's buffers that a 9x packet names get
// 32-bit handles from Memory().BufferAddress. No host pointer is ever cut down
// to 32 bits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flash/serial.h"
#include "platform/platform.h"
#include "sim/board_file.h"
#include "sim/config_space.h"
#include "sim/flash_part.h"

namespace sim {

struct BoardCounters {
    uint32_t escapes = 0;                            // every ExtEscape the board's driver received
    std::map<uint32_t, uint32_t> escapesByFunction;  // well-formed 0x8009 packets, by function code
    uint32_t configReads = 0;                        // done, through the driver or the ports
    uint32_t configWrites = 0;
    uint32_t registerReads = 0;                      // register-window byte accesses
    uint32_t registerWrites = 0;
    uint32_t romReads = 0;                           // ROM-window byte reads
    uint32_t blockReads = 0;                         // flash block functions of the driver
    uint32_t blockWrites = 0;
    uint32_t strayAccesses = 0;                      // byte accesses that reached no window, or wrote the ROM
    uint32_t unmaskedPortAccesses = 0;               // configuration port accesses with interrupts enabled
    uint32_t deviceContextsOpen = 0;                 // created and not yet deleted
};

// One display device of the enumeration.
struct DisplayEntry {
    std::string name;
    std::string description;
    uint32_t stateFlags = 0;
    bool onBoard = false;  // its device contexts reach the board's driver
};

// Makes the board's part; the board is the part's host.
using PartMaker = std::function<std::unique_ptr<FlashPart>(PartHost& host, std::string* error)>;

class Board : private PartHost {
public:
    // A board file and its contents file; *error is one clear line when it
    // cannot be used.
    static std::unique_ptr<Board> Load(const std::string& boardFile, TimeSource& time, std::string* error);
    // No display device and nothing on the bus.
    static std::unique_ptr<Board> Absent();
    // A board from a description, its part made by makePart (not called for
    // PartKind::None), so that any part model can sit on it.
    static std::unique_ptr<Board> Assemble(const BoardDescription& description, TimeSource& time,
                                           const PartMaker& makePart, std::string* error);

    // What the board does when its part loses power (PowerCut settings of the
    // board file). A board from Load says so on standard error, rewrites its
    // file with power-cut-after = 0 and ends the process with status 137 at
    // once, as a power loss would; by default the part just goes dead.
    using PowerLossHandler = std::function<void(const std::string& what)>;
    void OnPowerLoss(PowerLossHandler handler) { powerLoss_ = std::move(handler); }

    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    platform::DisplayApi& Display();
    platform::DeviceMemoryApi& Memory();
    platform::PortApi& Ports();
    FlashPart* Part();

    const BoardCounters& Counters() const { return counters_; }
    void ResetCounters();
    const ConfigSpace& Config() const { return config_; }
    const BoardDescription& Description() const { return description_; }
    const std::vector<DisplayEntry>& Displays() const { return displays_; }
    // The value last written to the serial-flash control register.
    uint8_t ControlRegister() const { return control_; }

private:
    class DisplaySide;
    class MemorySide;
    class PortSide;

    struct Mapping {
        uint32_t address;
        uint32_t physical;
        uint32_t length;
    };
    // The handles of one mapping that reach the register window, the window
    // offset of the first, and the handle of the serial-flash control
    // register among them (NO_HANDLE, above every 32-bit handle: none):
    // found on the first access through the mapping, forgotten when
    // configuration space changes.
    static constexpr uint64_t NO_HANDLE = uint64_t{1} << 32;
    struct RegisterView {
        uint32_t address = 0;
        uint32_t length = 0;
        uint32_t offset = 0;
        uint64_t control = NO_HANDLE;
    };
    struct SharedBuffer {
        uint32_t address = 0;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
    };

    Board(const BoardDescription& description, bool present, TimeSource* time);

    // PartHost
    uint32_t AddressBytes() override;
    TimeSource& Time() override;
    void WriteAddressed(uint32_t address) override;

    // Starts the trace the description names at path; false with *error.
    bool StartTrace(const BoardFolderPath& path, std::string* error);
    // The lines of the serial link after an access of the control register,
    // into the trace when there is one.
    void TraceLink();
    void PowerLost(const std::string& what) override;

    // Driver side: memory mappings, the agent's buffers, configuration space,
    // the flash behind the ROM window.
    uint32_t MapWindow(uint32_t physical, uint32_t length);
    // The mapping that holds a handle, found in the table of mapping grains;
    // null when none does.
    const Mapping* MappingAt(uint32_t address) const;
    bool Translate(uint32_t address, uint32_t* physical) const;
    uint32_t ShareBuffer(const void* buffer, uint32_t length);
    const uint8_t* ResolveBuffer(uint32_t address, uint32_t length) const;
    bool ReadConfig(uint32_t offset, uint32_t width, uint32_t* value);
    bool WriteConfig(uint32_t offset, uint32_t width, uint32_t value);
    bool ReadFlashBlock(uint32_t offset, uint32_t length, uint8_t* destination);
    bool WriteFlashBlock(uint32_t offset, uint32_t length, const uint8_t* source);

    // Bus side: one byte at an address the driver handed out. The serial
    // link's accesses of the control register, several per bit, go straight
    // to it; any other address through the register view or the mappings.
    bool RegisterAt(uint32_t address, uint32_t* offset);
    bool IsControlHandle(uint32_t address) const { return address == registerView_.control; }
    uint8_t ReadMapped(uint32_t address) {
        return IsControlHandle(address) ? ReadControl() : ReadOtherMapped(address);
    }
    void WriteMapped(uint32_t address, uint8_t value) {
        if (IsControlHandle(address)) {
            WriteControl(value);
        } else {
            WriteOtherMapped(address, value);
        }
    }
    uint8_t ReadOtherMapped(uint32_t address);
    void WriteOtherMapped(uint32_t address, uint8_t value);
    uint8_t ReadControl() {
        ++counters_.registerReads;
        if (trace_) TraceLink();
        bool dataIn = part_ == nullptr || part_->DataIn();
        return static_cast<uint8_t>((control_ & ~SPI_DATA_IN) | (dataIn ? SPI_DATA_IN : 0));
    }
    void WriteControl(uint8_t value) {
        ++counters_.registerWrites;
        control_ = value;
        if (part_ != nullptr) {
            part_->DriveLines((value & SPI_CHIP_SELECT) != 0, (value & SPI_CLOCK) != 0,
                              (value & SPI_DATA_OUT) != 0);
        }
        if (trace_) TraceLink();
    }

    BoardDescription description_;
    bool present_;
    TimeSource* time_;
    ConfigSpace config_;
    std::vector<DisplayEntry> displays_;
    BoardCounters counters_;
    uint8_t control_;
    std::vector<uint8_t> registers_;
    std::vector<Mapping> mappings_;
    // For each grain of the mapping space handed out so far: 1 + the index in
    // mappings_ of the mapping that starts there or runs through it, 0 for
    // a guard grain.
    std::vector<uint32_t> mappingOfGrain_;
    RegisterView registerView_;
    uint32_t nextMapping_;
    std::array<SharedBuffer, 16> buffers_;
    uint32_t nextBuffer_;
    uint32_t nextBufferSlot_;
    std::unique_ptr<DisplaySide> display_;
    std::unique_ptr<MemorySide> memory_;
    std::unique_ptr<PortSide> ports_;
    std::unique_ptr<FlashPart> part_;
    std::unique_ptr<BoardTrace> trace_;
    PowerLossHandler powerLoss_;
};

}  // namespace sim
