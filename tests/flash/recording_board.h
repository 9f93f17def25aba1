// A board double for the flash code: it records every register, ROM,
// configuration, block, delay and sleep access in order, decodes the serial
// commands from the control-register writes, and answers either from a
// simulated part wired to the control register or from a test's script.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/board_context.h"
#include "flash/serial.h"
#include "platform/platform.h"
#include "sim/flash_part.h"
#include "tests/flash/part_harness.h"

namespace flash_test {

enum class Access { RegisterWrite, RegisterRead, RomRead, ConfigRead, BlockRead, BlockWrite, Delay, Sleep };

struct Event {
    Access access;
    uint32_t first;   // value written or read, register, offset, microseconds or milliseconds
    uint32_t second;  // block length
};

// One serial command, from chip select going low to it going high.
struct Frame {
    std::vector<uint8_t> sent;      // bytes clocked out while nothing was read
    std::vector<uint8_t> received;  // bytes read back, as the flash code saw them
    bool closed = false;
};

class RecordingBoard : private platform::DeviceMemoryApi,
                       private platform::ClockApi,
                       private platform::DisplayApi,
                       private sim::PartHost,
                       private sim::TimeSource {
public:
    static constexpr uint32_t REGISTER_APERTURE = 0x40000000;
    static constexpr uint32_t ROM_APERTURE = 0x50000000;
    static constexpr uint32_t ROM_BASE = 0xE1000000;

    // Installs itself as the clock, display and device memory of the process
    // and puts back what was there when it goes.
    RecordingBoard();
    ~RecordingBoard() override;
    RecordingBoard(const RecordingBoard&) = delete;
    RecordingBoard& operator=(const RecordingBoard&) = delete;

    // A simulated part on the control register (and behind the block
    // functions and the ROM window when it is a parallel part).
    void Attach(sim::PartKind kind, const sim::PartFaults& faults = {});
    sim::FlashPart* Part() const { return part_.get(); }

    // The board context as discovery would leave it; OS_NT, mapped windows.
    BoardContext board{};
    // Configuration space: 0x43 is the option byte, 0xF4 the word of the high
    // control bits.
    std::array<uint8_t, 256> config{};
    // What the control register reads outside a serial command.
    uint8_t idleRegister = 0;
    // Answers a byte the flash code reads inside a command, before the part
    // does; nullopt leaves it to the part (0xFF without one).
    std::function<std::optional<uint8_t>(const Frame& frame)> answer;
    // The flash behind the block functions without a parallel part.
    std::vector<uint8_t> flash = std::vector<uint8_t>(MAX_FLASH_SIZE, 0xFF);
    // Whether the n-th block read or write (from 0) is accepted.
    std::function<bool(uint32_t call)> blockReadAccepted = [](uint32_t) { return true; };
    std::function<bool(uint32_t call)> blockWriteAccepted = [](uint32_t) { return true; };
    // Whether the n-th configuration read (from 0) is answered.
    std::function<bool(uint32_t call)> configReadAccepted = [](uint32_t) { return true; };
    // Off: register accesses are decoded into frames but not kept as events
    // (whole-part transfers make millions of them).
    bool keepRegisterEvents = true;
    // Accepted block writes that change nothing, counted from the first.
    uint32_t droppedBlockWrites = 0;

    const std::vector<Event>& Events() const { return events_; }
    const std::vector<Frame>& Frames() const { return frames_; }
    void Clear();
    std::vector<Event> EventsOf(Access access) const;
    size_t Count(Access access) const { return EventsOf(access).size(); }
    // Frames whose first byte is opcode.
    std::vector<Frame> FramesOf(uint8_t opcode) const;
    // The first sent byte of every frame, in order.
    std::vector<uint8_t> Opcodes() const;
    uint64_t NowUs() const { return nowUs_; }
    // The serial side in words: "open", "close", each command as
    // "[sent.bytes>received.bytes]", each delay as "1000us", each read of the
    // option byte as "cfg43", each sleep as "sleep1250"; separated by spaces.
    std::string Trace() const;

private:
    // DeviceMemoryApi
    uint8_t ReadByte(uint32_t address) override;
    void WriteByte(uint32_t address, uint8_t value) override;
    uint32_t BufferAddress(const void*, uint32_t) override { return 0; }

    // ClockApi: the counter runs at 1 MHz and each read moves it by 1 us.
    void GetLocalTime(platform::SystemTime* time) override { *time = {}; }
    int SystemTimeToFileTime(const platform::SystemTime*, uint64_t*) override { return 0; }
    int FileTimeToSystemTime(uint64_t, platform::SystemTime*) override { return 0; }
    void Sleep(uint32_t ms) override;
    int QueryPerformanceFrequency(uint64_t* frequency) override;
    int QueryPerformanceCounter(uint64_t* counter) override;

    // DisplayApi: the NT driver's configuration and block functions.
    bool EnumDisplayDevicesAvailable() override { return false; }
    int EnumDisplayDevices(uint32_t, platform::DisplayDevice*) override { return 0; }
    platform::DeviceContext CreateDC(const char*, const char*) override { return this; }
    int ExtEscape(platform::DeviceContext, int escape, int inputSize, const void* input, int outputSize,
                  void* output) override;
    int DeleteDC(platform::DeviceContext) override { return 1; }

    // PartHost and TimeSource for an attached part.
    uint32_t AddressBytes() override;
    sim::TimeSource& Time() override { return *this; }
    void PowerLost(const std::string&) override {}
    uint64_t NowMicroseconds() override { return nowUs_; }

    void Record(Access access, uint32_t first, uint32_t second = 0);
    void DecodeWrite(uint8_t previous, uint8_t value);
    uint8_t DataRead();
    bool ReadBlock(uint32_t offset, uint32_t length, uint8_t* destination);
    bool WriteBlock(uint32_t offset, uint32_t length, const uint8_t* source);

    platform::Platform saved_;
    std::unique_ptr<sim::FlashPart> part_;
    std::vector<Event> events_;
    std::vector<Frame> frames_;
    // The control register; before the first write the part is not selected.
    uint8_t control_ = SPI_CHIP_SELECT;
    uint8_t traceStart_ = SPI_CHIP_SELECT;  // the control register when the record began
    uint8_t shift_ = 0;
    uint32_t bitsIn_ = 0;
    bool readInByte_ = false;
    std::optional<uint8_t> scripted_;
    uint8_t answerByte_ = 0;
    uint32_t answerBits_ = 0;
    uint64_t nowUs_ = 0;
    uint32_t blockReads_ = 0;
    uint32_t configReads_ = 0;
    uint32_t blockWrites_ = 0;
    uint32_t acceptedWrites_ = 0;
};

// Pseudo-random bytes, the same for the same seed.
std::vector<uint8_t> RandomBytes(uint32_t length, uint32_t seed);

}  // namespace flash_test
