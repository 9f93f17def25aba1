#include "sim/parallel_part.h"

namespace sim {

namespace {

class ParallelPart final : public FlashPart {
public:
    ParallelPart(const PartFacts& facts, const PartFaults& faults, PartMemory memory)
        : facts_(facts), faults_(faults), memory_(std::move(memory)) {}

    uint32_t Size() const override { return memory_.Size(); }
    const uint8_t* Contents() const override { return memory_.Bytes(); }

    // No serial lines: the data line floats high.
    void DriveLines(bool, bool, bool) override {}
    bool DataIn() const override { return true; }

    // The part decodes only its own address lines, so it shows again above
    // its size.
    bool ReadBlock(uint32_t offset, uint32_t length, uint8_t* destination) override {
        if (failedReads_ < faults_.failBlockReads) {
            ++failedReads_;
            return false;
        }
        memory_.Age();
        for (uint32_t i = 0; i < length; ++i) destination[i] = memory_.Read(offset + i);
        return true;
    }

    // A page write: the bytes go into the page that holds the first of them,
    // wrapping within it, and replace what was there (the part erases the page
    // itself). The driver answers after the write cycle has ended.
    bool WriteBlock(uint32_t offset, uint32_t length, const uint8_t* source) override {
        if (failedWrites_ < faults_.failBlockWrites) {
            ++failedWrites_;
            return false;
        }
        if (length == 0) return true;
        bool dropped = ProgramDropped(faults_, ++programs_);
        ChangeExtent extent = memory_.BeginChange(dropped ? 0 : length);
        uint32_t pageMask = facts_.pageSize - 1;
        uint32_t start = offset & (Size() - 1);
        uint32_t page = start & ~pageMask;
        uint8_t* bytes = memory_.Range(page);
        for (uint32_t i = 0; i < extent.whole; ++i) bytes[(start + i) & pageMask] = source[i];
        // A torn byte was erased and then only partly programmed.
        if (extent.partial) bytes[(start + extent.whole) & pageMask] = static_cast<uint8_t>(source[extent.whole] | extent.partialBits);
        memory_.EndChange(page, facts_.pageSize);
        return true;
    }

    uint8_t ReadByte(uint32_t offset) override {
        memory_.Age();
        return memory_.Read(offset);
    }
    uint32_t FlashChanges() const override { return memory_.Operations(); }

private:
    const PartFacts& facts_;
    const PartFaults faults_;
    PartMemory memory_;
    uint32_t failedReads_ = 0;
    uint32_t failedWrites_ = 0;
    uint32_t programs_ = 0;
};

}  // namespace

std::unique_ptr<FlashPart> MakeParallelPart(const PartFacts& facts, const PartFaults& faults, PartMemory memory) {
    return std::make_unique<ParallelPart>(facts, faults, std::move(memory));
}

}  // namespace sim
