/*
 * Gives the fuzz programs one host platform per process, puts simulated boards on it and cuts the
 * fuzz input into values. LocateBoard writes the flash contents and a board description into the
 * state folder, loads the board from them, plugs it in and runs discovery on it. Platform, clock
 * and gAgentState are shared, so a later call replaces the board that an earlier one left there.
 */
#include "tests/fuzz/fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/agent_state.h"
#include "device/discovery.h"
#include "sim/bios_image.h"
#include "tests/support/test_files.h"

namespace fuzzhost {

testsupport::TestPlatform& Host() {
    // Never torn down: a fuzz program ends with exit() while its window
    // threads still use the platform. Only its folder goes.
    static testsupport::TestPlatform* host = [] {
        auto* made = new testsupport::TestPlatform();
        // Runs on exit() only: Fail ends in abort(), which skips it and leaves the folder. The
        // error code overload keeps a failed removal from throwing out of the exit handler.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(Host().stateDir()).parent_path(), ignored);
        });
        return made;
    }();
    return *host;
}

std::unique_ptr<sim::Board> LocateBoard(uint32_t deviceId, uint8_t revision, sim::PartKind part,
                                        std::vector<uint8_t> contents) {
    testsupport::TestPlatform& host = Host();
    static testsupport::ClockTime time(host.clock());
    uint32_t size = sim::PartSize(part);
    if (contents.empty()) contents = sim::MakeSyntheticBios(deviceId, size, "VIRFUZZ000000001");
    // Shorter contents are padded with 0xFF, the erased state, and longer ones are cut to the
    // part.
    contents.resize(size, 0xFF);
    testsupport::WriteFileBytes(host.StatePath("flash.bin"), contents);

    sim::BoardDescription description;
    description.deviceId = deviceId;
    description.revision = revision;
    description.part = part;
    description.optionByte = sim::DefaultOptionByte(part);
    description.romSize = size;
    description.contents = "flash.bin";
    testsupport::WriteFileText(host.StatePath("board.txt"), sim::FormatBoardFile(description));
    std::string error;
    std::unique_ptr<sim::Board> board = sim::Board::Load(host.StatePath("board.txt"), time, &error);
    Require(board != nullptr, "the board cannot be made: " + error);
    host.PlugBoard(&board->Display(), &board->Memory(), &board->Ports());
    gAgentState.board = BoardContext{};
    Require(GetBoardHandle(&gAgentState.board, OS_NT, description.displayName.c_str()) == 1, "the board is not found");
    std::memset(gAgentState.ImageBuffer, 0xFF, MAX_FLASH_SIZE);
    std::memcpy(gAgentState.ImageBuffer, contents.data(), size < MAX_FLASH_SIZE ? size : MAX_FLASH_SIZE);
    return board;
}

uint8_t Input::Byte() { return used_ < size_ ? data_[used_++] : 0; }

uint32_t Input::Word() {
    uint32_t word = 0;
    // Low byte first: 01 02 00 00 gives 0x201. An input that ends after 05 gives 5, the missing
    // bytes being zero.
    for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(Byte()) << (8 * i);
    return word;
}

std::vector<uint8_t> Input::Bytes(size_t length) {
    size_t take = length < Left() ? length : Left();
    std::vector<uint8_t> bytes(data_ + used_, data_ + used_ + take);
    used_ += take;
    return bytes;
}

std::vector<uint8_t> Input::Rest() { return Bytes(Left()); }

void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzzhost
