/*
 * Builds a simulated board around one flash part and runs the agent's own discovery on it, leaving
 * a filled board context for the test. The constructor writes the contents file before the part is
 * made from it, and plugs the board in before GetBoardHandle looks for it. Afterwards Contents
 * copies the bytes straight from the part object, while StartupImage goes through ReadFlash. A
 * step that fails records a test failure and aborts.
 */
#include "tests/flash/board_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "device/discovery.h"
#include "flash/dispatch.h"

namespace flash_test {

namespace {

// The harness cannot go on without its board, like the test platform itself.
void Require(bool condition, const std::string& what) {
    if (condition) return;
    ADD_FAILURE() << "simulated board: " << what;
    std::abort();
}

}  // namespace

SimulatedBoard::SimulatedBoard(testsupport::TestPlatform& host, const BoardSetup& setup)
    : time_(host.clock()), contentsPath_(host.StatePath("flash.bin")) {
    if (!setup.contents.empty())
        testsupport::WriteFileText(contentsPath_, std::string(setup.contents.begin(), setup.contents.end()));
    sim::BoardSettings settings = {{"chip", {setup.chip}},
                                   {"part", {sim::PartKindName(setup.part)}},
                                   {"contents", {"flash.bin"}}};
    if (!setup.revision.empty()) settings["revision"] = {setup.revision};
    sim::BoardDescription description;
    std::string error;
    // Require takes its text by reference, so it sees the message DescribeBoard writes while the
    // arguments are evaluated.
    Require(sim::DescribeBoard(settings, "test board", &description, &error), error);
    sim::PartMaker makePart = [&](sim::PartHost& partHost, std::string* partError) {
        return sim::MakeFlashPart(setup.part, setup.faults, partHost, contentsPath_, partError);
    };
    board_ = sim::Board::Assemble(description, time_, makePart, &error);
    Require(board_ != nullptr, error);
    host.PlugBoard(&board_->Display(), &board_->Memory(), &board_->Ports());
    Require(GetBoardHandle(&context, setup.osKind, description.displayName.c_str()) == 1, "not found");
    Require(context.romSize == sim::PartSize(setup.part), "ROM size " + std::to_string(context.romSize));
}

std::vector<uint8_t> SimulatedBoard::Contents() const {
    const sim::FlashPart* part = board_->Part();
    return std::vector<uint8_t>(part->Contents(), part->Contents() + part->Size());
}

// The buffer is MAX_FLASH_SIZE long whatever the part; bytes past romSize stay 0.
std::vector<uint8_t> SimulatedBoard::StartupImage() {
    std::vector<uint8_t> image(MAX_FLASH_SIZE, 0);
    ReadFlash(&context, image.data(), 0, context.romSize);
    return image;
}

}  // namespace flash_test
