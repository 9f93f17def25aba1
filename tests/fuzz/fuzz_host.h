// What the fuzz programs share: the twin's platform in a temporary state
// folder (made once per process, removed at its end), a simulated board
// located by the agent as at start-up, and a reader of the fuzz input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/test_platform.h"

namespace fuzzhost {

testsupport::TestPlatform& Host();

// A board of the chip, revision and part with these flash contents (the
// part's size; a synthetic BIOS when empty), plugged in and found by the
// agent's discovery into gAgentState.board; ImageBuffer holds its contents.
std::unique_ptr<sim::Board> LocateBoard(uint32_t deviceId, uint8_t revision, sim::PartKind part,
                                        std::vector<uint8_t> contents = {});

// Takes the fuzz input from the front; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte();
    uint32_t Word();
    // Up to length bytes, fewer at the end.
    std::vector<uint8_t> Bytes(size_t length);
    std::vector<uint8_t> Rest();
    size_t Left() const { return size_ - used_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t used_ = 0;
};

// Stops the program with the property that did not hold; libFuzzer keeps the input.
[[noreturn]] void Fail(const std::string& what);
inline void Require(bool holds, const std::string& what) {
    if (!holds) Fail(what);
}

}  // namespace fuzzhost
