#include "sim/serial_part.h"

#include <algorithm>
#include <vector>

namespace sim {

namespace {

constexpr uint8_t OP_WRITE_STATUS = 0x01;
constexpr uint8_t OP_PAGE_PROGRAM = 0x02;
constexpr uint8_t OP_READ_DATA = 0x03;
constexpr uint8_t OP_WRITE_DISABLE = 0x04;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_WRITE_ENABLE = 0x06;

constexpr uint8_t STATUS_BUSY = 0x01;
constexpr uint8_t STATUS_WRITE_ENABLED = 0x02;
constexpr uint8_t STATUS_PROTECTION_MASK = 0x03;
constexpr uint8_t STATUS_PROTECTION_SHIFT = 2;
constexpr uint8_t PROTECT_ALL = 3;

// Erase commands carry three address bytes whatever the board's option byte.
constexpr uint32_t ERASE_ADDRESS_BYTES = 3;
constexpr uint8_t LINE_IDLE_BYTE = 0xFF;  // the data line floats high

// Where the command stands: which bytes the part expects next.
enum class Phase {
    Opcode,   // the first byte after chip select falls
    Ignore,   // nothing more is taken until chip select rises
    Address,  // address bytes, most significant first
    Dummy,    // bytes that the part skips before it answers
    Data,     // data bytes of a program or status write
    Output,   // the part drives the data line; bytes in are ignored
    Done,     // complete: one more byte spoils the command
};

// What the command does when chip select rises at the end of a whole byte.
enum class Action { None, WriteEnable, WriteDisable, Program, WriteStatus, SectorErase, ChipErase };

// What the part sends in the output phase.
enum class Answer { Status, Memory, Identity };

class SerialPart final : public FlashPart {
public:
    SerialPart(const PartFacts& facts, const PartFaults& faults, PartHost& host, PartMemory memory)
        : facts_(facts), faults_(faults), host_(host), memory_(std::move(memory)), pageBuffer_(facts.pageSize),
          pageWritten_(facts.pageSize) {}

    uint32_t Size() const override { return memory_.Size(); }
    const uint8_t* Contents() const override { return memory_.Bytes(); }

    // Called at every write of the control register, several times a bit:
    // the clock's edges are taken here, whatever happens once a command or a
    // byte out of line.
    void DriveLines(bool chipSelectHigh, bool clockHigh, bool dataOut) override {
        if (chipSelectHigh == selected_) [[unlikely]]
            SelectChanged(chipSelectHigh);
        if (clockHigh == clockHigh_) return;
        clockHigh_ = clockHigh;
        if (!selected_) return;
        if (clockHigh) {
            RisingEdge(dataOut);
        } else {
            FallingEdge();
        }
    }

    bool DataIn() const override { return dataIn_; }

    bool ReadBlock(uint32_t, uint32_t, uint8_t*) override { return false; }
    bool WriteBlock(uint32_t, uint32_t, const uint8_t*) override { return false; }
    uint8_t ReadByte(uint32_t) override { return LINE_IDLE_BYTE; }
    uint32_t FlashChanges() const override { return memory_.Operations(); }

private:
    [[gnu::noinline]] void SelectChanged(bool chipSelectHigh) {
        if (selected_) {
            EndCommand();
        } else {
            BeginCommand();
        }
        selected_ = !chipSelectHigh;
    }

    void BeginCommand() {
        phase_ = Phase::Opcode;
        action_ = Action::None;
        bitCount_ = 0;
        dataBytes_ = 0;
        address_ = 0;
        answerIndex_ = 0;
        dataIn_ = true;
    }

    // A command that chip select ends inside a byte is not carried out.
    void EndCommand() {
        dataIn_ = true;
        bool wholeBytes = bitCount_ == 0;
        bool complete = phase_ == Phase::Done || (phase_ == Phase::Data && dataBytes_ > 0);
        if (wholeBytes && complete) Execute();
        phase_ = Phase::Ignore;
    }

    // Mode 0: the part samples on the rising edge, most significant bit first.
    void RisingEdge(bool bit) {
        shift_ = static_cast<uint8_t>(shift_ << 1 | (bit ? 1 : 0));
        if (++bitCount_ < 8) return;
        bitCount_ = 0;
        ByteReceived(shift_);
    }

    // ... and changes its output after the falling edge, so that the bit is
    // there for the next rising edge.
    void FallingEdge() {
        if (phase_ != Phase::Output) return;
        if (bitCount_ == 0) [[unlikely]]
            answerByte_ = NextAnswerByte();
        dataIn_ = (answerByte_ >> (7 - bitCount_) & 1) != 0;
    }

