// Board discovery on the simulated board: locating it on either path, the
// windows, the ROM measurement and the identity.
#include <cctype>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "device/access.h"
#include "device/discovery.h"
#include "device/escape.h"
#include "doubles.h"
#include "flash/serial.h"
#include "sim/board.h"
#include "tests/support/case_name.h"

namespace device_test {
namespace {

// Runs GetBoardHandle and the block transfers against simulated boards and checks both sides: the
// fields of the BoardContext, and what the board counted or now holds. Describe gives a
// description, which a test may alter before Make assembles the board from it; Use then puts the
// board's display, memory and ports in force. That order matters, because the agent's code reaches
// the board through the installed facilities only. The escapes pass through an EscapeLog, which
// gives the tests the exact sequence of calls and lets them replace a reply on its way.
constexpr const char* DISPLAY1 = "\\\\.\\DISPLAY1";
// Logged once for each configuration access through the ports and once for each Win9x mapping, so
// its count shows how much work took that path.
constexpr const char* WIN9X_LINE = "Win9x client function called.";

// Time stands at zero, so no result here can depend on how fast the test runs.
class StillTime : public sim::TimeSource {
public:
    uint64_t NowMicroseconds() override { return 0; }
};

// Several boards on one bus: every function sees the address word, and a
// read gives what the addressed function drives (the others float high).
class SharedBus : public platform::PortApi {
public:
    // The pointers are borrowed: the boards behind them must live as long as the bus.
    explicit SharedBus(std::vector<platform::PortApi*> functions) : functions_(std::move(functions)) {}
    void DisableInterrupts() override {
        // Masking goes to all boards, since each one keeps its own count of port accesses made
        // with interrupts enabled.
        for (platform::PortApi* f : functions_) f->DisableInterrupts();
    }
    void EnableInterrupts() override {
        for (platform::PortApi* f : functions_) f->EnableInterrupts();
    }
    void OutDword(uint16_t port, uint32_t value) override {
        // Each board decodes the location by itself, so all of them must see the address word,
        // even those it does not select.
        for (platform::PortApi* f : functions_) f->OutDword(port, value);
    }
    uint32_t InDword(uint16_t port) override {
        // All ones is the neutral start for the AND: a board that is not addressed gives all ones
        // and changes nothing, which leaves the addressed board's value. With no board addressed
        // the result stays all ones, as on an empty slot.
        uint32_t value = 0xFFFFFFFF;
        for (platform::PortApi* f : functions_) value &= f->InDword(port);
        return value;
    }
    void OutByte(uint16_t port, uint8_t value) override {
        for (platform::PortApi* f : functions_) f->OutByte(port, value);
    }
    uint8_t InByte(uint16_t port) override {
        uint8_t value = 0xFF;
        for (platform::PortApi* f : functions_) value &= f->InByte(port);
        return value;
    }

private:
    std::vector<platform::PortApi*> functions_;
};

// The contents file is named for the description only; the part maker in Make does not pass that
// name on. An error marks the test as failed but does not stop it, so the description then comes
// back as far as it was filled.
sim::BoardDescription Describe(const char* chip) {
    sim::BoardDescription description;
    std::string error;
    EXPECT_TRUE(sim::DescribeBoard({{"chip", {chip}}, {"contents", {"unused.bin"}}}, "test", &description, &error))
        << error;
    return description;
}

class Discovery : public DeviceFixture {
protected:
    std::unique_ptr<sim::Board> Make(const sim::BoardDescription& description) {
        std::string error;
        // Refers to the caller's description instead of copying it, so the maker must not be used
        // once that description is gone.
        sim::PartMaker memoryOnly = [&](sim::PartHost& host, std::string* partError) {
            return sim::MakeFlashPart(description.part, description.partFaults, host, "", partError);
        };
        // On failure the pointer is null and the test goes on, with the reason in the failure
        // message.
        std::unique_ptr<sim::Board> board = sim::Board::Assemble(description, time_, memoryOnly, &error);
        EXPECT_TRUE(board) << error;
        return board;
    }

