// The board's memory windows, the agent's shared buffers, configuration
// mechanism 1 on the ports, and the configuration space itself.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "sim/config_space.h"

namespace sim_test {
namespace {

using Windows = BoardFixture;

// Maps the same registers twice with the ROM between them, then compares the three ranges pair by
// pair. The second mapping of one physical address must get a range of its own, not the first
// one's.
TEST_F(Windows, EachMappingGetsARangeOfItsOwnBelowFourGigabytes) {
    Make(Describe("D"));
    uint32_t registers = MapNt(0xE7FFC000, 0x4000);
    uint32_t rom = MapNt(0xE1000000, 0x20000);
    uint32_t again = MapNt(0xE7FFC000, 0x4000);
    ASSERT_NE(registers, 0u);
    ASSERT_NE(rom, 0u);
    ASSERT_NE(again, 0u);
    // Two ranges are apart when one ends at or before the start of the other, so touching ranges
    // still pass.
    EXPECT_TRUE(registers + 0x4000 <= rom || rom + 0x20000 <= registers);
    EXPECT_TRUE(again + 0x4000 <= registers || registers + 0x4000 <= again);
    EXPECT_TRUE(again + 0x4000 <= rom || rom + 0x20000 <= again);
    // The sum is made in 64 bits. In 32 bits a range running past the top would wrap to a small
    // number and pass.
    EXPECT_LT(static_cast<uint64_t>(rom) + 0x20000, 0x100000000ull);

    // Zero is the answer for a refused mapping, which is why the mappings above are checked
    // against it before use. The last case ends at 0xFFFFF000 + 0x2000 = 0x100001000, 4 KiB beyond
    // four gigabytes.
    EXPECT_EQ(MapNt(0xE1000000, 0), 0u);
    EXPECT_EQ(MapNt(0xE1000000, 0x2000000), 0u) << "larger than any window";
    EXPECT_EQ(MapNt(0xFFFFF000, 0x2000), 0u) << "past the end of the address space";
}

// The control register is the byte at offset 0x1E4E of the window. Between the two values written
// here, bit 1 follows the chip select line and bit 3 the clock. A read gives the byte last written
// with the part's data line in bit 0.
TEST_F(Windows, TheControlRegisterDrivesThePartsLinesAndReadsItsDataLine) {
    Make(Describe("D"));
    uint32_t registers = MapNt(0xE7FFC000, 0x4000);
    platform::DeviceMemoryApi& memory = board->Memory();
    EXPECT_EQ(memory.ReadByte(registers + 0x1E4E), 0x03) << "chip select high at reset, data line high";

    memory.WriteByte(registers + 0x1E4E, 0x1C);  // selected, data out, clock, enable
    memory.WriteByte(registers + 0x1E4E, 0x16);  // deselected, data out, enable
    memory.WriteByte(registers + 0x1E4E, 0x16);
    // The third write equals the second and must still be recorded. A board that drove the lines
    // on a change alone would give 2 here.
    ASSERT_EQ(part->lines.size(), 3u) << "every write drives the lines, a repeated one too";
    EXPECT_EQ(part->lines[0], (RecordingPart::Lines{false, true, true}));
    EXPECT_EQ(part->lines[1], (RecordingPart::Lines{true, false, true}));

    part->dataIn = false;
    // The byte last written is 0x16, whose bit 0 is clear, and the data line is low, so it reads
    // back unchanged. Below, 0xE0 with the line high reads as 0xE1, while ControlRegister() still
    // gives 0xE0: the data line is merged in on the read and not stored.
    EXPECT_EQ(memory.ReadByte(registers + 0x1E4E), 0x16);
    part->dataIn = true;
    memory.WriteByte(registers + 0x1E4E, 0xE0);
    EXPECT_EQ(memory.ReadByte(registers + 0x1E4E), 0xE1);
    EXPECT_EQ(board->ControlRegister(), 0xE0);

    memory.WriteByte(registers + 0x100, 0x5A);
    EXPECT_EQ(memory.ReadByte(registers + 0x100), 0x5A) << "other registers keep what is written";
    // Three writes above and the 0xE0 make four; the write to offset 0x100 is an ordinary register
    // and moves no line.
    EXPECT_EQ(part->lines.size(), 4u);
    // Four control writes and one to offset 0x100 make five; the reads are three of the control
    // register and one of offset 0x100.
    EXPECT_EQ(board->Counters().registerWrites, 5u);
    EXPECT_EQ(board->Counters().registerReads, 4u);
    EXPECT_EQ(board->Counters().strayAccesses, 0u);
}

TEST_F(Windows, TheRomWindowReadsThePartAsItsAddressLinesSeeIt) {
    Make(Describe("A0"));
    // The mapping is 128 KiB, twice the size of the part, so that its upper half shows the wrap:
    // offset 0x10007 reaches the part as 7, and the part records the address it was given, not the
    // window offset.
    uint32_t rom = MapNt(0xE1000000, 0x20000);
    platform::DeviceMemoryApi& memory = board->Memory();
    EXPECT_EQ(memory.ReadByte(rom + 0x1234), part->memory[0x1234]);
    EXPECT_EQ(memory.ReadByte(rom + 0x10000 + 7), part->memory[7]) << "a 64 KiB part shows again above its size";
    EXPECT_EQ(part->byteReads, (std::vector<uint32_t>{0x1234, 7}));
    memory.WriteByte(rom + 5, 0);
    EXPECT_EQ(part->blockWrites.size(), 0u) << "the ROM window is read-only";
    // The write just before adds nothing to this count, which stays at the two reads.
    EXPECT_EQ(board->Counters().romReads, 2u);
}

// An access is stray for either of two reasons: no mapping holds the address, or the mapping leads
// to physical memory where the board decodes nothing. A stray read gives 0xFF and a stray write is
// dropped; both kinds are counted.
TEST_F(Windows, AccessesThatReachNoWindowAreStray) {
    Make(Describe("D"));
    uint32_t registers = MapNt(0xE7FFC000, 0x4000);
    uint32_t elsewhere = MapNt(0xD0000000, 0x1000);
    platform::DeviceMemoryApi& memory = board->Memory();
    EXPECT_EQ(memory.ReadByte(registers + 0x4000), 0xFF) << "one past the mapping";
    EXPECT_EQ(memory.ReadByte(0), 0xFF);
    EXPECT_EQ(memory.ReadByte(elsewhere), 0xFF) << "a mapping of memory the board does not decode";
    memory.WriteByte(registers - 1, 0x12);
    // Three reads and one write. The write just below the registers must also leave the part's
    // lines alone.
    EXPECT_EQ(board->Counters().strayAccesses, 4u);
    EXPECT_TRUE(part->lines.empty());
}

// An access finds its mapping by the 64 KiB grain it falls in: the last byte
// of a mapping over two grains, a short mapping's grain past its end, and the
// grain kept free after each mapping.
TEST_F(Windows, EachAccessReachesOnlyTheMappingThatHoldsIt) {
    Make(Describe("A0"));
    // The order of the two mappings matters to the table: the case below every mapping uses rom -
    // 1, and the case after the last one uses high + 0x10000.
    uint32_t rom = MapNt(0xE1000000, 0x20000);
    uint32_t high = MapNt(0xE1010000, 0x100);  // the ROM window from 0x10000: the part's offset 0 again
    ASSERT_NE(rom, 0u);
    ASSERT_NE(high, 0u);
    struct Case {
        const char* what;
        uint32_t address;
        // For rom + 0x1FFFF the window offset 0x1FFFF wraps at 64 KiB to 0xFFFF, the part's last
        // byte.
        int partOffset;  // -1: a stray access
    };
    const Case cases[] = {
        {"the first byte of a mapping", rom, 0},
        {"the last byte of its second grain", rom + 0x1FFFF, 0xFFFF},
        {"the grain after it", rom + 0x20000, -1},
        {"inside a short mapping", high + 0x10, 0x10},
        {"past its end, in its grain", high + 0x100, -1},
        {"the grain after the last mapping", high + 0x10000, -1},
        {"below every mapping", rom - 1, -1},
    };
    platform::DeviceMemoryApi& memory = board->Memory();
    uint32_t strays = 0;
    for (const Case& c : cases) {
        // The part could hold 0xFF itself, so the value alone does not prove a stray access. The
        // counter is therefore compared after every case with a running total.
        uint8_t expected = c.partOffset < 0 ? 0xFF : part->memory[c.partOffset];
        EXPECT_EQ(memory.ReadByte(c.address), expected) << c.what;
        if (c.partOffset < 0) ++strays;
        EXPECT_EQ(board->Counters().strayAccesses, strays) << c.what;
    }
}

TEST_F(Windows, TheWindowsFollowTheBaseRegistersAndTheMemoryEnableBit) {
    Make(Describe("D"));
    // This mapping is made once and kept while the configuration space changes under it. The
    // number of recorded line changes tells whether a control write reached the part.
    uint32_t registers = MapNt(0xE7FFC000, 0x4000);
    std::vector<uint8_t> reply;
    board->Memory().WriteByte(registers + 0x1E4E, 0x10);
    EXPECT_EQ(part->lines.size(), 1u);
    // The request holds offset, width and value: one byte at 0x04, the command register. The value
    // 0x01 clears bit 1, memory decoding, and 0x03 further down sets it again.
    ASSERT_EQ(Nt(0x80000106, {0x04, 1, 0x01}, &reply), 1);  // memory decoding off
    board->Memory().WriteByte(registers + 0x1E4E, 0x10);
    EXPECT_EQ(board->Memory().ReadByte(registers + 0x100), 0xFF);
    EXPECT_EQ(part->lines.size(), 1u) << "an access just before does not keep the window decoded";
    ASSERT_EQ(Nt(0x80000106, {0x04, 1, 0x03}, &reply), 1);
    board->Memory().WriteByte(registers + 0x1E4E, 0x10);
    EXPECT_EQ(part->lines.size(), 2u);

    // The base register at 0x14 now says 0xD0000000, but the old mapping still leads to physical
    // 0xE7FFC000, where nothing answers any more. A new mapping at the new base is needed to reach
    // the registers.
    ASSERT_EQ(Nt(0x80000106, {0x14, 4, 0xD0000000}, &reply), 1);  // the window moves away
    board->Memory().WriteByte(registers + 0x1E4E, 0x10);
    EXPECT_EQ(part->lines.size(), 2u);
    uint32_t moved = MapNt(0xD0000000, 0x4000);
    board->Memory().WriteByte(moved + 0x1E4E, 0x10);
    EXPECT_EQ(part->lines.size(), 3u);
    // Tried again right after a write that did reach the window, so that a remembered hit cannot
    // carry over to the old mapping.
    board->Memory().WriteByte(registers + 0x1E4E, 0x10);
    EXPECT_EQ(part->lines.size(), 3u) << "the old mapping stays off the window";
}

// A mapping over the start or the end of the register window: only its part
// inside the window reaches the registers, whichever access came first.
TEST_F(Windows, AMappingPartlyOverTheRegisterWindowReachesOnlyThatPart) {
    Make(Describe("D"));
    uint32_t below = MapNt(0xE7FFB000, 0x4000);  // window offsets 0 to 0x2FFF at below + 0x1000
    uint32_t whole = MapNt(0xE7FFC000, 0x4000);
    platform::DeviceMemoryApi& memory = board->Memory();
    // The mapping starts 0x1000 below the window, so 0x2E4E - 0x1000 = 0x1E4E, the control
    // register.
    memory.WriteByte(below + 0x2E4E, 0x10);
    EXPECT_EQ(part->lines.size(), 1u);
    memory.WriteByte(below + 0x1000, 0xA5);
    EXPECT_EQ(memory.ReadByte(whole), 0xA5);
    // The last byte of the mapping is window offset 0x3FFF - 0x1000 = 0x2FFF.
    memory.WriteByte(below + 0x3FFF, 0x5A);
    EXPECT_EQ(memory.ReadByte(whole + 0x2FFF), 0x5A);
    // Window offset 0x3000 would be below + 0x4000, the first byte past that mapping. With 0x77
    // stored there, a read that ran over the end would show 0x77 instead of 0xFF.
    memory.WriteByte(whole + 0x3000, 0x77);
    EXPECT_EQ(memory.ReadByte(below + 0x0FFF), 0xFF) << "below the window";
    EXPECT_EQ(memory.ReadByte(below + 0x4000), 0xFF) << "past the mapping";
    EXPECT_EQ(memory.ReadByte(whole + 0x3000), 0x77);
    EXPECT_EQ(board->Counters().strayAccesses, 2u);
}

TEST_F(Windows, SharedBuffersGetStableHandlesAndTheOldestIsForgotten) {
    Make(Describe("A0"));
    platform::DeviceMemoryApi& memory = board->Memory();
    std::vector<std::vector<uint8_t>> buffers(18, std::vector<uint8_t>(256, 0));
    uint32_t first = memory.BufferAddress(buffers[0].data(), 256);
    EXPECT_GE(first, 0xC0000000u);
    // The handle goes by the buffer's address; asking with a shorter length finds the same one. A
    // null buffer or a length of zero gets 0.
    EXPECT_EQ(memory.BufferAddress(buffers[0].data(), 128), first) << "the same buffer keeps its handle";
    EXPECT_EQ(memory.BufferAddress(nullptr, 16), 0u);
    EXPECT_EQ(memory.BufferAddress(buffers[1].data(), 0), 0u);

    std::vector<uint32_t> handles = {first};
    // Sixteen more buffers follow the first, and those are enough to push it out.
    for (size_t i = 1; i < 17; ++i) handles.push_back(memory.BufferAddress(buffers[i].data(), 256));
    // Each handle lies at least one buffer length above the one before, so no two buffers share
    // addresses.
    for (size_t i = 1; i < handles.size(); ++i) EXPECT_GE(handles[i], handles[i - 1] + 256) << i;
    EXPECT_NE(memory.BufferAddress(buffers[0].data(), 256), first) << "seventeen buffers later the first is new again";
}

// Bit 6 must be set for any address bytes at all, and bit 3 then chooses three over two: 0x48
// gives 3, 0x40 gives 2, 0x08 gives 0. The cases 0xC8, 0x4F, 0x47 and 0xB7 show that the other
// bits change nothing.
TEST_F(Windows, TheOptionByteTellsThePartHowManyAddressBytesToTake) {
    struct Case {
        uint8_t optionByte;
        uint32_t addressBytes;
    };
    for (Case c : {Case{0x48, 3}, Case{0xC8, 3}, Case{0x4F, 3}, Case{0x40, 2}, Case{0x47, 2}, Case{0x08, 0},
                   Case{0x00, 0}, Case{0xB7, 0}}) {
        sim::BoardDescription description = Describe("D");
        description.optionByte = c.optionByte;
        Make(description);
        EXPECT_EQ(part->host.AddressBytes(), c.addressBytes) << std::hex << int{c.optionByte};
    }
}

// ---------------------------------------------------------------------------
// Ports

using Ports = BoardFixture;

TEST_F(Ports, ConfigurationMechanismOneAnswersOnlyAtTheBoardsLocation) {
    sim::BoardDescription description = Describe("D");
    description.pciBus = 1;
    // Device and function in one byte: 0x08 is device 1, function 0. With bus 1 this makes the
    // address 0x80010800, where bit 31 is the enable bit, bits 23-16 the bus and bits 15-8 this
    // byte.
    description.pciDevice = 0x08;
    description.optionByte = 0x48;
    Make(description);
    platform::PortApi& ports = board->Ports();
    // The address and data ports are used as a pair, and the board counts port accesses made with
    // interrupts on. The count must still be 0 after EnableInterrupts(); the single write after
    // that brings it to 1.
    ports.DisableInterrupts();
    ports.OutDword(0xCF8, 0x80010800);
    EXPECT_EQ(ports.InDword(0xCF8), 0x80010800u);
    EXPECT_EQ(ports.InDword(0xCFC), 0x0D401D7Bu);
    ports.OutDword(0xCF8, 0x80010843);
    EXPECT_EQ(ports.InByte(0xCFF), 0x48) << "byte 3 of the word at 0x40";
    EXPECT_EQ(ports.InByte(0xCFC), 0x00);
    ports.OutDword(0xCF8, 0x80010802);
    // Address 0x02 selects the word at 0x00, and port 0xCFE is its byte 2: the low byte of device
    // id 0x0D40.
    EXPECT_EQ(ports.InByte(0xCFE), 0x40) << "the data port's lane picks the byte; address bits 1-0 do not";

    // In turn: bus 0, device 2 on bus 1, the enable bit clear, and bus 2. Each differs from the
    // board's address in one field and reads as all ones.
    for (uint32_t address : {0x80000800u, 0x80011000u, 0x00010800u, 0x80020800u}) {
        ports.OutDword(0xCF8, address);
        EXPECT_EQ(ports.InDword(0xCFC), 0xFFFFFFFFu) << std::hex << address;
        EXPECT_EQ(ports.InByte(0xCFD), 0xFF) << std::hex << address;
    }
    ports.OutDword(0xCF8, 0x80010830);
    ports.OutDword(0xCFC, 0xFFFFFFFF);
    // The size probe of the expansion ROM register: the address bits that stick start at 0x20000,
    // so the ROM is 128 KiB, and bit 0 is its enable bit.
    EXPECT_EQ(ports.InDword(0xCFC), 0xFFFE0001u);
    ports.OutDword(0xCF8, 0x8001083C);
    ports.OutByte(0xCFC, 0x0A);
    EXPECT_EQ(board->Config().Dword(0x3C) & 0xFF, 0x0Au);
    EXPECT_EQ(ports.InByte(0x80), 0xFF) << "other ports are not the board's";
    ports.EnableInterrupts();
    EXPECT_EQ(board->Counters().unmaskedPortAccesses, 0u);

    ports.OutDword(0xCF8, 0x80010800);
    EXPECT_EQ(board->Counters().unmaskedPortAccesses, 1u);
}

// ---------------------------------------------------------------------------
// Configuration space

sim::ChipFacts Facts(uint32_t romSize) {
    sim::ChipFacts facts;
    facts.vendorId = 0x1D7B;
    facts.deviceId = 0x0C30;
    facts.revision = 0x81;
    facts.command = 0x0003;
    // The 8 at the end of this register and the next is the prefetchable flag of a PCI memory
    // register, not part of the address.
    facts.registerBar = 0xE7FFC008;
    facts.romWindowBar = 0xE1000008;
    facts.expansionRom = 0xE0000000;
    facts.romSize = romSize;
    // The option byte is the top byte of this word, which puts it at offset 0x43 of the space.
    facts.optionRegister = 0xC8000000;
    facts.wordF4 = 0x00000005;
    return facts;
}

uint32_t Read(const sim::ConfigSpace& space, uint32_t offset, uint32_t width) {
    // A failed read that leaves the value alone shows up as 0xDEADBEEF. The check below is an
    // EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
    uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(space.Read(offset, width, &value)) << offset;
    return value;
}

TEST(ConfigSpace, IdentityAndStrapsAreReadOnly) {
    sim::ConfigSpace space(Facts(65536));
    for (uint32_t offset : {0x00u, 0x08u, 0x40u, 0xF4u}) {
        uint32_t before = space.Dword(offset);
        // The write reports success although nothing changes: the result says that the access
        // fits, not that the register took it.
        EXPECT_TRUE(space.Write(offset, 4, 0x12345678));
        EXPECT_EQ(space.Dword(offset), before) << std::hex << offset;
    }
    EXPECT_EQ(space.Dword(0x00), 0x0C301D7Bu);
    EXPECT_EQ(space.Dword(0x08), 0x03000081u) << "display controller class, revision";
    EXPECT_EQ(Read(space, 0x43, 1), 0xC8u);
    EXPECT_EQ(space.Dword(0xF4), 5u);
}

TEST(ConfigSpace, BaseRegistersKeepOnlyTheirDecodedBits) {
    struct Case {
        uint32_t offset;
        uint32_t romSize;
        uint32_t before;
        uint32_t probe;
    };
    // Writing all ones leaves the bits that can be set, which gives the window's size: 0xFFFFC008
    // without its flags means 0x4000 bytes, and 0xFFFFF801 means 0x800. With a ROM size of 0 the
    // register stays 0.
    for (Case c : {Case{0x14, 65536, 0xE7FFC008, 0xFFFFC008}, Case{0x18, 65536, 0xE1000008, 0xFF800008},
                   Case{0x30, 65536, 0xE0000000, 0xFFFF0001}, Case{0x30, 131072, 0xE0000000, 0xFFFE0001},
                   Case{0x30, 32768, 0xE0000000, 0xFFFF8001}, Case{0x30, 2048, 0xE0000000, 0xFFFFF801},
                   Case{0x30, 0, 0, 0}}) {
        sim::ConfigSpace space(Facts(c.romSize));
        EXPECT_EQ(space.Dword(c.offset), c.before) << std::hex << c.offset << " " << c.romSize;
        space.Write(c.offset, 4, 0xFFFFFFFF);
        EXPECT_EQ(space.Dword(c.offset), c.probe) << std::hex << c.offset << " " << c.romSize;
        space.Write(c.offset, 4, c.before);
        EXPECT_EQ(space.Dword(c.offset), c.before);
    }
    sim::ConfigSpace space(Facts(65536));
    space.Write(0x30, 4, 0xE0012345);
    // For a 64 KiB ROM the bits kept are 0xFFFF0001, so 0xE0012345 becomes 0xE0010000 plus the
    // enable bit.
    EXPECT_EQ(space.Dword(0x30), 0xE0010001u);
    space.Write(0x14, 4, 0xD0001234);
    EXPECT_EQ(space.RegisterWindowBase(), 0xD0000000u);
    EXPECT_EQ(space.RomWindowBase(), 0xE1000000u);
}

TEST(ConfigSpace, TheCommandRegisterTakesItsEnableBitsOnly) {
    sim::ConfigSpace space(Facts(65536));
    EXPECT_TRUE(space.MemoryDecoding());
    space.Write(0x04, 4, 0xFFFFFFF8);
    // The value written has its three low bits clear and all others set, so any other writable bit
    // would show here.
    EXPECT_EQ(space.Dword(0x04), 0x02000000u) << "status read-only, enables cleared";
    EXPECT_FALSE(space.MemoryDecoding());
    space.Write(0x04, 1, 0xFF);
    EXPECT_EQ(space.Dword(0x04), 0x02000007u);
    EXPECT_TRUE(space.MemoryDecoding());
}

TEST(ConfigSpace, AccessesMustFitTheSpace) {
    sim::ConfigSpace space(Facts(65536));
    uint32_t value = 0x11111111;
    EXPECT_TRUE(space.Read(0xFC, 4, &value));
    EXPECT_FALSE(space.Read(0xFD, 4, &value));
    EXPECT_FALSE(space.Read(0x100, 1, &value));
    EXPECT_FALSE(space.Read(0x00, 3, &value));
    // In 32 bits 0xFFFFFFFE + 4 wraps to 2, so a check that just compares the sum with the size
    // would let this through.
    EXPECT_FALSE(space.Write(0xFFFFFFFE, 4, 0));
    EXPECT_EQ(Read(space, 0x02, 2), 0x0C30u);
    // The bytes at 1 to 4 are 1D 30 0C from the ids and 03 from the command register, lowest
    // first.
    EXPECT_EQ(Read(space, 0x01, 4), 0x030C301Du) << "unaligned words read the bytes as they lie";
}

}  // namespace
}  // namespace sim_test