    [[gnu::noinline]] void ByteReceived(uint8_t value) {
        switch (phase_) {
        case Phase::Opcode:
            StartCommand(value);
            break;
        case Phase::Address:
            address_ = address_ << 8 | value;
            if (--bytesLeft_ == 0) AddressComplete();
            break;
        case Phase::Dummy:
            if (--bytesLeft_ == 0) phase_ = Phase::Output;
            break;
        case Phase::Data:
            TakeData(value);
            break;
        case Phase::Done:
            action_ = Action::None;
            phase_ = Phase::Ignore;
            break;
        case Phase::Output:
        case Phase::Ignore:
            break;
        }
    }

    void StartCommand(uint8_t opcode) {
        phase_ = Phase::Ignore;
        if (Busy() && opcode != OP_READ_STATUS) return;
        switch (opcode) {
        case OP_READ_STATUS:
            Answering(Answer::Status);
            return;
        case OP_WRITE_ENABLE:
            Expect(Action::WriteEnable, Phase::Done, 0);
            return;
        case OP_WRITE_DISABLE:
            Expect(Action::WriteDisable, Phase::Done, 0);
            return;
        case OP_WRITE_STATUS:
            Expect(Action::WriteStatus, Phase::Data, 0);
            return;
        case OP_READ_DATA:
            answer_ = Answer::Memory;
            Expect(Action::None, Phase::Address, host_.AddressBytes());
            return;
        case OP_PAGE_PROGRAM:
            Expect(Action::Program, Phase::Address, host_.AddressBytes());
            return;
        default:
            break;
        }
        if (opcode == facts_.sectorEraseOpcode && opcode != NO_OPCODE) {
            Expect(Action::SectorErase, Phase::Address, ERASE_ADDRESS_BYTES);
            return;
        }
        if (opcode == facts_.chipEraseOpcode && opcode != NO_OPCODE) {
            host_.WriteAddressed(0);
            Expect(Action::ChipErase, Phase::Done, 0);
            return;
        }
        const IdentityCommand& identity = facts_.identity;
        if (opcode == identity.opcode && opcode != NO_OPCODE && !faults_.noIdentification) {
            answer_ = Answer::Identity;
            phase_ = identity.dummyBytes > 0 ? Phase::Dummy : Phase::Output;
            bytesLeft_ = identity.dummyBytes;
        }
    }

    void Expect(Action action, Phase phase, uint32_t addressBytes) {
        action_ = action;
        phase_ = phase;
        if (phase != Phase::Address) return;
        bytesLeft_ = addressBytes;
        if (addressBytes == 0) AddressComplete();
    }

    void Answering(Answer answer) {
        answer_ = answer;
        phase_ = Phase::Output;
    }

    void AddressComplete() {
        address_ &= Size() - 1;
        switch (action_) {
        case Action::None:
            // The decay due by now, once for the whole read: the part's time
            // is not read for every byte it sends.
            memory_.Age();
            Answering(Answer::Memory);
            break;
        case Action::Program:
            host_.WriteAddressed(address_);
            phase_ = Phase::Data;
            std::fill(pageWritten_.begin(), pageWritten_.end(), false);
            break;
        case Action::SectorErase:
            host_.WriteAddressed(address_);
            phase_ = Phase::Done;
            break;
        default:
            phase_ = Phase::Done;
            break;
        }
    }

    // Bytes beyond the end of the page wrap to its start: the last ones sent win.
    void TakeData(uint8_t value) {
        if (action_ == Action::Program) {
            uint32_t position = (address_ + dataBytes_) & (facts_.pageSize - 1);
            pageBuffer_[position] = value;
            pageWritten_[position] = true;
        } else if (dataBytes_ == 0) {
            statusWritten_ = value;
        }
        ++dataBytes_;
    }

    [[gnu::noinline]] uint8_t NextAnswerByte() {
        switch (answer_) {
        case Answer::Status:
            return Status();
        case Answer::Memory:
            return memory_.Read(address_++);
        case Answer::Identity:
            return facts_.identity.answer[answerIndex_++ % facts_.identity.answerLength];
        }
        return LINE_IDLE_BYTE;
    }

    uint8_t Status() {
        bool busy = Busy();
        uint8_t status = static_cast<uint8_t>(protection_ << STATUS_PROTECTION_SHIFT);
        if (busy) status |= STATUS_BUSY;
        if (busy || writeEnabled_) status |= STATUS_WRITE_ENABLED;
        return status;
    }

    bool Busy() {
        if (faults_.busyNeverClears && everBusy_) return true;
        return host_.Time().NowMicroseconds() < busyUntil_;
    }

    void StartBusy(uint32_t microseconds) {
        everBusy_ = true;
        busyUntil_ = host_.Time().NowMicroseconds() + microseconds;
    }

