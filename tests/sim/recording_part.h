// A flash part that records what the board asks of it, for tests of the
// board itself; it keeps the host it was made with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash_part.h"

namespace sim_test {

// Tests set dataIn and blocksAccepted to choose the answers and read the lists to see what was
// asked, in order of arrival. Writes are recorded but do not change memory, so later reads still
// give the starting pattern.
class RecordingPart : public sim::FlashPart {
public:
    struct Lines {
        bool chipSelectHigh;
        bool clockHigh;
        bool dataOut;
        bool operator==(const Lines&) const = default;
    };
    struct Block {
        uint32_t offset;
        uint32_t length;
        std::vector<uint8_t> data;  // the bytes written
    };

    RecordingPart(uint32_t size, sim::PartHost& host) : memory(size), host(host) {
        // As 13 is odd, 256 neighbouring bytes all differ, so a read from a slightly wrong offset
        // shows up.
        for (uint32_t i = 0; i < size; ++i) memory[i] = static_cast<uint8_t>(i * 13 + 1);
    }

    std::vector<uint8_t> memory;
    // This is a reference, so the host must outlive the part.
    sim::PartHost& host;
    bool dataIn = true;
    bool blocksAccepted = true;
    std::vector<Lines> lines;
    std::vector<uint32_t> byteReads;
    std::vector<Block> blockReads;
    std::vector<Block> blockWrites;

    uint32_t Size() const override { return static_cast<uint32_t>(memory.size()); }
    const uint8_t* Contents() const override { return memory.data(); }
    void DriveLines(bool chipSelectHigh, bool clockHigh, bool dataOut) override {
        lines.push_back({chipSelectHigh, clockHigh, dataOut});
    }
    bool DataIn() const override { return dataIn; }
    bool ReadBlock(uint32_t offset, uint32_t length, uint8_t* destination) override {
        blockReads.push_back({offset, length, {}});
        // The request is already recorded, so refused ones are listed too. Subtracting after the
        // offset check avoids a sum that could wrap around in 32 bits.
        if (!blocksAccepted || offset > Size() || length > Size() - offset) return false;
        for (uint32_t i = 0; i < length; ++i) destination[i] = memory[offset + i];
        return true;
    }
    bool WriteBlock(uint32_t offset, uint32_t length, const uint8_t* source) override {
        blockWrites.push_back({offset, length, std::vector<uint8_t>(source, source + length)});
        return blocksAccepted;
    }
    uint8_t ReadByte(uint32_t offset) override {
        byteReads.push_back(offset);
        return memory.at(offset);
    }
    // Counts refused writes as well, since each call is recorded.
    uint32_t FlashChanges() const override { return static_cast<uint32_t>(blockWrites.size()); }
};

}  // namespace sim_test
