// The simulated display devices and driver: device contexts, packet checks,
// both formats' functions and the fault settings.
#include <cstring>

#include <gtest/gtest.h>

#include "board_fixture.h"
#include "tests/support/case_name.h"

namespace sim_test {
namespace {

using Driver = BoardFixture;

// Asks for index 0, 1, 2 and so on until the call returns 0, the only end mark the interface has.
// The structure is cleared and its cb set for each call, as the Windows function expects its size
// to be filled in beforehand.
std::vector<platform::DisplayDevice> Enumerate(platform::DisplayApi& display) {
    std::vector<platform::DisplayDevice> devices;
    for (uint32_t index = 0;; ++index) {
        platform::DisplayDevice device = {};
        device.cb = sizeof(device);
        if (display.EnumDisplayDevices(index, &device) == 0) return devices;
        devices.push_back(device);
    }
}

TEST_F(Driver, TheBoardIsThePrimaryDisplayBesideAnotherAdapter) {
    Make(Describe("D"));
    ASSERT_TRUE(board->Display().EnumDisplayDevicesAvailable());
    std::vector<platform::DisplayDevice> devices = Enumerate(board->Display());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_STREQ(devices[0].DeviceName, "\\\\.\\DISPLAY1");
    // Bit 0 means attached to the desktop and bit 2 primary, hence 0x5 here and 0x1 for the second
    // adapter.
    EXPECT_EQ(devices[0].StateFlags, 0x5u) << "attached and primary";
    EXPECT_STREQ(devices[0].DeviceID, "PCI\\VEN_1D7B&DEV_0D40");
    EXPECT_STREQ(devices[1].DeviceName, "\\\\.\\DISPLAY2");
    EXPECT_EQ(devices[1].StateFlags, 0x1u);

    // The other adapter's driver knows nothing of the escape.
    platform::DeviceContext other = board->Display().CreateDC(nullptr, "\\\\.\\DISPLAY2");
    ASSERT_NE(other, nullptr);
    // A correct packet in the NT format: the tag, the two buffer sizes and the function code in
    // the first four words. Since nothing is wrong with it, the answer 0 can only come from the
    // device context it is sent through.
    std::vector<uint8_t> packet(2064, 0);
    std::vector<uint8_t> reply(2052, 0);
    PutWordAt(packet, 0, 0x80000001);
    PutWordAt(packet, 4, 2064);
    PutWordAt(packet, 8, 2052);
    PutWordAt(packet, 12, 0x80000105);
    EXPECT_EQ(board->Display().ExtEscape(other, 0x8009, 2064, packet.data(), 2052, reply.data()), 0);
    // The board's counters cover its own driver alone, so an escape to the other adapter leaves
    // them at zero.
    EXPECT_EQ(board->Counters().escapes, 0u);
    EXPECT_EQ(board->Display().DeleteDC(other), 1);
}

TEST_F(Driver, DeviceContextsOpenByNameInAnyCaseOrAsDisplay) {
    Make(Describe("D"));
    platform::DisplayApi& display = board->Display();
    platform::DeviceContext named = display.CreateDC(nullptr, "\\\\.\\display1");
    platform::DeviceContext primary = display.CreateDC("DISPLAY", nullptr);
    EXPECT_NE(named, nullptr);
    EXPECT_NE(primary, nullptr);
    // Both contexts lead to the same display but are separate handles, each to be deleted by
    // itself. The two refused names below leave nothing open, which the count of 3 confirms.
    EXPECT_NE(named, primary);
    EXPECT_EQ(display.CreateDC(nullptr, "\\\\.\\DISPLAY7"), nullptr);
    EXPECT_EQ(display.CreateDC("WINSPOOL", "printer"), nullptr);
    EXPECT_EQ(board->Counters().deviceContextsOpen, 3u) << "the fixture's context and the two above";

    std::vector<uint8_t> reply;
    // The Nt helper sends through dc, so this switches it to the context opened as DISPLAY. The
    // fixture's own context stays open and is the one still counted at the end.
    dc = primary;
    EXPECT_EQ(Nt(0x80000105, {0x00, 4}, &reply), 1) << "the DISPLAY context reaches the board's driver";
    EXPECT_EQ(display.DeleteDC(named), 1);
    // Deleting the same handle twice fails the second time and must not lower the count again.
    EXPECT_EQ(display.DeleteDC(named), 0);
    EXPECT_EQ(display.DeleteDC(primary), 1);
    EXPECT_EQ(board->Counters().deviceContextsOpen, 1u);
    // A bad context gives -1, while an escape the driver does not know gives 0, so a caller can
    // tell the two apart.
    EXPECT_EQ(display.ExtEscape(primary, 0x8009, 0, nullptr, 0, nullptr), -1) << "a deleted context is no context";
}

// One fault and what a program then sees. The fault is a plain function pointer, so the rows can
// use lambdas without captures; firstFlags is not looked at when no device is listed.
struct DisplayFaultCase {
    const char* what;
    void (*fault)(sim::BoardFaults*);
    bool available;
    size_t devices;
    uint32_t firstFlags;
    bool namedOpens;
    bool displayOpens;
};

class DisplayFaults : public BoardFixture, public testing::WithParamInterface<DisplayFaultCase> {};

TEST_P(DisplayFaults, ShowInTheEnumerationAndTheDeviceContexts) {
    const DisplayFaultCase& c = GetParam();
    sim::BoardDescription description = Describe("C");
    // The fault has to be in the description before Make, which builds the board from it.
    c.fault(&description.faults);
    Make(description);
    platform::DisplayApi& display = board->Display();
    // Availability is a separate answer from the listing itself: in the "no enumeration" row it is
    // false although the calls that follow still list both devices.
    EXPECT_EQ(display.EnumDisplayDevicesAvailable(), c.available);
    std::vector<platform::DisplayDevice> devices = Enumerate(display);
    ASSERT_EQ(devices.size(), c.devices);
    if (!devices.empty()) {
        EXPECT_EQ(devices[0].StateFlags, c.firstFlags);
    }
    EXPECT_EQ(display.CreateDC(nullptr, "\\\\.\\DISPLAY1") != nullptr, c.namedOpens);
    EXPECT_EQ(display.CreateDC("DISPLAY", nullptr) != nullptr, c.displayOpens);
}

// The last row matters for a fallback: the context by device name fails while DISPLAY still opens.
// Without a primary display the first device only loses its primary flag (0x5 becomes 0x1), and
// both ways of opening it keep working.
INSTANTIATE_TEST_SUITE_P(
    Faults, DisplayFaults,
    testing::Values(DisplayFaultCase{"none", [](sim::BoardFaults*) {}, true, 2, 0x5, true, true},
                    DisplayFaultCase{"no display device", [](sim::BoardFaults* f) { f->noDisplayDevice = true; }, true, 0,
                                     0, false, false},
                    DisplayFaultCase{"no primary", [](sim::BoardFaults* f) { f->noPrimaryDisplay = true; }, true, 2, 0x1,
                                     true, true},
                    DisplayFaultCase{"no enumeration", [](sim::BoardFaults* f) { f->enumerationUnavailable = true; },
                                     false, 2, 0x5, true, true},
                    DisplayFaultCase{"named context fails", [](sim::BoardFaults* f) { f->namedDcFails = true; }, true,
                                     2, 0x5, false, true}),
    [](const testing::TestParamInfo<DisplayFaultCase>& info) {
        // Test names may hold only letters, digits and underscores, so "no primary" becomes
        // "no_primary".
        std::string name;
        for (const char* p = info.param.what; *p != 0; ++p) name += *p == ' ' ? '_' : *p;
        return name;
    });

TEST(AbsentBoard, HasNoDisplayAndNothingOnTheBus) {
    std::unique_ptr<sim::Board> board = sim::Board::Absent();
    platform::DisplayDevice device = {};
    EXPECT_EQ(board->Display().EnumDisplayDevices(0, &device), 0);
    EXPECT_EQ(board->Display().CreateDC("DISPLAY", nullptr), nullptr);
    EXPECT_EQ(board->Display().CreateDC(nullptr, "\\\\.\\DISPLAY1"), nullptr);
    board->Ports().DisableInterrupts();
    // PCI configuration access goes through two ports: the address is written to 0xCF8 and the
    // data read at 0xCFC. Here bit 31 enables the access and the rest selects bus 1, device 0,
    // register 0. All ones is what a PC reads where no device answers, and the memory read below
    // follows the same rule.
    board->Ports().OutDword(0xCF8, 0x80010000);
    EXPECT_EQ(board->Ports().InDword(0xCFC), 0xFFFFFFFFu);
    EXPECT_EQ(board->Memory().ReadByte(0x20000000), 0xFF);
    EXPECT_EQ(board->Part(), nullptr);
}

// The sizes appear twice: inputSize and outputSize are the arguments of the call, the sizeWord
// fields are the copies inside the packet. The driver has to check both, so a row can set them
// apart.
struct MalformedCase {
    const char* what;
    int escape;
    int inputSize;
    int outputSize;
    uint32_t tag;
    uint32_t sizeWordIn;
    uint32_t sizeWordOut;
    uint32_t function;
};

class MalformedEscapes : public BoardFixture, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedEscapes, AreAnsweredAsByADriverThatDoesNotKnowThem) {
    const MalformedCase& c = GetParam();
    Make(Describe("D"));
    // Both buffers have the size of the larger 9x format, so they cover the sizes passed in every
    // row.
    std::vector<uint8_t> packet(4112, 0);
    PutWordAt(packet, 0, c.tag);
    PutWordAt(packet, 4, c.sizeWordIn);
    PutWordAt(packet, 8, c.sizeWordOut);
    PutWordAt(packet, 12, c.function);
    // The body is a valid request to read four bytes at configuration offset 0. If a bad header
    // slipped through, the NT read function would carry it out and configReads would no longer be
    // 0.
    PutWordAt(packet, 16, 0x00);
    PutWordAt(packet, 20, 4);
    std::vector<uint8_t> reply(4100, 0xEE);
    EXPECT_EQ(board->Display().ExtEscape(dc, c.escape, c.inputSize, packet.data(), c.outputSize, reply.data()), 0);
    EXPECT_EQ(board->Counters().configReads, 0u);
}

// Each row spoils one thing and keeps the rest consistent. "Short packet" repeats its 2000 in the
// header, so only the size itself is wrong; "mixed sizes" joins an NT packet to a 9x reply; the
// last two rows send a function code in the other format's packet.
INSTANTIATE_TEST_SUITE_P(
    Packets, MalformedEscapes,
    testing::Values(MalformedCase{"another escape", 0x8008, 2064, 2052, 0x80000001, 2064, 2052, 0x80000105},
                    MalformedCase{"mixed sizes", 0x8009, 2064, 4100, 0x80000001, 2064, 4100, 0x80000105},
                    MalformedCase{"short packet", 0x8009, 2000, 2052, 0x80000001, 2000, 2052, 0x80000105},
                    MalformedCase{"wrong tag", 0x8009, 2064, 2052, 0x80000002, 2064, 2052, 0x80000105},
                    MalformedCase{"header sizes differ", 0x8009, 2064, 2052, 0x80000001, 4112, 2052, 0x80000105},
                    MalformedCase{"unknown NT function", 0x8009, 2064, 2052, 0x80000001, 2064, 2052, 0x80000107},
                    MalformedCase{"NT code in 9x", 0x8009, 4112, 4100, 0x80000001, 4112, 4100, 0x80000105},
                    MalformedCase{"9x code in NT", 0x8009, 2064, 2052, 0x80000001, 2064, 2052, 0x80000100}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return testsupport::CaseName({info.param.what}); });

TEST_F(Driver, NtConfigurationAnswersWithTheCountOfItsWidth) {
    sim::BoardDescription description = Describe("D");
    description.optionByte = 0xC8;
    Make(description);
    std::vector<uint8_t> reply;
    // The request words are offset and width. In the reply the count is at byte 4 and the value at
    // byte 8; the first register holds the device number in its upper half and the vendor in its
    // lower.
    ASSERT_EQ(Nt(0x80000105, {0x00, 4}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 4u);
    EXPECT_EQ(WordAt(reply, 8), 0x0D401D7Bu);
    ASSERT_EQ(Nt(0x80000105, {0x43, 1}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 1u);
    EXPECT_EQ(WordAt(reply, 8), 0xC8u) << "the byte in the lowest byte, the rest zero";
    ASSERT_EQ(Nt(0x80000105, {0x40, 2}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 0u) << "widths other than 1 and 4 are not done";
    // Offset 0x100 is just past the 256 bytes of configuration space. As with a bad width, the
    // escape itself still returns 1 and only the count of 0 tells of the refusal, so callers must
    // check both.
    ASSERT_EQ(Nt(0x80000105, {0x100, 4}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 0u);

    ASSERT_EQ(Nt(0x80000106, {0x3C, 1, 0x0E}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 1u);
    EXPECT_EQ(board->Config().Dword(0x3C) & 0xFF, 0x0Eu);
    // Writing all ones to the expansion ROM register asks for its size: the bits that stay 0 are
    // fixed. 0xFFFE0001 has bits 1 to 16 fixed, which means 128 KiB, and bit 0 is the enable bit.
    ASSERT_EQ(Nt(0x80000106, {0x30, 4, 0xFFFFFFFF}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 4u);
    EXPECT_EQ(board->Config().Dword(0x30), 0xFFFE0001u);
    EXPECT_EQ(board->Counters().configReads, 2u) << "refused reads do not count";
    EXPECT_EQ(board->Counters().configWrites, 2u);
    // This counter takes every escape by its function code, so it shows all four reads where
    // configReads shows the two that were done.
    EXPECT_EQ(board->Counters().escapesByFunction.at(0x80000105), 4u);
    EXPECT_EQ(board->Counters().escapesByFunction.at(0x80000106), 2u);
}

TEST_F(Driver, NtBlocksGoToThePartWithinTheLimit) {
    Make(Describe("A0"));
    std::vector<uint8_t> reply;
    ASSERT_EQ(Nt(0x80000103, {0x300, 256}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 256u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 8, reply.begin() + 8 + 256),
              std::vector<uint8_t>(part->memory.begin() + 0x300, part->memory.begin() + 0x300 + 256));

    // The buffer is longer than the request and zero after byte 99, so the comparison below fails
    // if the driver passes on more than the length word asks for.
    std::vector<uint8_t> data(1024, 0);
    for (size_t i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(Nt(0x80000104, {0x1000, 100}, &reply, data), 1);
    EXPECT_EQ(WordAt(reply, 4), 100u);
    ASSERT_EQ(part->blockWrites.size(), 1u);
    EXPECT_EQ(part->blockWrites[0].offset, 0x1000u);
    EXPECT_EQ(part->blockWrites[0].data, std::vector<uint8_t>(data.begin(), data.begin() + 100));

    // A request of 1025 bytes is turned down by the driver itself, again with a result of 1 and a
    // count of 0.
    ASSERT_EQ(Nt(0x80000103, {0, 1025}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 0u);
    ASSERT_EQ(Nt(0x80000104, {0, 1025}, &reply, data), 1);
    EXPECT_EQ(WordAt(reply, 4), 0u);
    EXPECT_EQ(part->blockReads.size(), 1u) << "an oversized block never reaches the part";
    EXPECT_EQ(part->blockWrites.size(), 1u);

    part->blocksAccepted = false;
    ASSERT_EQ(Nt(0x80000104, {0x1000, 100}, &reply, data), 1);
    EXPECT_EQ(WordAt(reply, 4), 0u) << "a refused write answers a count of 0";
    EXPECT_EQ(board->Counters().blockReads, 1u);
    // The write that the part refused is counted as well, since it got as far as the part; the
    // oversized one is not.
    EXPECT_EQ(board->Counters().blockWrites, 2u);
}

TEST_F(Driver, Win9xFindsTheBoardAtItsLocation) {
    sim::BoardDescription description = Describe("B1");
    description.pciBus = 3;
    description.pciDevice = 0x28;
    Make(description);
    std::vector<uint8_t> reply;
    ASSERT_EQ(Win9x(0x80000100, {}, &reply), 1);
    // A 9x reply starts with a status word, 1 for success, and its data follows from byte 4. Here
    // that is the bus and the device byte, just as the description gave them.
    EXPECT_EQ(WordAt(reply, 0), 1u);
    EXPECT_EQ(reply[4], 3);
    EXPECT_EQ(reply[5], 0x28);
}

TEST_F(Driver, Win9xRomReadsWantTheRomWindowsBaseAndMapping) {
    Make(Describe("A0"));
    std::vector<uint8_t> reply;
    // Function 0x80000101 maps a physical range and returns its address in the second word. Two
    // windows are mapped, the ROM and the registers, so that the refusals below can offer a real
    // mapping of the wrong one.
    ASSERT_EQ(Win9x(0x80000101, {0xE1000000, 0x10000}, &reply), 1);
    uint32_t aperture = WordAt(reply, 4);
    ASSERT_NE(aperture, 0u);
    ASSERT_EQ(Win9x(0x80000101, {0xE7FFC000, 0x4000}, &reply), 1);
    uint32_t registers = WordAt(reply, 4);

    // The words are physical base, mapped address, offset and length. The base and the mapping
    // must belong together, and both must be the ROM window's.
    ASSERT_EQ(Win9x(0x80000102, {0xE1000000, aperture, 0x200, 512}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 0), 1u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 4 + 512),
              std::vector<uint8_t>(part->memory.begin() + 0x200, part->memory.begin() + 0x200 + 512));

    struct Refused {
        uint32_t base, aperture, offset, length;
    };
    // Each row breaks one condition: another base, the mapping of the registers, an address that
    // was not mapped, and 4097 bytes, one more than the 4100-byte reply can hold after its status
    // word.
    for (const Refused& r : {Refused{0xE2000000, aperture, 0, 256}, Refused{0xE1000000, registers, 0, 256},
                             Refused{0xE1000000, 0x12345678, 0, 256}, Refused{0xE1000000, aperture, 0, 4097}}) {
        ASSERT_EQ(Win9x(0x80000102, {r.base, r.aperture, r.offset, r.length}, &reply), 1);
        EXPECT_EQ(WordAt(reply, 0), 0u) << std::hex << r.base << " " << r.aperture << " " << r.length;
    }
}

TEST_F(Driver, Win9xRomWritesReadTheAgentsBufferAndTakeThePositionFromTheTarget) {
    Make(Describe("A0"));
    std::vector<uint8_t> reply;
    ASSERT_EQ(Win9x(0x80000101, {0xE1000000, 0x10000}, &reply), 1);
    uint32_t aperture = WordAt(reply, 4);
    std::vector<uint8_t> source(128);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(0xF0 - i);
    // A 9x packet carries 32-bit words, so the source bytes are named by an address the board
    // gives out for them. The vector must keep its storage while the board reads from it.
    uint32_t sourceAddress = board->Memory().BufferAddress(source.data(), 128);
    ASSERT_NE(sourceAddress, 0u);

    // The words are ROM base, source, target and length. There is no offset word: the position in
    // the part is the target minus the mapped address, here 0x4080.
    ASSERT_EQ(Win9x(0x80000103, {0xE1000000, sourceAddress, aperture + 0x4080, 128}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 0), 1u);
    ASSERT_EQ(part->blockWrites.size(), 1u);
    EXPECT_EQ(part->blockWrites[0].offset, 0x4080u);
    EXPECT_EQ(part->blockWrites[0].data, source);

    // Half of a shared buffer, an unknown handle, a target outside the ROM window.
    ASSERT_EQ(Win9x(0x80000103, {0xE1000000, sourceAddress + 64, aperture, 64}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 0), 1u);
    // A source address may point inside a shared buffer: 64 bytes from its middle run exactly to
    // its end. The first refused row below asks for 65 and would run one byte past it.
    EXPECT_EQ(part->blockWrites.back().data, std::vector<uint8_t>(source.begin() + 64, source.end()));
    for (const std::vector<uint32_t>& words :
         {std::vector<uint32_t>{0xE1000000, sourceAddress + 64, aperture, 65},
          std::vector<uint32_t>{0xE1000000, 0xC7777000, aperture, 128},
          std::vector<uint32_t>{0xE1000000, sourceAddress, 0x10, 128},
          std::vector<uint32_t>{0xE0000000, sourceAddress, aperture, 128}}) {
        ASSERT_EQ(Win9x(0x80000103, words, &reply), 1);
        EXPECT_EQ(WordAt(reply, 0), 0u) << std::hex << words[0] << " " << words[1] << " " << words[2] << " " << words[3];
    }
    // Only the two good writes reached the part, so each refusal took place before any data was
    // passed on.
    EXPECT_EQ(part->blockWrites.size(), 2u);
}

TEST_F(Driver, TheNthEscapeFails) {
    sim::BoardDescription description = Describe("D");
    // The number counts from 1 and the fault strikes once: the third escape fails and the later
    // ones work again.
    description.faults.failEscapeNumber = 3;
    Make(description);
    std::vector<uint8_t> reply;
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) results.push_back(Nt(0x80000105, {0x00, 4}, &reply));
    EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 1, 1}));
}

TEST_F(Driver, EveryEscapeOfAFailingFunctionFails) {
    sim::BoardDescription description = Describe("D");
    description.faults.failFunction = 0x80000106;
    Make(description);
    std::vector<uint8_t> reply;
    EXPECT_EQ(Nt(0x80000106, {0x04, 1, 0x03}, &reply), 0);
    EXPECT_EQ(Nt(0x80000106, {0x04, 1, 0x03}, &reply), 0);
    EXPECT_EQ(Nt(0x80000105, {0x04, 1}, &reply), 1);
    // A failing escape returns 0 before anything is done, so no configuration write is counted.
    EXPECT_EQ(board->Counters().configWrites, 0u);
}

TEST_F(Driver, AWrongCountIsOneShortAndA9xStatusIsZero) {
    sim::BoardDescription description = Describe("D");
    description.faults.wrongCountFunction = 0x80000105;
    Make(description);
    std::vector<uint8_t> reply;
    ASSERT_EQ(Nt(0x80000105, {0x00, 4}, &reply), 1);
    // The count is one less than the truth: 4 becomes 3 and 1 becomes 0. The second case looks
    // just like a refused read.
    EXPECT_EQ(WordAt(reply, 4), 3u);
    ASSERT_EQ(Nt(0x80000105, {0x43, 1}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 0u);
    ASSERT_EQ(Nt(0x80000106, {0x3C, 1, 0}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 4), 1u) << "other functions answer right";

    // The setting holds a single function code, so testing the 9x status takes a new board. Its
    // status word drops from 1 to 0 although the escape itself returns 1.
    description.faults.wrongCountFunction = 0x80000100;
    Make(description);
    ASSERT_EQ(Win9x(0x80000100, {}, &reply), 1);
    EXPECT_EQ(WordAt(reply, 0), 0u);
}

}  // namespace
}  // namespace sim_test
