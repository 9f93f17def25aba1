// The escape channel: device contexts, both packet formats byte for byte,
// and the tests each operation makes of the reply.
#include <cctype>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "device/escape.h"
#include "doubles.h"
#include "tests/support/case_name.h"

namespace device_test {
namespace {

constexpr const char* DISPLAY1 = "\\\\.\\DISPLAY1";
// Compared with whole log lines by LogCapture::Count, so a prefix or suffix on the line would make
// the count zero.
constexpr const char* WIN9X_LINE = "Win9x client function called.";

// A packet of size bytes: the words from offset 0 on (header first), the rest zero.
std::vector<uint8_t> Packet(size_t size, std::initializer_list<uint32_t> words) {
    // PutWord throws if the words do not fit in size, so a wrongly sized expectation stops the
    // test instead of being cut short.
    std::vector<uint8_t> bytes(size, 0);
    size_t offset = 0;
    for (uint32_t word : words) {
        PutWord(bytes, offset, word);
        offset += 4;
    }
    return bytes;
}

using EscapeChannel = DeviceFixture;

BoardContext Board(OsKind osKind, const char* name = DISPLAY1) {
    BoardContext board = {};
    board.osKind = osKind;
    // Copying at most size minus 1 bytes into a zeroed struct keeps the name terminated even when
    // it is too long for the field.
    std::strncpy(board.displayDeviceName, name, sizeof(board.displayDeviceName) - 1);
    return board;
}

// ---------------------------------------------------------------------------
// Device contexts

struct DcCase {
    const char* name;
    bool namedOpens;
    // The exact CreateDC calls in order, so an extra or missing attempt fails the case even if the
    // returned context is right.
    std::vector<std::string> created;
    platform::DeviceContext expected;
};

class OpenDisplayDcTest : public DeviceFixture, public testing::WithParamInterface<DcCase> {};

// fallbackOpens stays true here, so a null result after a refused name means that the fallback was
// not tried, not that it failed.
TEST_P(OpenDisplayDcTest, TriesTheNameThenDisplayOnlyForDisplay1) {
    const DcCase& c = GetParam();
    display.namedOpens = c.namedOpens;
    EXPECT_EQ(OpenDisplayDC(c.name), c.expected);
    EXPECT_EQ(display.created, c.created);
}

const platform::DeviceContext NAMED = RecordingDisplay::NamedDc();
const platform::DeviceContext FALLBACK = RecordingDisplay::FallbackDc();

// The fallback depends on the whole name, ignoring case: "dIsPlAy1" reaches it, while "Display10",
// a trailing space and a name without the device prefix do not. The empty name expects no CreateDC
// call at all, although named opens would succeed.
INSTANTIATE_TEST_SUITE_P(
    Names, OpenDisplayDcTest,
    testing::Values(DcCase{"", true, {}, nullptr},
                    DcCase{"\\\\.\\DISPLAY1", true, {"-|\\\\.\\DISPLAY1"}, NAMED},
                    DcCase{"\\\\.\\DISPLAY2", true, {"-|\\\\.\\DISPLAY2"}, NAMED},
                    DcCase{"\\\\.\\DISPLAY1", false, {"-|\\\\.\\DISPLAY1", "DISPLAY|-"}, FALLBACK},
                    DcCase{"\\\\.\\display1", false, {"-|\\\\.\\display1", "DISPLAY|-"}, FALLBACK},
                    DcCase{"\\\\.\\dIsPlAy1", false, {"-|\\\\.\\dIsPlAy1", "DISPLAY|-"}, FALLBACK},
                    DcCase{"\\\\.\\Display2", false, {"-|\\\\.\\Display2"}, nullptr},
                    DcCase{"\\\\.\\Display10", false, {"-|\\\\.\\Display10"}, nullptr},
                    DcCase{"\\\\.\\Display1 ", false, {"-|\\\\.\\Display1 "}, nullptr},
                    DcCase{"Display1", false, {"-|Display1"}, nullptr}),
    ([](const testing::TestParamInfo<DcCase>& info) {
        std::string name = info.param.name;
        if (name.empty()) return std::string("empty_name");
        // The extra words tell apart names that differ just by the prefix or a trailing space, and
        // the same name when it opens and when it is refused; gtest needs unique names within a
        // suite.
        return testsupport::CaseName({name.rfind("\\\\.\\", 0) == 0 ? "" : "bare", name, name.back() == ' ' ? "trailing_space" : "",
                                      info.param.namedOpens ? "opens" : "refused"});
    }));

// Both opens would succeed by default, so the null result and the empty record show that a null
// name is turned away before CreateDC.
TEST_F(EscapeChannel, NoNameOpensNothing) {
    EXPECT_EQ(OpenDisplayDC(nullptr), nullptr);
    EXPECT_TRUE(display.created.empty());
}

TEST_F(EscapeChannel, TheDisplayFallbackGivesWhateverItGives) {
    display.namedOpens = false;
    display.fallbackOpens = false;
    EXPECT_EQ(OpenDisplayDC("\\\\.\\Display1"), nullptr);
    // Two attempts, by name and then through "DISPLAY"; the null from the second is returned as it
    // is.
    EXPECT_EQ(display.created.size(), 2u);
}

TEST_F(EscapeChannel, WithoutADeviceContextNothingIsSentAndTheOutputStaysZero) {
    display.namedOpens = false;
    // The scripted reply would satisfy a four-byte config read, so a zero result can come from
    // nothing but the missing context. DISPLAY2 is used because it has no fallback.
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 4}, {8, 0x12345678}});
    // Two little-endian words, offset 0x40 and length 4, the payload that follows the function
    // code in a config read.
    uint8_t input[8] = {0x40, 0, 0, 0, 4, 0, 0, 0};
    uint8_t output[8];
    // A nonzero fill proves that SendEscapeNt clears the output itself, even when it sends
    // nothing.
    std::memset(output, 0xAB, sizeof(output));
    EXPECT_EQ(SendEscapeNt("\\\\.\\DISPLAY2", FNNT_READ_CONFIG, input, sizeof(input), output, sizeof(output)), 0u);
    EXPECT_TRUE(display.sent.empty());
    EXPECT_EQ(std::vector<uint8_t>(output, output + 8), std::vector<uint8_t>(8, 0));

    BoardContext board = Board(OS_NT, "\\\\.\\DISPLAY2");
    EXPECT_EQ(ReadConfigDwordNt(&board, 0x40), 0u);
    uint8_t block[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadRomBlock(&board, 0, 0, 0, 4, block), 0u);
    // Unlike the raw output above, the block keeps its contents on failure.
    EXPECT_EQ(std::vector<uint8_t>(block, block + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(display.sent.empty());
}

// ---------------------------------------------------------------------------
// NT format

struct NtCase {
    const char* what;
    std::function<uint32_t(BoardContext*)> call;
    std::vector<uint8_t> packet;
    // Byte offset and value pairs for Reply; offset 4 is the first payload word, where most
    // operations expect the byte count.
    std::vector<std::pair<size_t, uint32_t>> reply;
    uint32_t expected;
};

class NtPacketTest : public DeviceFixture, public testing::WithParamInterface<NtCase> {};

// One call must cause exactly one escape, and the context that carried it must be the one context
// deleted. The packet is compared over its full length, so stray bytes in the unused tail are
// caught too.
TEST_P(NtPacketTest, SendsThePacketByteForByteAndTestsTheReply) {
    const NtCase& c = GetParam();
    display.Reply(PACKET_NT_OUTPUT_SIZE, c.reply);
    BoardContext board = Board(OS_NT);
    EXPECT_EQ(c.call(&board), c.expected);
    ASSERT_EQ(display.sent.size(), 1u);
    const SentEscape& sent = display.sent[0];
    EXPECT_EQ(sent.escape, 0x8009);
    // The input is 12 header bytes, 4 for the function and 2048 of payload; the output is one
    // leading word and 2048 of payload.
    EXPECT_EQ(sent.inputSize, 2064);
    EXPECT_EQ(sent.outputSize, 2052);
    EXPECT_EQ(sent.packet, c.packet);
    EXPECT_EQ(display.deleted, std::vector<platform::DeviceContext>{sent.dc});
}

// A destination for the block reads in the table, whose lambdas capture nothing and so need a
// buffer with static storage. Its contents are not checked.
uint8_t gBlock[1024];

// Offset 4 of the reply must equal the requested byte count, and near misses fail: a dword read
// answered with count 1 gives 0 although its data is present. The config byte is the low byte of
// the data word, so 0x123456C8 yields 0xC8. Mapping is the exception, taking the word at offset 4
// as the address. Writes turn a matching count into 1, not the count.
INSTANTIATE_TEST_SUITE_P(
    Functions, NtPacketTest,
    testing::Values(
        NtCase{"map", [](BoardContext* b) { return MapPhysicalNt(b, 0xE7FFC000, 0x4000); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000101, 0xE7FFC000, 0x4000}), {{4, 0x20000000}}, 0x20000000},
        NtCase{"config byte", [](BoardContext* b) { return uint32_t{ReadConfigByteNt(b, 0x43)}; },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000105, 0x43, 1}), {{4, 1}, {8, 0x123456C8}}, 0xC8},
        NtCase{"config byte, count 4", [](BoardContext* b) { return uint32_t{ReadConfigByteNt(b, 0x43)}; },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000105, 0x43, 1}), {{4, 4}, {8, 0xC8}}, 0},
        NtCase{"config dword", [](BoardContext* b) { return ReadConfigDwordNt(b, 0x40); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000105, 0x40, 4}), {{4, 4}, {8, 0xC8001234}}, 0xC8001234},
        NtCase{"config dword, count 1", [](BoardContext* b) { return ReadConfigDwordNt(b, 0x40); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000105, 0x40, 4}), {{4, 1}, {8, 0xC8001234}}, 0},
        NtCase{"write byte", [](BoardContext* b) { return WriteConfigByteNt(b, 0x04, 0x07); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000106, 0x04, 1, 0x07}), {{4, 1}}, 1},
        NtCase{"write byte, count 4", [](BoardContext* b) { return WriteConfigByteNt(b, 0x04, 0x07); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000106, 0x04, 1, 0x07}), {{4, 4}}, 0},
        NtCase{"write dword", [](BoardContext* b) { return WriteConfigDwordNt(b, 0x30, 0xFFFFFFFF); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000106, 0x30, 4, 0xFFFFFFFF}), {{4, 4}}, 1},
        NtCase{"write dword, count 1", [](BoardContext* b) { return WriteConfigDwordNt(b, 0x30, 0xFFFFFFFF); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000106, 0x30, 4, 0xFFFFFFFF}), {{4, 1}}, 0},
        NtCase{"read block", [](BoardContext* b) { return ReadBlockNt(b, 0x100, 256, gBlock); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000103, 0x100, 256}), {{4, 256}}, 1},
        NtCase{"rom block read ignores base and aperture",
               [](BoardContext* b) { return ReadRomBlock(b, 0xE1000000, 0x30000000, 0x200, 256, gBlock); },
               Packet(2064, {0x80000001, 2064, 2052, 0x80000103, 0x200, 256}), {{4, 256}}, 1}),
    [](const testing::TestParamInfo<NtCase>& info) { return testsupport::CaseName({info.param.what}); });

