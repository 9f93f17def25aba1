/*
 * Stands in for the board between the flash code and either a simulated part or plain arrays.
 * Control-register writes pass through DecodeWrite, which cuts them into frames by the chip-select
 * and clock edges, and then go on to the part; reads come back through DataRead one bit at a time.
 * Driver calls enter through ExtEscape and reach configuration space or the flash blocks. These
 * paths, the delays and the sleeps append to one event list, which Trace later merges with the
 * frames. Time is a counter that moves when the code reads it or sleeps, so no test waits for real
 * time.
 */
#include "tests/flash/recording_board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "device/access.h"
#include "device/escape.h"
#include "flash/serial.h"

namespace flash_test {

namespace {

uint32_t Word(const uint8_t* bytes, uint32_t offset) { return LoadPacketWord(bytes + offset); }

constexpr uint32_t PAYLOAD = PACKET_PAYLOAD_OFFSET;
constexpr uint32_t REPLY = REPLY_PAYLOAD_OFFSET;

}  // namespace

RecordingBoard::RecordingBoard() : saved_(platform::CurrentPlatform()) {
    // Facilities not named here stay as they were, since the copy starts from the saved platform.
    // InitDelayTimer comes after the install so that a clock it reads is this one.
    platform::Platform facilities = saved_;
    facilities.clock = this;
    facilities.display = this;
    facilities.deviceMemory = this;
    platform::InstallPlatform(facilities);
    InitDelayTimer();

    board.romBase = ROM_BASE;
    board.romAperture = ROM_APERTURE;
    board.romSize = MAX_FLASH_SIZE;
    board.registerAperture = REGISTER_APERTURE;
    board.deviceId = DEVID_D;
    std::strcpy(board.displayDeviceName, "\\\\.\\Display1");
    board.osKind = OS_NT;
}

RecordingBoard::~RecordingBoard() { platform::InstallPlatform(saved_); }

// A second call replaces the part, which lets a test change the faults after its set-up. If the
// part cannot be made, the assertion leaves this method with the option byte untouched.
void RecordingBoard::Attach(sim::PartKind kind, const sim::PartFaults& faults) {
    std::string error;
    part_ = sim::MakeFlashPart(kind, faults, *this, "", &error);
    ASSERT_NE(part_, nullptr) << error;
    config[0x43] = sim::DefaultOptionByte(kind);
}

// The register state, the time and the call counters carry on. Keeping the current control value
// lets Trace tell whether the link was already open when the new record began.
void RecordingBoard::Clear() {
    traceStart_ = control_;
    events_.clear();
    frames_.clear();
}

std::vector<Event> RecordingBoard::EventsOf(Access access) const {
    std::vector<Event> found;
    for (const Event& event : events_)
        if (event.access == access) found.push_back(event);
    return found;
}

std::vector<Frame> RecordingBoard::FramesOf(uint8_t opcode) const {
    std::vector<Frame> found;
    for (const Frame& frame : frames_)
        if (!frame.sent.empty() && frame.sent[0] == opcode) found.push_back(frame);
    return found;
}

std::vector<uint8_t> RecordingBoard::Opcodes() const {
    std::vector<uint8_t> opcodes;
    for (const Frame& frame : frames_)
        if (!frame.sent.empty()) opcodes.push_back(frame.sent[0]);
    return opcodes;
}

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    constexpr size_t SHOWN = 6;
    char digits[4];
    for (size_t i = 0; i < bytes.size() && i < SHOWN; ++i) {
        std::snprintf(digits, sizeof(digits), "%02X", bytes[i]);
        text += (i > 0 ? "." : "") + std::string(digits);
    }
    if (bytes.size() > SHOWN) text += "..+" + std::to_string(bytes.size() - SHOWN);
    return text;
}

}  // namespace

