#include "board_fixture.h"

#include <cstring>

#include "agent/agent_state.h"
#include "device/discovery.h"
#include "image/backup.h"
#include "sim/bios_image.h"

namespace image_test {

platform::Handle ToolMutex::CreateMutex(const char*, uint32_t* lastError) {
    *lastError = 0;
    ADD_FAILURE() << "the agent only tests the programming tool's mutex";
    return nullptr;
}

platform::Handle ToolMutex::OpenMutex(uint32_t desiredAccess, const char* name) {
    ++opens;
    lastAccess = desiredAccess;
    lastName = name;
    // The address of token_ serves as the handle, so CloseHandle can tell this mutex from other
    // handles by comparing pointers.
    return held && lastName == "CORVASH_MUTEX_NAME" ? &token_ : nullptr;
}

int ToolMutex::CloseHandle(platform::Handle mutex) {
    if (mutex == &token_) ++closes;
    return 1;
}

BoardTest::BoardTest() : time_(host_.clock()) {
    host_.facilities().mutexes = &mutex;
    host_.Install();
}

BoardTest::~BoardTest() = default;

void BoardTest::Locate(const BoardSetup& setup, std::vector<uint8_t> contents,
                       const std::function<void(sim::BoardDescription&)>& adjust) {
    uint32_t size = sim::PartSize(setup.part);
    if (contents.empty()) contents = sim::MakeSyntheticBios(setup.deviceId, size, "SN-EEPROM-000042");
    ASSERT_EQ(contents.size(), size);
    testsupport::WriteFileBytes(HostPath("flash.bin"), contents);

    sim::BoardDescription description;
    description.deviceId = setup.deviceId;
    description.revision = setup.revision;
    description.part = setup.part;
    // The test is for a negative value because 0 is a real option byte that a setup can ask for.
    description.optionByte =
        setup.optionByte < 0 ? sim::DefaultOptionByte(setup.part) : static_cast<uint8_t>(setup.optionByte);
    description.romSize = size;
    description.contents = "flash.bin";
    // Runs after every field has its value and before the file is written, so an adjustment can
    // override any of them, such as a ROM window smaller than the part.
    if (adjust) adjust(description);
    testsupport::WriteFileText(HostPath("board.txt"), sim::FormatBoardFile(description));
    std::string error;
    board = sim::Board::Load(HostPath("board.txt"), time_, &error);
    ASSERT_TRUE(board) << error;
    host_.PlugBoard(&board->Display(), &board->Memory(), &board->Ports());

    // Tests call Locate repeatedly in a loop; a fresh context keeps geometry and status of the
    // previous round out of the next.
    gAgentState.board = BoardContext{};
    ASSERT_EQ(GetBoardHandle(Board(), OS_NT, description.displayName.c_str()), 1u);
    // What the start-up read leaves in ImageBuffer.
    std::memcpy(Image(), contents.data(), size);
    board->ResetCounters();
    ClearLog();
}

void BoardTest::PlaceBackup(const std::vector<uint8_t>& image, const FlashGeometry& geometry) {
    // The backup is written from ImageBuffer, so the whole buffer is set aside and put back,
    // including the bytes beyond a shorter image.
    std::vector<uint8_t> current(Image(), Image() + MAX_FLASH_SIZE);
    std::memcpy(Image(), image.data(), image.size());
    Board()->geometry = geometry;
    ASSERT_EQ(WriteBackupFile(Board(), Image()), 1u);
    std::memcpy(Image(), current.data(), MAX_FLASH_SIZE);
    Board()->geometry = FlashGeometry{};
    ClearLog();
}

std::vector<uint8_t> BoardTest::FlashContents() const {
    return std::vector<uint8_t>(board->Part()->Contents(), board->Part()->Contents() + board->Part()->Size());
}

std::vector<uint8_t> BoardTest::ImageCopy(uint32_t length) const {
    return std::vector<uint8_t>(gAgentState.ImageBuffer, gAgentState.ImageBuffer + length);
}

bool BoardTest::HardwareUntouched() const {
    const sim::BoardCounters& c = board->Counters();
    return c.escapes == 0 && c.configReads == 0 && c.registerReads == 0 && c.registerWrites == 0 &&
           c.romReads == 0 && c.blockReads == 0 && c.blockWrites == 0;
}

BoardContext* BoardTest::Board() { return &gAgentState.board; }

uint8_t* BoardTest::Image() { return gAgentState.ImageBuffer; }

std::string BoardTest::ReadLine() { return "KTXVR: Read BIOS backup from a file named: " + HostPath("HVData.bin"); }

}  // namespace image_test