class NtEscapeFailureTest : public DeviceFixture, public testing::WithParamInterface<int> {};

TEST_P(NtEscapeFailureTest, AResultOfZeroOrBelowFailsWhateverTheReplySays) {
    display.escapeResult = GetParam();
    // Count 4 is what the dword read and write want, and a mapping would accept it as a nonzero
    // address, so the zeros below come from the escape result alone.
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 4}, {8, 0x12345678}});
    BoardContext board = Board(OS_NT);
    EXPECT_EQ(ReadConfigDwordNt(&board, 0x00), 0u);
    EXPECT_EQ(WriteConfigDwordNt(&board, 0x30, 0), 0u);
    EXPECT_EQ(MapPhysicalNt(&board, 0xE1000000, 0x10000), 0u);
    EXPECT_EQ(display.sent.size(), 3u);
    EXPECT_EQ(display.deleted.size(), 3u) << "the device context is deleted after a failed escape too";
}

INSTANTIATE_TEST_SUITE_P(Results, NtEscapeFailureTest, testing::Values(0, -1),
    ([](const testing::TestParamInfo<int>& info) { return info.param == 0 ? "zero" : "minus" + std::to_string(-info.param); }));

TEST_F(EscapeChannel, WriteBlockNtCarriesTheBytesThenZeros) {
    std::vector<uint8_t> source(100);
    // Multiplying by an odd number keeps all 100 bytes distinct modulo 256, so a shifted or
    // repeated byte would show.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
    BoardContext board = Board(OS_NT);
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 100}});
    EXPECT_EQ(WriteBlockNt(&board, 0x1F00, 100, source.data()), 1u);

    std::vector<uint8_t> expected = Packet(2064, {0x80000001, 2064, 2052, 0x80000104, 0x1F00, 100});
    // The data starts at 24: 12 header bytes, 4 for the function, 4 for the offset and 4 for the
    // length.
    std::copy(source.begin(), source.end(), expected.begin() + 24);
    ASSERT_EQ(display.sent.size(), 1u);
    EXPECT_EQ(display.sent[0].packet, expected) << "bytes 124 to 1047 must be the 924 zeros";

    // A count one short turns the result to 0, though the packet has already gone out by then.
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 99}});
    EXPECT_EQ(WriteBlockNt(&board, 0x1F00, 100, source.data()), 0u);
}