    // The board's faces in force, its escapes through the log.
    void Use(sim::Board& board) {
        // A new log for each call, so entry numbers start again at 0. The facilities hold plain
        // pointers to this log and to the board, so the board must stay alive while they are in
        // use.
        escapes = std::make_unique<EscapeLog>(board.Display());
        facilities.display = escapes.get();
        facilities.deviceMemory = &board.Memory();
        facilities.ports = &board.Ports();
        // Comes last because it puts the changed pointers in force; a test that swaps one
        // afterwards has to call it again.
        Install();
    }

    // A function that was never called has no entry in the map, which counts as 0.
    uint32_t EscapesOf(const sim::Board& board, uint32_t function) {
        auto found = board.Counters().escapesByFunction.find(function);
        return found == board.Counters().escapesByFunction.end() ? 0 : found->second;
    }

    std::unique_ptr<EscapeLog> escapes;
    // Zeroed, so a field that discovery never reaches can be checked as 0.
    BoardContext context = {};

private:
    // Shared by all boards of a test. As part of the fixture it outlives the boards, which are
    // locals of the test body.
    StillTime time_;
};

struct Call {
    uint32_t function;
    // The first three parameter words: register, width and value for a configuration call,
    // physical base and length for a mapping. Words left out of an initializer are zero.
    uint32_t words[3];
    bool operator==(const Call&) const = default;
};

// Lets GoogleTest print a mismatch as readable hex words instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << std::hex << "{" << call.function << ", " << call.words[0] << ", " << call.words[1] << ", "
               << call.words[2] << "}";
}

std::vector<Call> Calls(const EscapeLog& log) {
    std::vector<Call> calls;
    for (const EscapeLog::Entry& entry : log.entries)
        calls.push_back({entry.function, {entry.words[0], entry.words[1], entry.words[2]}});
    return calls;
}

TEST_F(Discovery, UnderNtTheFirstProbeFindsTheBoardAndTheSetUpRunsInOrder) {
    std::unique_ptr<sim::Board> board = Make(Describe("D"));
    Use(*board);
    ASSERT_EQ(GetBoardHandle(&context, OS_NT, DISPLAY1), 1u);

    EXPECT_EQ(context.pciBus, 0);
    EXPECT_EQ(context.pciDevice, 0);
    const uint32_t RC = FNNT_READ_CONFIG, WC = FNNT_WRITE_CONFIG, MAP = FNNT_MAP_MEMORY;
    // Entries count from 0, and other tests rely on these places: 7 is the all-ones write to the
    // ROM base register, 8 the answer to it, 13 the ROM mapping. The saved base must be written
    // back (entry 9) before the window is mapped, or the ROM would be left with the probe pattern
    // as its address. The low flag bits of a base register are dropped before mapping, so
    // 0xE7FFC008 gives 0xE7FFC000.
    std::vector<Call> expected = {
        {RC, {0x00, 4, 0}},          {RC, {0x04, 4, 0}},              // the probe: two reads
        {RC, {0x14, 4, 0}},          {RC, {0x04, 1, 0}},          {WC, {0x04, 1, 0x03}},
        {MAP, {0xE7FFC000, 0x4000}},                                  // register window from 0xE7FFC008
        {RC, {0x30, 4, 0}},          {WC, {0x30, 4, 0xFFFFFFFF}}, {RC, {0x30, 4, 0}},
        {WC, {0x30, 4, 0xE0000000}},                                  // written back before the ROM window
        {RC, {0x18, 4, 0}},          {RC, {0x04, 1, 0}},          {WC, {0x04, 1, 0x03}},
        {MAP, {0xE1000000, 131072}},                                  // ROM window from 0xE1000008
        {RC, {0x00, 4, 0}},          {RC, {0x08, 4, 0}},
    };
    EXPECT_EQ(Calls(*escapes), expected);
    // Without bit 0 this is 0xFFFE0000, whose two's complement is 0x20000, or 131072 bytes.
    EXPECT_EQ(escapes->entries[8].replyWords[1], 0xFFFE0001u) << "the probe answer of a 128 KiB ROM";

    EXPECT_EQ(context.status, 0u);
    EXPECT_EQ(context.osKind, OS_NT);
    EXPECT_STREQ(context.displayDeviceName, DISPLAY1);
    EXPECT_EQ(context.deviceId, DEVID_D);
    EXPECT_EQ(context.revisionId, 0x80u);
    EXPECT_EQ(context.romBase, 0xE1000000u);
    EXPECT_EQ(context.romSize, 131072u);
    EXPECT_NE(context.registerAperture, 0u);
    EXPECT_NE(context.romAperture, 0u);
    EXPECT_NE(context.registerAperture, context.romAperture);
    EXPECT_EQ(board->Config().Dword(0x30), 0xE0000000u) << "the saved base is back";
    EXPECT_EQ(board->Counters().deviceContextsOpen, 0u);

    // A non-zero aperture alone would not prove that the window leads anywhere, so a byte is sent
    // through it and looked up on the board.
    ASSERT_EQ(WriteRegisterByte(&context, SPI_CONTROL_REGISTER, 0x1A), 0u);
    EXPECT_EQ(board->ControlRegister(), 0x1A) << "the register window reaches the control register";
    EXPECT_EQ(board->Counters().strayAccesses, 0u);
}

TEST_F(Discovery, TheRevisionAndTheRomWindowComeFromTheBoard) {
    sim::BoardDescription description = Describe("A1");
    // Differs from the 0x80 that the unaltered boards report, so the value must have been read
    // from this board.
    description.revision = 0x13;
    std::unique_ptr<sim::Board> board = Make(description);
    Use(*board);
    ASSERT_EQ(GetBoardHandle(&context, OS_NT, DISPLAY1), 1u);
    EXPECT_EQ(context.deviceId, DEVID_A1);
    EXPECT_EQ(context.revisionId, 0x13u);
    EXPECT_EQ(context.romSize, 65536u);

    // The parallel part shows through the ROM window.
    std::vector<uint8_t> page(128);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(0x40 + i);
    // Written straight to the part, past the code under test. The page starts at 0x80, so ROM
    // offset 0x85 is its byte 5, 0x40 + 5 = 0x45.
    ASSERT_TRUE(board->Part()->WriteBlock(0x80, 128, page.data()));
    uint8_t value = 0;
    ASSERT_EQ(ReadRomByte(&context, 0x85, &value), 0u);
    EXPECT_EQ(value, 0x45);
}

TEST_F(Discovery, AFailedStatusIsClearedBeforeEveryProbe) {
    std::unique_ptr<sim::Board> board = Make(Describe("C"));
    Use(*board);
    // Left in place, this failure would make all configuration reads inert and the scan could not
    // find the board.
    context.status = 0x9000A000;
    EXPECT_EQ(GetBoardHandle(&context, OS_NT, DISPLAY1), 1u);
    EXPECT_EQ(context.status, 0u);
    EXPECT_EQ(context.deviceId, DEVID_C);
    EXPECT_EQ(context.revisionId, 0x80u);
}

struct FailingScanCase {
    const char* what;
    std::function<void(sim::BoardDescription*)> change;
    // The scan covers 256 buses times 32 device bytes, 8192 locations. One read of the identity is
    // enough to reject a location; where the identity fits, the command register is read as well,
    // which doubles the figure to 16384.
    uint32_t configEscapes;
};

class FailingScan : public Discovery, public testing::WithParamInterface<FailingScanCase> {};

TEST_P(FailingScan, RunsThroughEveryBusAndDeviceByte) {
    sim::BoardDescription description = Describe("C");
    GetParam().change(&description);
    std::unique_ptr<sim::Board> board = Make(description);
    Use(*board);
    EXPECT_EQ(GetBoardHandle(&context, OS_NT, DISPLAY1), 0u);
    EXPECT_EQ(EscapesOf(*board, FNNT_READ_CONFIG), GetParam().configEscapes);
    // The configuration reads are all the escapes there are, so no set-up step ran for a board
    // that was not found.
    EXPECT_EQ(board->Counters().escapes, GetParam().configEscapes);
    // The record keeps the last location tried, so a bus and device in it do not mean that a board
    // was found; only the result tells.
    EXPECT_EQ(context.pciBus, 255);
    EXPECT_EQ(context.pciDevice, 31);
    EXPECT_EQ(context.status, 0u);
    EXPECT_EQ(context.registerAperture, 0u);
    EXPECT_EQ(board->Counters().deviceContextsOpen, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, FailingScan,
    testing::Values(
        FailingScanCase{"every read fails", [](sim::BoardDescription* d) { d->faults.failFunction = FNNT_READ_CONFIG; },
                        8192},
        FailingScanCase{"a chip of another kind", [](sim::BoardDescription* d) { d->deviceId = 0x0C31; }, 8192},
        FailingScanCase{"the I/O enable bit clear", [](sim::BoardDescription* d) { d->faults.ioDisabled = true; },
                        16384}),
    [](const testing::TestParamInfo<FailingScanCase>& info) { return testsupport::CaseName({info.param.what}); });

// The first chip has the right identity but does not decode I/O, so the scan must reject it after
// the command register and carry on to device byte 0x10 instead of stopping at the first match.
TEST_F(Discovery, ThePortScanPassesOverAChipWithoutIoDecodingAndFindsTheNext) {
    sim::BoardDescription silent = Describe("C");
    silent.pciBus = 0;
    silent.pciDevice = 0x08;
    silent.faults.ioDisabled = true;
    sim::BoardDescription served = Describe("D");
    served.pciBus = 0;
    served.pciDevice = 0x10;
    std::unique_ptr<sim::Board> first = Make(silent);
    std::unique_ptr<sim::Board> second = Make(served);
    SharedBus bus({&first->Ports(), &second->Ports()});
    Use(*second);
    // Use has installed the second board's own ports; they are replaced by the shared bus, which
    // needs another Install. Escapes and memory still go to the second board, the one whose
    // windows get mapped.
    facilities.ports = &bus;
    Install();

    ASSERT_EQ(GetBoardHandle(&context, OS_OTHER, DISPLAY1), 1u);
    EXPECT_EQ(context.pciBus, 0);
    EXPECT_EQ(context.pciDevice, 0x10);
    EXPECT_EQ(context.deviceId, DEVID_D);
    EXPECT_EQ(first->Counters().configReads, 2u) << "identity and command register of the passed-over chip";
    EXPECT_EQ(first->Counters().unmaskedPortAccesses + second->Counters().unmaskedPortAccesses, 0u);
    EXPECT_EQ(context.romSize, 131072u);
    EXPECT_NE(context.romAperture, 0u);
}

// The driver's answer to the search replaces the scan, so the first escape is the search and no
// configuration read is spent on other locations.
TEST_F(Discovery, UnderWin9xTheDriverNamesTheLocation) {
    sim::BoardDescription description = Describe("B0");
    description.pciBus = 2;
    description.pciDevice = 0x18;
    std::unique_ptr<sim::Board> board = Make(description);
    Use(*board);
    ASSERT_EQ(GetBoardHandle(&context, OS_WIN9X, DISPLAY1), 1u);
    EXPECT_EQ(context.pciBus, 2);
    EXPECT_EQ(context.pciDevice, 0x18);
    ASSERT_FALSE(escapes->entries.empty());
    EXPECT_EQ(escapes->entries[0].function, FN9X_FIND_BOARD);
    EXPECT_EQ(EscapesOf(*board, FN9X_MAP_MEMORY), 2u);
    EXPECT_EQ(EscapesOf(*board, FNNT_READ_CONFIG), 0u) << "configuration goes through the ports";
    // The reads are the register base, the command byte, the ROM base before and after the
    // all-ones write, the ROM window base, the identity and the revision. The writes are the
    // command byte, the all-ones probe and the saved ROM base. The ROM mapping adds none, as on
    // this path it leaves the command register alone.
    EXPECT_EQ(board->Counters().configReads, 7u);
    EXPECT_EQ(board->Counters().configWrites, 3u);
    EXPECT_EQ(board->Counters().unmaskedPortAccesses, 0u);
    EXPECT_EQ(context.deviceId, DEVID_B0);
    EXPECT_EQ(context.romSize, 65536u);
    EXPECT_EQ(context.romBase, 0xE1000000u);
    EXPECT_NE(context.romAperture, 0u);
    // Seven configuration reads and three writes, and a line of each mapping's own.
    EXPECT_EQ(log.Count(WIN9X_LINE), 12);
}

// The scan counts the whole device byte, whose low three bits are the function. The values 0 to 31
// therefore cover devices 0 to 3 with eight functions each, and a board at 0x40 is never
// addressed, as its read count of 0 shows.
TEST_F(Discovery, ThePortScanStepsTheDeviceByteOnlyThroughZeroTo31) {
    sim::BoardDescription description = Describe("D");
    description.pciBus = 0;
    description.pciDevice = 0x40;  // device 8, function 0
    std::unique_ptr<sim::Board> board = Make(description);
    Use(*board);
    EXPECT_EQ(GetBoardHandle(&context, OS_OTHER, DISPLAY1), 0u);
    EXPECT_EQ(board->Counters().configReads, 0u);
    EXPECT_EQ(context.pciBus, 255);
    EXPECT_EQ(context.pciDevice, 31);
}

class FlashBlocks : public Discovery, public testing::WithParamInterface<OsKind> {};

TEST_P(FlashBlocks, TravelToThePartAndBackOnEitherPath) {
    std::unique_ptr<sim::Board> board = Make(Describe("A0"));
    Use(*board);
    ASSERT_EQ(GetBoardHandle(&context, GetParam(), DISPLAY1), 1u);
    std::vector<uint8_t> page(128);
    // Gives 128 different bytes, so a shifted or repeated transfer cannot compare equal.
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(0xC0 ^ i);
    const uint32_t offset = 0x4080;
    // The two calls take their addresses differently: the write wants the aperture with the offset
    // already added and the offset again at the end, the read wants the bare aperture and the
    // offset apart.
    ASSERT_EQ(WriteRomBlock(&context, context.romBase, page.data(), context.romAperture + offset, 128, offset), 1u);
    // Looks at the part itself first. A write and a read that shared the same wrong offset would
    // still agree with each other.
    EXPECT_EQ(std::vector<uint8_t>(board->Part()->Contents() + offset, board->Part()->Contents() + offset + 128), page);

    std::vector<uint8_t> back(128, 0);
    ASSERT_EQ(ReadRomBlock(&context, context.romBase, context.romAperture, offset, 128, back.data()), 1u);
    EXPECT_EQ(back, page);
    EXPECT_EQ(board->Counters().blockWrites, 1u);
    EXPECT_EQ(board->Counters().blockReads, 1u);
}

INSTANTIATE_TEST_SUITE_P(Paths, FlashBlocks, testing::Values(OS_NT, OS_WIN9X),
    ([](const testing::TestParamInfo<OsKind>& info) { return info.param == OS_NT ? "nt" : "win9x"; }));

// The search is refused in two ways, by a failed escape and by an answer with the wrong status.
// Either ends discovery after that one escape, without falling back to the port scan, though the
// system kind has been recorded by then.
TEST_F(Discovery, UnderWin9xARefusedSearchFindsNothing) {
    for (bool wrongStatus : {false, true}) {
        sim::BoardDescription description = Describe("B0");
        if (wrongStatus) {
            description.faults.wrongCountFunction = FN9X_FIND_BOARD;
        } else {
            description.faults.failFunction = FN9X_FIND_BOARD;
        }
        std::unique_ptr<sim::Board> board = Make(description);
        Use(*board);
        context = {};
        EXPECT_EQ(GetBoardHandle(&context, OS_WIN9X, DISPLAY1), 0u) << wrongStatus;
        EXPECT_EQ(board->Counters().escapes, 1u) << wrongStatus;
        EXPECT_EQ(context.osKind, OS_WIN9X);
    }
}

struct RomProbeCase {
    uint32_t romSize;      // what the board decodes
    uint32_t probe;        // the probe's answer as the agent sees it
    bool rewritten;        // the answer replaced on its way
    // Also the length with which the ROM window is mapped.
    uint32_t expectedSize;
};

class RomProbe : public Discovery, public testing::WithParamInterface<RomProbeCase> {};

TEST_P(RomProbe, TheSizeIsTheTwosComplementOfTheProbeWithoutItsEnableBit) {
    const RomProbeCase& c = GetParam();
    sim::BoardDescription description = Describe("D");
    description.romSize = c.romSize;
    std::unique_ptr<sim::Board> board = Make(description);
    Use(*board);
    // True only between the all-ones write and the next read of register 0x30. This way the
    // probe's answer is replaced but not the earlier read that saves the base, which would
    // otherwise be restored wrongly.
    bool allOnesWritten = false;
    escapes->rewrite = [&](const EscapeLog::Entry& entry, uint8_t* reply) {
        if (entry.function == FNNT_WRITE_CONFIG && entry.words[0] == 0x30) allOnesWritten = entry.words[2] == 0xFFFFFFFF;
        if (c.rewritten && allOnesWritten && entry.function == FNNT_READ_CONFIG && entry.words[0] == 0x30) {
            std::memcpy(reply + 8, &c.probe, 4);
            allOnesWritten = false;
        }
    };
    ASSERT_EQ(GetBoardHandle(&context, OS_NT, DISPLAY1), 1u);
    EXPECT_EQ(escapes->entries[8].replyWords[1], c.probe);
    EXPECT_EQ(context.romSize, c.expectedSize);
    EXPECT_EQ(escapes->entries[13].function, FNNT_MAP_MEMORY);
    EXPECT_EQ(escapes->entries[13].words[1], c.expectedSize) << "the ROM window is mapped with the measured size";
    // A measured size of 0 leaves the ROM without a window, yet discovery succeeds and the status
    // stays 0, so callers must check the aperture or the size.
    EXPECT_EQ(context.romAperture == 0, c.expectedSize == 0);
    EXPECT_EQ(context.status, 0u);
}

// Bit 0 is masked off, not subtracted: 0xFFFF0001 and 0xFFFF0000 both mean 65536. The board
// answers with the bit set, so the row without it, 0xFFFE0000 for 131072, needs the rewritten
// reply. 0xFFFFF801 gives 0x800, or 2048, and an answer of 0 gives size 0.
INSTANTIATE_TEST_SUITE_P(Probes, RomProbe,
                         testing::Values(RomProbeCase{65536, 0xFFFF0001, false, 65536},
                                         RomProbeCase{131072, 0xFFFE0000, true, 131072},
                                         RomProbeCase{0, 0, false, 0},
                                         RomProbeCase{2048, 0xFFFFF801, false, 2048}),
    ([](const testing::TestParamInfo<RomProbeCase>& info) {
        return testsupport::CaseName({"rom" + std::to_string(info.param.romSize), info.param.rewritten ? "rewritten" : ""});
    }));

// The result says only that a board was located. Here it is 1 although the set-up broke off, so
// callers must look at the status too. The register window was mapped before the failure and
// stays; the later steps were inert and left their fields at zero.
TEST_F(Discovery, AFailedSetUpStepShowsOnlyInTheStatusAndTheFields) {
    sim::BoardDescription description = Describe("D");
    // Counted from 1, so this is entry 7 of the sequence in the first test.
    description.faults.failEscapeNumber = 8;  // the all-ones write of the ROM base register
    std::unique_ptr<sim::Board> board = Make(description);
    Use(*board);
    EXPECT_EQ(GetBoardHandle(&context, OS_NT, DISPLAY1), 1u);
    EXPECT_EQ(context.status, 0x9000A000u);
    EXPECT_NE(context.registerAperture, 0u);
    EXPECT_EQ(context.romSize, 0u);
    EXPECT_EQ(context.romBase, 0u);
    EXPECT_EQ(context.romAperture, 0u);
    EXPECT_EQ(context.deviceId, 0u);
    EXPECT_EQ(context.revisionId, 0u);
    EXPECT_EQ(board->Counters().escapes, 8u) << "nothing after the failure reaches the driver";
    // The refused write never changed the register, so the base is intact although the step that
    // restores it was inert as well.
    EXPECT_EQ(board->Config().Dword(0x30), 0xE0000000u);
}

TEST_F(Discovery, WithoutADisplayNameOnlyTheSystemKindIsRecorded) {
    std::unique_ptr<sim::Board> board = Make(Describe("D"));
    Use(*board);
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        BoardContext untouched;
        // A fill pattern instead of zeros, so that a field cleared by mistake shows up too.
        std::memset(&untouched, 0xA5, sizeof(untouched));
        BoardContext probed = untouched;
        EXPECT_EQ(GetBoardHandle(&probed, OS_NT, name), 0u);
        EXPECT_EQ(probed.osKind, OS_NT);
        // Puts back the one field that may change, so that the comparison can cover the whole
        // record.
        probed.osKind = untouched.osKind;
        EXPECT_EQ(std::memcmp(&probed, &untouched, sizeof(probed)), 0);
    }
    EXPECT_EQ(board->Counters().escapes, 0u);
}

// Of the 70 characters 49 are kept, followed by the terminator. The search gives 0 for this name,
// but the cut name is in the record all the same.
TEST_F(Discovery, ALongDisplayNameIsCutToTheField) {
    std::unique_ptr<sim::Board> board = Make(Describe("D"));
    Use(*board);
    std::string name(70, 'N');
    EXPECT_EQ(GetBoardHandle(&context, OS_WIN9X, name.c_str()), 0u);
    EXPECT_EQ(std::string(context.displayDeviceName), name.substr(0, 49));
}

// Mapping for a second record must not take the first one's window away. Both records are set up
// before either is used, and a write through each then reaches the same control register.
TEST_F(Discovery, ASecondRecordGetsWindowsOfItsOwn) {
    std::unique_ptr<sim::Board> board = Make(Describe("D"));
    Use(*board);
    BoardContext scratch = {};
    ASSERT_EQ(GetBoardHandle(&scratch, OS_NT, DISPLAY1), 1u);
    ASSERT_EQ(GetBoardHandle(&context, OS_NT, DISPLAY1), 1u);
    EXPECT_NE(scratch.registerAperture, context.registerAperture);
    EXPECT_EQ(WriteRegisterByte(&scratch, SPI_CONTROL_REGISTER, 0x11), 0u);
    EXPECT_EQ(board->ControlRegister(), 0x11);
    EXPECT_EQ(WriteRegisterByte(&context, SPI_CONTROL_REGISTER, 0x13), 0u);
    EXPECT_EQ(board->ControlRegister(), 0x13);
}

}  // namespace
}  // namespace device_test
