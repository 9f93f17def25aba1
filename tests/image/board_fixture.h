// A simulated board for the image tests: found on the bus, its flash read
// into ImageBuffer, the programming tool's mutex under the test's control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_files.h"
#include "device/board_context.h"
#include "sim/board.h"
#include "tests/support/test_platform.h"

namespace image_test {

using testsupport::ClockTime;

// The programming tool's mutex, held or not, with every test of it counted.
class ToolMutex : public platform::MutexApi {
public:
    bool held = false;
    uint32_t opens = 0;
    uint32_t closes = 0;
    uint32_t lastAccess = 0;
    std::string lastName;

    platform::Handle CreateMutex(const char* name, uint32_t* lastError) override;
    platform::Handle OpenMutex(uint32_t desiredAccess, const char* name) override;
    int CloseHandle(platform::Handle mutex) override;

private:
    int token_ = 0;
};

struct BoardSetup {
    uint32_t deviceId;
    uint8_t revision;
    sim::PartKind part;
    int optionByte = -1;  // -1: the part's default
};

class BoardTest : public AgentFilesTest {
protected:
    BoardTest();
    ~BoardTest() override;

    // Puts a board with the given flash contents (the synthetic BIOS of its
    // chip when empty) on the bus, finds it and puts the contents into
    // ImageBuffer as the start-up read does. adjust may change the
    // description (faults) first.
    void Locate(const BoardSetup& setup, std::vector<uint8_t> contents = {},
                const std::function<void(sim::BoardDescription&)>& adjust = {});

    // A backup of image taken with geometry; the board's geometry is unknown
    // again afterwards and ImageBuffer is as it was.
    void PlaceBackup(const std::vector<uint8_t>& image, const FlashGeometry& geometry);

    std::vector<uint8_t> FlashContents() const;
    std::vector<uint8_t> ImageCopy(uint32_t length) const;
    // No escape, configuration, window or block access since Locate.
    bool HardwareUntouched() const;

    BoardContext* Board();
    uint8_t* Image();
    std::string ReadLine();

    ToolMutex mutex;
    ClockTime time_;
    std::unique_ptr<sim::Board> board;
};

}  // namespace image_test