TEST_F(EscapeChannel, ReadBlockNtCopiesOnlyWhenTheCountMatches) {
    BoardContext board = Board(OS_NT);
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 255}});
    // Data follows the count at offset 8. All 1024 bytes are filled, beyond the 256 requested, so
    // that copying too much leaves a trace.
    for (size_t i = 0; i < 1024; ++i) display.reply[8 + i] = static_cast<uint8_t>(i ^ 0x3C);
    std::vector<uint8_t> destination(300, 0x5A);

    EXPECT_EQ(ReadBlockNt(&board, 0, 256, destination.data()), 0u);
    EXPECT_EQ(destination, std::vector<uint8_t>(300, 0x5A)) << "a count one short leaves the destination alone";

    // Changes the count and keeps the data, so the two calls differ in nothing else.
    PutWord(display.reply, 4, 256);
    EXPECT_EQ(ReadBlockNt(&board, 0, 256, destination.data()), 1u);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(destination[i], static_cast<uint8_t>(i ^ 0x3C)) << i;
    // An overrun would store 0x3C here, the low byte of 256 ^ 0x3C, which differs from the 0x5A
    // fill.
    EXPECT_EQ(destination[256], 0x5A) << "no byte past the length";
}

TEST_F(EscapeChannel, BlocksBeyondThePayloadAreRefusedBeforeSending) {
    BoardContext board = Board(OS_NT);
    std::vector<uint8_t> buffer(4097, 0);
    // The count matches the oversized request, so the refusal must come from the length check and
    // not from the reply test.
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 1025}});
    EXPECT_EQ(ReadBlockNt(&board, 0, 1025, buffer.data()), 0u);
    EXPECT_EQ(WriteBlockNt(&board, 0, 1025, buffer.data()), 0u);
    EXPECT_TRUE(display.sent.empty());

    // The 9x format has a larger limit: 4097 is one byte over its 4096-byte data area, as 1025 is
    // one over the 1024 bytes of an NT block.
    board.osKind = OS_WIN9X;
    EXPECT_EQ(ReadRomBlock(&board, 0, 0, 0, 4097, buffer.data()), 0u);
    EXPECT_EQ(WriteRomBlock(&board, 0, buffer.data(), 0, 4097, 0), 0u);
    EXPECT_TRUE(display.sent.empty());
}