    // Protection levels 1 to 3 guard the top quarter, the top half and the
    // whole part.
    uint32_t ProtectedFrom() const {
        switch (protection_) {
        case 0:
            return Size();
        case 1:
            return Size() - Size() / 4;
        case 2:
            return Size() / 2;
        default:
            return 0;
        }
    }

    void Execute() {
        if (action_ == Action::WriteEnable) {
            writeEnabled_ = true;
            return;
        }
        if (action_ == Action::WriteDisable) {
            writeEnabled_ = false;
            return;
        }
        if (!writeEnabled_) return;
        writeEnabled_ = false;
        switch (action_) {
        case Action::Program:
            Program();
            break;
        case Action::WriteStatus:
            WriteStatus();
            break;
        case Action::SectorErase:
            EraseSector();
            break;
        case Action::ChipErase:
            if (protection_ != 0) return;
            StartBusy(facts_.chipEraseUs);
            Erase(0, Size());
            break;
        default:
            break;
        }
    }

    void WriteStatus() {
        StartBusy(facts_.statusWriteUs);
        memory_.BeginChange(0);
        if (!faults_.protectionStuck)
            protection_ = static_cast<uint8_t>(statusWritten_ >> STATUS_PROTECTION_SHIFT & STATUS_PROTECTION_MASK);
        memory_.EndChange(0, 0);
    }

    // Flash programming only clears bits; an EEPROM erases the byte and then
    // programs it. A torn byte has only some of its bits programmed.
    void Program() {
        uint32_t page = address_ & ~(facts_.pageSize - 1);
        if (page >= ProtectedFrom()) return;
        StartBusy(facts_.programUs);
        bool dropped = ProgramDropped(faults_, ++programs_);
        uint32_t changes = dropped ? 0 : static_cast<uint32_t>(std::count(pageWritten_.begin(), pageWritten_.end(), true));
        ChangeExtent extent = memory_.BeginChange(changes);
        uint8_t* bytes = memory_.Range(page);
        bool replaces = facts_.family == PartFamily::SerialEeprom;
        uint32_t done = 0;
        for (uint32_t i = 0; i < facts_.pageSize && !dropped; ++i) {
            if (!pageWritten_[i]) continue;
            uint8_t from = replaces ? LINE_IDLE_BYTE : bytes[i];
            if (done < extent.whole) {
                bytes[i] = static_cast<uint8_t>(from & pageBuffer_[i]);
            } else if (done == extent.whole && extent.partial) {
                bytes[i] = static_cast<uint8_t>(from & (pageBuffer_[i] | extent.partialBits));
            } else {
                break;
            }
            ++done;
        }
        memory_.EndChange(page, facts_.pageSize);
    }

    void EraseSector() {
        uint32_t sector = address_ & ~(facts_.sectorSize - 1);
        if (sector + facts_.sectorSize > ProtectedFrom()) return;
        StartBusy(facts_.sectorEraseUs);
        Erase(sector, facts_.sectorSize);
    }

    // A torn erase leaves a prefix of the range erased, the rest as it was.
    void Erase(uint32_t base, uint32_t length) {
        ChangeExtent extent = memory_.BeginChange(length);
        std::fill(memory_.Range(base), memory_.Range(base) + extent.whole, LINE_IDLE_BYTE);
        memory_.EndChange(base, length);
    }

    const PartFacts& facts_;
    const PartFaults faults_;
    PartHost& host_;
    PartMemory memory_;

    // The lines as last driven, and the line out.
    bool selected_ = false;
    bool clockHigh_ = false;
    bool dataIn_ = true;

    // The command in progress.
    Phase phase_ = Phase::Ignore;
    Action action_ = Action::None;
    Answer answer_ = Answer::Status;
    uint8_t shift_ = 0;
    uint32_t bitCount_ = 0;
    uint32_t bytesLeft_ = 0;
    uint32_t address_ = 0;
    uint32_t dataBytes_ = 0;
    uint8_t statusWritten_ = 0;
    uint32_t answerIndex_ = 0;
    uint8_t answerByte_ = LINE_IDLE_BYTE;
    std::vector<uint8_t> pageBuffer_;
    std::vector<bool> pageWritten_;

    // The part's own state. It comes up protected, as the agent leaves it.
    bool writeEnabled_ = false;
    uint8_t protection_ = PROTECT_ALL;
    uint64_t busyUntil_ = 0;
    bool everBusy_ = false;
    uint32_t programs_ = 0;
};

}  // namespace

std::unique_ptr<FlashPart> MakeSerialPart(const PartFacts& facts, const PartFaults& faults, PartHost& host,
                                          PartMemory memory) {
    return std::make_unique<SerialPart>(facts, faults, host, std::move(memory));
}

}  // namespace sim
