// The flash code on the simulated board: the twin's platform on a virtual
// clock, a board with a real part whose contents file lives in the state
// folder, and the board context that discovery leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/board_context.h"
#include "sim/board.h"
#include "sim/flash_part.h"
#include "tests/support/test_platform.h"

namespace flash_test {

// The part's busy times run on the platform clock.
using testsupport::ClockTime;

struct BoardSetup {
    std::string chip;               // A0, A1, B0, B1, C, D
    sim::PartKind part;
    std::string revision;           // empty: the chip's default
    sim::PartFaults faults;
    std::vector<uint8_t> contents;  // empty: a part created erased
    OsKind osKind = OS_NT;
};

class SimulatedBoard {
public:
    // Builds the board, plugs it into the platform and finds it as the
    // agent does; a board that cannot be built ends the test program.
    SimulatedBoard(testsupport::TestPlatform& host, const BoardSetup& setup);

    BoardContext context{};
    sim::Board& board() { return *board_; }
    std::vector<uint8_t> Contents() const;
    std::string ContentsPath() const { return contentsPath_; }
    // The part's bytes as the start-up read leaves them in the image buffer.
    std::vector<uint8_t> StartupImage();

private:
    ClockTime time_;
    std::string contentsPath_;
    std::unique_ptr<sim::Board> board_;
};

}  // namespace flash_test