TEST_F(EscapeChannel, SendEscapeNtHandsBackExactlyTheAskedPartOfTheReply) {
    // Output starts at reply offset 4, leaving out the leading word. Asking for 8 bytes takes the
    // first two values; the third must not appear, and the 0xEE tail must survive.
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 0x11111111}, {8, 0x22222222}, {12, 0x33333333}});
    uint32_t input = 0;
    uint8_t output[12];
    std::memset(output, 0xEE, sizeof(output));
    EXPECT_EQ(SendEscapeNt(DISPLAY1, 0x80000199, &input, sizeof(input), output, 8), 1u);
    std::vector<uint8_t> expected = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::vector<uint8_t>(output, output + 12), expected);

    // The display double still copies its reply on failure, so the zeros show that SendEscapeNt
    // does not pass on data from a failed call.
    display.escapeResult = 0;
    EXPECT_EQ(SendEscapeNt(DISPLAY1, 0x80000199, &input, sizeof(input), output, 8), 0u);
    EXPECT_EQ(std::vector<uint8_t>(output, output + 8), std::vector<uint8_t>(8, 0)) << "a failed call leaves zeros";
}

// 2049 is one byte more than either payload holds: 2064 minus 16 going in, 2052 minus 4 coming
// back. A null input with a nonzero size and a null name are refused as well, and none of the four
// calls reaches the driver.
TEST_F(EscapeChannel, SendEscapeNtRefusesWhatThePacketCannotCarry) {
    std::vector<uint8_t> input(2049, 0);
    uint8_t output[4];
    EXPECT_EQ(SendEscapeNt(DISPLAY1, FNNT_WRITE_BLOCK, input.data(), 2049, output, 4), 0u);
    std::vector<uint8_t> bigOutput(2049);
    EXPECT_EQ(SendEscapeNt(DISPLAY1, FNNT_READ_BLOCK, input.data(), 8, bigOutput.data(), 2049), 0u);
    EXPECT_EQ(SendEscapeNt(DISPLAY1, FNNT_READ_BLOCK, nullptr, 8, output, 4), 0u);
    EXPECT_EQ(SendEscapeNt(nullptr, FNNT_READ_BLOCK, input.data(), 8, output, 4), 0u);
    EXPECT_TRUE(display.sent.empty());
}