// Walks the events in order and takes the next frame when chip select rises, so it needs
// keepRegisterEvents on: without the register writes no frame would be printed. A command still
// open at the end is left out, and a delay or option-byte read made during a command is printed
// before it.
std::string RecordingBoard::Trace() const {
    std::vector<std::string> words;
    uint8_t control = traceStart_;
    size_t frame = 0;
    for (const Event& event : events_) {
        switch (event.access) {
        case Access::RegisterWrite: {
            uint8_t value = static_cast<uint8_t>(event.first);
            if ((value & SPI_ENABLE) != 0 && (control & SPI_ENABLE) == 0) words.push_back("open");
            if ((value & SPI_ENABLE) == 0 && (control & SPI_ENABLE) != 0) words.push_back("close");
            bool ends = (value & SPI_CHIP_SELECT) != 0 && (control & SPI_CHIP_SELECT) == 0;
            if (ends && frame < frames_.size()) {
                const Frame& f = frames_[frame++];
                words.push_back("[" + Hex(f.sent) + (f.received.empty() ? "" : ">" + Hex(f.received)) + "]");
            }
            control = value;
            break;
        }
        case Access::Delay:
            words.push_back(std::to_string(event.first) + "us");
            break;
        case Access::ConfigRead:
            if (event.first == 0x43) words.push_back("cfg43");
            break;
        case Access::Sleep:
            words.push_back("sleep" + std::to_string(event.first));
            break;
        default:
            break;
        }
    }
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

void RecordingBoard::Record(Access access, uint32_t first, uint32_t second) {
    events_.push_back({access, first, second});
}

uint8_t RecordingBoard::ReadByte(uint32_t address) {
    if (address >= ROM_APERTURE && address < ROM_APERTURE + MAX_FLASH_SIZE) {
        uint32_t offset = address - ROM_APERTURE;
        Record(Access::RomRead, offset);
        return part_ ? part_->ReadByte(offset) : flash[offset];
    }
    EXPECT_EQ(address, REGISTER_APERTURE + SPI_CONTROL_REGISTER) << "read outside the control register";
    uint8_t value = DataRead();
    if (keepRegisterEvents) Record(Access::RegisterRead, value);
    return value;
}

void RecordingBoard::WriteByte(uint32_t address, uint8_t value) {
    EXPECT_EQ(address, REGISTER_APERTURE + SPI_CONTROL_REGISTER) << "write outside the control register";
    if (keepRegisterEvents) Record(Access::RegisterWrite, value);
    // Runs before control_ is updated, because it finds the edges by comparing the old value with
    // the new.
    DecodeWrite(control_, value);
    control_ = value;
    if (part_)
        part_->DriveLines((value & SPI_CHIP_SELECT) != 0, (value & SPI_CLOCK) != 0, (value & SPI_DATA_OUT) != 0);
}

void RecordingBoard::DecodeWrite(uint8_t previous, uint8_t value) {
    bool wasSelected = (previous & SPI_CHIP_SELECT) == 0;
    bool selected = (value & SPI_CHIP_SELECT) == 0;
    if (selected && !wasSelected) {
        frames_.push_back({});
        bitsIn_ = 0;
        answerBits_ = 0;
    }
    if (!selected && wasSelected && !frames_.empty()) frames_.back().closed = true;
    if (!selected || (value & SPI_CLOCK) == 0 || (previous & SPI_CLOCK) != 0) return;
    // A byte counts as read back when the flash code read the line during it.
    if (bitsIn_ == 0) readInByte_ = false;
    shift_ = static_cast<uint8_t>(shift_ << 1 | ((value & SPI_DATA_OUT) != 0 ? 1 : 0));
    if (++bitsIn_ < 8) return;
    bitsIn_ = 0;
    // In a received byte the eighth rising edge comes before the eighth read, but the earlier
    // reads have already set the flag, so the byte is kept out of sent.
    if (!readInByte_) frames_.back().sent.push_back(shift_);
}

uint8_t RecordingBoard::DataRead() {
    bool selected = (control_ & SPI_CHIP_SELECT) == 0;
    if (!selected || frames_.empty()) return idleRegister;
    readInByte_ = true;
    Frame& frame = frames_.back();
    // The script is asked once, at the first bit, and its byte then serves all eight reads: 0x96
    // gives 1, 0, 0, 1, 0, 1, 1, 0. A script that counts its calls therefore counts bytes.
    if (answerBits_ == 0) scripted_ = answer ? answer(frame) : std::nullopt;
    bool bit = scripted_ ? (*scripted_ >> (7 - answerBits_) & 1) != 0 : (part_ ? part_->DataIn() : true);
    answerByte_ = static_cast<uint8_t>(answerByte_ << 1 | (bit ? 1 : 0));
    if (++answerBits_ == 8) {
        frame.received.push_back(answerByte_);
        answerBits_ = 0;
    }
    return static_cast<uint8_t>((control_ & ~SPI_DATA_IN) | (bit ? SPI_DATA_IN : 0));
}

void RecordingBoard::Sleep(uint32_t ms) {
    Record(Access::Sleep, ms);
    nowUs_ += static_cast<uint64_t>(ms) * 1000;
}

int RecordingBoard::QueryPerformanceFrequency(uint64_t* frequency) {
    *frequency = 1000000;
    return 1;
}

// Consecutive counter reads make one delay of (reads − 1) microseconds.
int RecordingBoard::QueryPerformanceCounter(uint64_t* counter) {
    *counter = nowUs_++;
    // The count grows in the last event, so a register write or other event between two waits
    // keeps them apart as separate delays, while waits with nothing between them run together.
    if (!events_.empty() && events_.back().access == Access::Delay && events_.back().second == 1)
        ++events_.back().first;
    else
        Record(Access::Delay, 0, 1);
    return 1;
}

uint32_t RecordingBoard::AddressBytes() {
    // Both bits of 0x48 set mean three bytes, 0x40 alone means two, and without 0x40 there are
    // none: 0x47 masks to 0x40 and gives 2, while 0x08 gives 0.
    switch (config[0x43] & 0x48) {
    case 0x48:
        return 3;
    case 0x40:
        return 2;
    default:
        return 0;
    }
}

bool RecordingBoard::ReadBlock(uint32_t offset, uint32_t length, uint8_t* destination) {
    if (part_) return part_->ReadBlock(offset, length, destination);
    if (offset > flash.size() || length > flash.size() - offset) return false;
    std::memcpy(destination, flash.data() + offset, length);
    return true;
}

bool RecordingBoard::WriteBlock(uint32_t offset, uint32_t length, const uint8_t* source) {
    if (part_) return part_->WriteBlock(offset, length, source);
    if (offset > flash.size() || length > flash.size() - offset) return false;
    // Reports success without storing anything, so the caller finds out only by reading back. With
    // droppedBlockWrites at 2, the first two in-range writes are lost and the third is stored.
    if (acceptedWrites_++ < droppedBlockWrites) return true;
    std::memcpy(flash.data() + offset, source, length);
    return true;
}

int RecordingBoard::ExtEscape(platform::DeviceContext, int escape, int inputSize, const void* input, int outputSize,
                              void* output) {
    EXPECT_EQ(escape, DRIVER_ESCAPE);
    EXPECT_EQ(inputSize, static_cast<int>(PACKET_NT_INPUT_SIZE));
    EXPECT_EQ(outputSize, static_cast<int>(PACKET_NT_OUTPUT_SIZE));
    const uint8_t* packet = static_cast<const uint8_t*>(input);
    uint8_t* reply = static_cast<uint8_t*>(output);
    uint32_t function = Word(packet, 12);
    uint32_t first = Word(packet, PAYLOAD);
    uint32_t second = Word(packet, PAYLOAD + 4);
    switch (function) {
    case FNNT_READ_CONFIG: {
        // The request is recorded before it is accepted or refused, so refused calls appear among
        // the events and a callback can already count the current one.
        Record(Access::ConfigRead, first);
        if (!configReadAccepted(configReads_++)) return 0;
        uint32_t value = config[first & 0xFF];
        // A four-byte read starts at the word boundary at or below the register, so 0xF5 returns
        // the word at 0xF4; another length returns the single byte.
        if (second == 4) {
            uint32_t base = first & 0xFC;
            value = LoadPacketWord(config.data() + base);
        }
        StorePacketWord(reply + REPLY, second);
        StorePacketWord(reply + REPLY + 4, value);
        return 1;
    }
    case FNNT_READ_BLOCK:
        Record(Access::BlockRead, first, second);
        if (!blockReadAccepted(blockReads_++)) return 0;
        if (!ReadBlock(first, second, reply + REPLY + 4)) return 0;
        StorePacketWord(reply + REPLY, second);
        return 1;
    case FNNT_WRITE_BLOCK:
        Record(Access::BlockWrite, first, second);
        if (!blockWriteAccepted(blockWrites_++)) return 0;
        if (!WriteBlock(first, second, packet + PAYLOAD + 8)) return 0;
        StorePacketWord(reply + REPLY, second);
        return 1;
    default:
        ADD_FAILURE() << "unexpected driver function " << std::hex << function;
        return 0;
    }
}

std::vector<uint8_t> RandomBytes(uint32_t length, uint32_t seed) {
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on
    // each platform.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& value : bytes) value = static_cast<uint8_t>(generator());
    return bytes;
}

}  // namespace flash_test
