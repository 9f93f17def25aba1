/*
 * Builds simulated boards for the tests and talks to them the way a driver's client would, through
 * ExtEscape on a display context. Make puts a board together around a recording part and opens the
 * context; Nt and Win9x then pack a request into little-endian words and hand back the raw reply.
 * Make, or a derived fixture's own loading, must therefore come before any call.
 */
#include "board_fixture.h"

namespace sim_test {

// Reads four bytes, lowest first; at() throws if the reply is too short.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes.at(offset)) | static_cast<uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<uint32_t>(bytes.at(offset + 2)) << 16 | static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

void PutWordAt(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

sim::BoardDescription Describe(const char* chip) {
    sim::BoardDescription description;
    std::string error;
    EXPECT_TRUE(sim::DescribeBoard({{"chip", {chip}}, {"contents", {"unused.bin"}}}, "test", &description, &error))
        << error;
    return description;
}

void BoardFixture::Make(const sim::BoardDescription& description) {
    std::string error;
    // A board without a part has size 0, so the recording part falls back to 65536.
    uint32_t size = sim::PartSize(description.part) != 0 ? sim::PartSize(description.part) : 65536;
    sim::PartMaker recording = [&](sim::PartHost& host, std::string*) {
        auto made = std::make_unique<RecordingPart>(size, host);
        // Only borrowed: the returned pointer carries the ownership.
        part = made.get();
        return made;
    };
    board = sim::Board::Assemble(description, time, recording, &error);
    ASSERT_TRUE(board) << error;
    dc = board->Display().CreateDC(nullptr, description.displayName.c_str());
}

int BoardFixture::Nt(uint32_t function, const std::vector<uint32_t>& words, std::vector<uint8_t>* reply,
                     const std::vector<uint8_t>& data) {
    std::vector<uint8_t> packet(2064, 0);
    PutWordAt(packet, 0, 0x80000001);
    PutWordAt(packet, 4, 2064);
    PutWordAt(packet, 8, 2052);
    PutWordAt(packet, 12, function);
    for (size_t i = 0; i < words.size(); ++i) PutWordAt(packet, 16 + 4 * i, words[i]);
    // Data follows the last word, at byte 24 after two words. This copy has no bounds check, so
    // words and data together must fit in 2048 bytes.
    std::copy(data.begin(), data.end(), packet.begin() + static_cast<long>(16 + 4 * words.size()));
    // Filled with 0xEE so that a zero in the reply was really written.
    reply->assign(2052, 0xEE);
    return board->Display().ExtEscape(dc, 0x8009, 2064, packet.data(), 2052, reply->data());
}

int BoardFixture::Win9x(uint32_t function, const std::vector<uint32_t>& words, std::vector<uint8_t>* reply) {
    std::vector<uint8_t> packet(4112, 0);
    PutWordAt(packet, 0, 0x80000001);
    PutWordAt(packet, 4, 4112);
    PutWordAt(packet, 8, 4100);
    PutWordAt(packet, 12, function);
    for (size_t i = 0; i < words.size(); ++i) PutWordAt(packet, 16 + 4 * i, words[i]);
    reply->assign(4100, 0xEE);
    return board->Display().ExtEscape(dc, 0x8009, 4112, packet.data(), 4100, reply->data());
}

// Gives 0 when the call fails.
uint32_t BoardFixture::MapNt(uint32_t physical, uint32_t length) {
    std::vector<uint8_t> reply;
    if (Nt(0x80000101, {physical, length}, &reply) <= 0) return 0;
    return WordAt(reply, 4);
}

}  // namespace sim_test