TEST_F(EscapeChannel, WriteRomBlockOnNtSendsTheFlashOffsetNotTheTarget) {
    BoardContext board = Board(OS_NT);
    std::vector<uint8_t> source(64, 0x42);
    display.Reply(PACKET_NT_OUTPUT_SIZE, {{4, 64}});
    EXPECT_EQ(WriteRomBlock(&board, 0xE1000000, source.data(), 0x30000300, 64, 0x300), 1u);
    // Base and target address change while the flash offset stays 0x300; identical packets prove
    // that the first two are left out on NT.
    EXPECT_EQ(WriteRomBlock(&board, 0xE2000000, source.data(), 0x12345678, 64, 0x300), 1u);
    ASSERT_EQ(display.sent.size(), 2u);
    std::vector<uint8_t> expected = Packet(2064, {0x80000001, 2064, 2052, 0x80000104, 0x300, 64});
    std::fill(expected.begin() + 24, expected.begin() + 24 + 64, 0x42);
    EXPECT_EQ(display.sent[0].packet, expected);
    EXPECT_EQ(display.sent[1].packet, expected);
    EXPECT_TRUE(memory.sharedBuffers.empty()) << "the NT driver is not given buffer addresses";
    EXPECT_EQ(log.Count(WIN9X_LINE), 0);
}

// ---------------------------------------------------------------------------
// 9x format

TEST_F(EscapeChannel, MapPhysical9xTakesTheAddressWhateverTheStatus) {
    BoardContext board = Board(OS_WIN9X);
    // Status 0 at offset 0 would fail a block read, but mapping takes the address at offset 4
    // regardless.
    display.Reply(PACKET_9X_OUTPUT_SIZE, {{0, 0}, {4, 0x30000000}});
    EXPECT_EQ(MapPhysical9x(&board, 0xE7FFC000, 0x4000), 0x30000000u);
    ASSERT_EQ(display.sent.size(), 1u);
    EXPECT_EQ(display.sent[0].escape, 0x8009);
    EXPECT_EQ(display.sent[0].inputSize, 4112);
    EXPECT_EQ(display.sent[0].outputSize, 4100);
    EXPECT_EQ(display.sent[0].packet, Packet(4112, {0x80000001, 4112, 4100, 0x80000101, 0xE7FFC000, 0x4000}));

    display.escapeResult = 0;
    // The reply still holds 0x30000000, yet a zero escape result gives 0: the status is ignored,
    // the result is not.
    EXPECT_EQ(MapPhysical9x(&board, 0xE7FFC000, 0x4000), 0u);
}

// Runs with OS_OTHER as well as OS_WIN9X, because ReadRomBlock treats a kind that is not NT as 9x.
class ReadRomBlock9xTest : public DeviceFixture, public testing::WithParamInterface<OsKind> {};

