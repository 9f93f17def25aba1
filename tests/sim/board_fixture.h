// A simulated board with a recording part, and packets of both formats sent
// to its driver as the agent would send them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_part.h"
#include "sim/board.h"

namespace sim_test {

class StillTime : public sim::TimeSource {
public:
    uint64_t NowMicroseconds() override { return 0; }
};

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset);
void PutWordAt(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// The description a board file with only "chip" (and a contents name) gives.
sim::BoardDescription Describe(const char* chip);

class BoardFixture : public testing::Test {
protected:
    // Makes the board with a RecordingPart of the description's part size
    // (64 KiB when the description has none) and opens a device context on
    // its display device.
    void Make(const sim::BoardDescription& description);

    // One escape in the NT format: the words from offset 16 on, then data
    // (from offset 16 + 4 x words). *reply receives the 2052-byte reply.
    int Nt(uint32_t function, const std::vector<uint32_t>& words, std::vector<uint8_t>* reply,
           const std::vector<uint8_t>& data = {});
    // One escape in the 9x format; *reply receives the 4100-byte reply.
    int Win9x(uint32_t function, const std::vector<uint32_t>& words, std::vector<uint8_t>* reply);
    // Maps a window through the NT driver; 0 when refused.
    uint32_t MapNt(uint32_t physical, uint32_t length);

    StillTime time;
    std::unique_ptr<sim::Board> board;
    RecordingPart* part = nullptr;
    platform::DeviceContext dc = nullptr;
};

}  // namespace sim_test