TEST_P(ReadRomBlock9xTest, NamesBaseApertureOffsetAndLengthAndWantsStatusOne) {
    BoardContext board = Board(GetParam());
    display.Reply(PACKET_9X_OUTPUT_SIZE, {{0, 1}});
    // Data begins at offset 4 here, right after the status; there is no count word as in the NT
    // reply.
    for (size_t i = 0; i < 256; ++i) display.reply[4 + i] = static_cast<uint8_t>(255 - i);
    std::vector<uint8_t> destination(256, 0);
    EXPECT_EQ(ReadRomBlock(&board, 0xE1000000, 0x30010000, 0x200, 256, destination.data()), 1u);
    ASSERT_EQ(display.sent.size(), 1u);
    // All four address arguments travel in the 9x packet, whereas the NT packet for the same
    // operation holds just offset and length.
    EXPECT_EQ(display.sent[0].packet,
              Packet(4112, {0x80000001, 4112, 4100, 0x80000102, 0xE1000000, 0x30010000, 0x200, 256}));
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(destination[i], 255 - i) << i;
    EXPECT_EQ(log.Count(WIN9X_LINE), 1);

    // Status 2 fails like 0, so the test is for exactly 1 and not for any nonzero value. A fresh
    // buffer for each status shows that nothing is copied on failure.
    for (uint32_t status : {0u, 2u}) {
        PutWord(display.reply, 0, status);
        std::vector<uint8_t> untouched(256, 0x77);
        EXPECT_EQ(ReadRomBlock(&board, 0xE1000000, 0x30010000, 0x200, 256, untouched.data()), 0u) << status;
        EXPECT_EQ(untouched, std::vector<uint8_t>(256, 0x77)) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(NotNt, ReadRomBlock9xTest, testing::Values(OS_WIN9X, OS_OTHER),
    ([](const testing::TestParamInfo<OsKind>& info) { return info.param == OS_WIN9X ? "win9x" : "other"; }));

TEST_F(EscapeChannel, WriteRomBlock9xCarriesTheBufferAddressAndIgnoresTheFlashOffset) {
    BoardContext board = Board(OS_WIN9X);
    std::vector<uint8_t> source(64, 0x99);
    display.Reply(PACKET_9X_OUTPUT_SIZE, {{0, 1}});
    EXPECT_EQ(WriteRomBlock(&board, 0xE1000000, source.data(), 0x30010200, 64, 0x200), 1u);
    // A different flash offset must leave the packet unchanged, since the write goes to the target
    // address 0x30010200.
    EXPECT_EQ(WriteRomBlock(&board, 0xE1000000, source.data(), 0x30010200, 64, 0x7777), 1u);
    ASSERT_EQ(display.sent.size(), 2u);
    std::vector<uint8_t> expected =
        Packet(4112, {0x80000001, 4112, 4100, 0x80000103, 0xE1000000, 0xC0001000, 0x30010200, 64});
    EXPECT_EQ(display.sent[0].packet, expected);
    EXPECT_EQ(display.sent[1].packet, expected);
    ASSERT_EQ(memory.sharedBuffers.size(), 2u);
    // The buffer is announced with its own pointer and full length, once per write.
    EXPECT_EQ(memory.sharedBuffers[0], std::make_pair(static_cast<const void*>(source.data()), 64u));
    EXPECT_EQ(log.Count(WIN9X_LINE), 2);

    PutWord(display.reply, 0, 0);
    EXPECT_EQ(WriteRomBlock(&board, 0xE1000000, source.data(), 0x30010200, 64, 0x200), 0u);
}

TEST_F(EscapeChannel, WriteRomBlock9xWithoutABufferAddressSendsNothing) {
    BoardContext board = Board(OS_WIN9X);
    // Zero means that no address could be given for the buffer. Status 1 is scripted anyway, so
    // the failure must arise before the escape.
    memory.bufferAddress = 0;
    std::vector<uint8_t> source(64, 0x99);
    display.Reply(PACKET_9X_OUTPUT_SIZE, {{0, 1}});
    EXPECT_EQ(WriteRomBlock(&board, 0xE1000000, source.data(), 0x30010200, 64, 0x200), 0u);
    EXPECT_TRUE(display.sent.empty());
}

TEST_F(EscapeChannel, SendEscape9xTakesTheSizesFromTheHeader) {
    uint8_t packet[PACKET_9X_INPUT_SIZE];
    // Fills in the header that SendEscape9x depends on: the call has no size parameters, so the
    // 4112 and 4100 checked below come from the packet.
    Start9xPacket(packet, FN9X_FIND_BOARD);
    uint8_t reply[PACKET_9X_OUTPUT_SIZE];
    display.Reply(PACKET_9X_OUTPUT_SIZE, {{0, 1}});
    EXPECT_EQ(SendEscape9x(DISPLAY1, packet, reply), 1u);
    ASSERT_EQ(display.sent.size(), 1u);
    EXPECT_EQ(display.sent[0].inputSize, 4112);
    EXPECT_EQ(display.sent[0].outputSize, 4100);
    EXPECT_EQ(display.sent[0].packet, Packet(4112, {0x80000001, 4112, 4100, 0x80000100}));
    EXPECT_EQ(display.deleted.size(), 1u);

    // The same packet is sent again with a negative result; the reply still says status 1, but the
    // call returns 0 and its context is deleted all the same.
    display.escapeResult = -1;
    EXPECT_EQ(SendEscape9x(DISPLAY1, packet, reply), 0u);
    EXPECT_EQ(display.deleted.size(), 2u);
}

}  // namespace
}  // namespace device_test
