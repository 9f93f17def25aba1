// The simulated serial parts, driven on their lines as a controller would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/flash_part.h"
#include "tests/flash/part_harness.h"
#include "tests/support/test_platform.h"
#include "tests/support/case_name.h"

namespace flash_test {
namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

using sim::PartKind;

// Opcodes as they go out on the line, first byte after select. The erase opcodes are kept in
// SERIAL_KINDS instead, because they differ between the two flash types.
constexpr uint8_t WRITE_STATUS = 0x01;
constexpr uint8_t PROGRAM = 0x02;
constexpr uint8_t READ = 0x03;
constexpr uint8_t WRITE_DISABLE = 0x04;
constexpr uint8_t READ_STATUS = 0x05;
constexpr uint8_t WRITE_ENABLE = 0x06;
constexpr uint8_t READ_ID = 0x15;
constexpr uint8_t READ_SIGNATURE = 0xAB;

// Masks for the status byte. The protection level sits in bits 2 and 3, so level 3 reads as 3 << 2
// = 0x0C, which is the whole of PROTECTION_BITS.
constexpr uint8_t BUSY = 0x01;
constexpr uint8_t WRITE_ENABLED = 0x02;
constexpr uint8_t PROTECTION_BITS = 0x0C;

// Ten simulated seconds. It outlasts the slowest operation tested here, a chip erase that is over
// within five, and costs no real time because the clock is moved by hand.
constexpr uint64_t LONG_ENOUGH_US = 10'000'000;

// What the tests must know about a kind to work out their expected values. Page sizes drive the
// wrap and tear tests, and the size also decides how many address bytes the fixture sends.
struct SerialKind {
    PartKind kind;
    uint32_t size;
    uint32_t pageSize;
    bool clearsBitsOnly;  // flash programs by clearing bits; an EEPROM replaces
    uint8_t sectorErase;  // 0: none
    uint8_t chipErase;
};

// Order matters: the erase suite picks its two flash types as entries 0 and 1. New kinds belong at
// the end, or that suite must be changed too.
const SerialKind SERIAL_KINDS[] = {
    {PartKind::SerialA, 131072, 256, true, 0x52, 0x62},
    {PartKind::SerialB, 131072, 128, true, 0xD8, 0xC7},
    {PartKind::Eeprom32K, 32768, 64, false, 0, 0},
    {PartKind::Eeprom64K, 65536, 128, false, 0, 0},
};

// Googletest accepts only letters, digits and underscores in parameter names, so the dashes in a
// kind's name are replaced.
std::string KindName(const testing::TestParamInfo<SerialKind>& info) {
    std::string name = sim::PartKindName(info.param.kind);
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// A serial part of one kind on a manual clock, with the helpers a test needs
// to speak its commands.
class SerialPartTest : public testing::TestWithParam<SerialKind> {
protected:
    // Also called directly by tests that need a fresh, faultless part halfway through.
    void SetUp() override { Make(sim::PartFaults{}); }

    // Replaces the part and its master but keeps the host, so the clock, the recorded power losses
    // and the power-loss callback carry over from the previous part. The new part is created
    // before the old one is destroyed. The assertion leaves only this helper, not the calling
    // test.
    void Make(const sim::PartFaults& faults, const std::string& path = "") {
        // Two bytes reach 65536 addresses, so the 131072-byte parts need three and both EEPROMs
        // manage with two. Tests may change the width later without making a new part.
        host.addressBytes = GetParam().size > 65536 ? 3 : 2;
        std::string error;
        part = sim::MakeFlashPart(GetParam().kind, faults, host, path, &error);
        ASSERT_NE(part, nullptr) << error;
        master = std::make_unique<SpiMaster>(*part);
    }

    // Splits an address into the board's current number of bytes, highest first: 0x12345 with
    // three bytes gives 01 23 45. With a width of zero the loop does not run and the list is
    // empty.
    std::vector<uint8_t> Address(uint32_t address) const {
        std::vector<uint8_t> bytes;
        for (uint32_t i = host.addressBytes; i > 0; --i) bytes.push_back(static_cast<uint8_t>(address >> (8 * (i - 1))));
        return bytes;
    }

    uint8_t Status() { return master->Command({READ_STATUS}, 1)[0]; }
    // Needed before each single program, erase or status write, since the latch drops again when
    // the operation finishes.
    void WriteEnable() { master->Command({WRITE_ENABLE}); }
    void Wait(uint64_t us = LONG_ENOUGH_US) { host.time.now += us; }

    // Writes the level into bits 2 and 3, so level 2 is sent as 0x08, and waits out the write
    // cycle, as a command sent while busy would be ignored. A status write that is carried out
    // counts as one operation towards powerCutAfter.
    void SetProtection(uint8_t level) {
        WriteEnable();
        master->Command({WRITE_STATUS, static_cast<uint8_t>(level << 2)});
        Wait();
    }

    // Sends the bare command, with neither write enable nor wait, so a test can leave out the
    // latch or look at the part while it is still busy. Most tests want ProgramNow.
    void Program(uint32_t address, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes = {PROGRAM};
        for (uint8_t value : Address(address)) bytes.push_back(value);
        bytes.insert(bytes.end(), data.begin(), data.end());
        master->Command(bytes);
    }

    // Reads at the current address width. The bytes come back as 0xFF both when the memory is
    // erased and when the part ignores the command, so tests program another value first if the
    // difference matters.
    std::vector<uint8_t> Read(uint32_t address, uint32_t count) {
        std::vector<uint8_t> bytes = {READ};
        for (uint8_t value : Address(address)) bytes.push_back(value);
        return master->Command(bytes, count);
    }

    // Unprotected, write-enabled program that is waited out.
    void ProgramNow(uint32_t address, const std::vector<uint8_t>& data) {
        WriteEnable();
        Program(address, data);
        Wait();
    }

    // Declared first so that it is destroyed last: the part is made with this host, and the master
    // with the part.
    TestHost host;
    std::unique_ptr<sim::FlashPart> part;
    std::unique_ptr<SpiMaster> master;
};

TEST_P(SerialPartTest, ComesUpErasedAndFullyProtected) {
    EXPECT_EQ(part->Size(), GetParam().size);
    // Compares the whole byte, so it also shows that the part starts neither busy nor
    // write-enabled.
    EXPECT_EQ(Status(), PROTECTION_BITS);
    EXPECT_EQ(Read(0, 4), std::vector<uint8_t>(4, 0xFF));

    ProgramNow(0, {0x12, 0x34});
    EXPECT_EQ(Read(0, 2), std::vector<uint8_t>(2, 0xFF)) << "level 3 protects the whole part";
}

TEST_P(SerialPartTest, WriteEnableLatchGatesProgramAndClearsWhenItFinishes) {
    SetProtection(0);
    EXPECT_EQ(Status(), 0x00);

    // Protection is already off here, so the missing latch is the only reason left for refusing
    // the program.
    Program(0x100, {0x5A});
    Wait();
    EXPECT_EQ(Read(0x100, 1)[0], 0xFF) << "no program without the latch";

    WriteEnable();
    EXPECT_EQ(Status(), WRITE_ENABLED);
    master->Command({WRITE_DISABLE});
    EXPECT_EQ(Status(), 0x00);

    WriteEnable();
    Program(0x100, {0x5A});
    // Only the busy bit is checked, because the latch is not cleared until the program finishes.
    EXPECT_EQ(Status() & BUSY, BUSY);
    Wait();
    EXPECT_EQ(Status(), 0x00) << "latch cleared once the program has finished";
    EXPECT_EQ(Read(0x100, 1)[0], 0x5A);
}

TEST_P(SerialPartTest, ProgramStaysBusyForItsWriteCycleAndIgnoresOtherCommandsMeanwhile) {
    SetProtection(0);
    // A known value other than 0xFF must be in place, or the ignored read below could not be told
    // from a real one. The later 0x01 only clears bits of 0x11, so flash and EEPROM both end at
    // 0x01.
    ProgramNow(0, {0x11});
    WriteEnable();
    Program(0, {0x01});
    Wait(500);
    EXPECT_EQ(Status() & BUSY, BUSY) << "half a millisecond is too short for a page program";
    EXPECT_EQ(Read(0, 1)[0], 0xFF) << "a read while busy is ignored: the line floats high";
    // Sent while the part is busy. Had it been taken, the latch would still be set after the wait
    // and the status would read 0x02 instead of 0x00.
    WriteEnable();
    Wait(20'000);
    EXPECT_EQ(Status(), 0x00) << "busy over within a few milliseconds, and the write enable was ignored";
    EXPECT_EQ(Read(0, 1)[0], 0x01);
}

TEST_P(SerialPartTest, ProgrammingClearsBitsOnFlashAndReplacesOnEeprom) {
    SetProtection(0);
    // The two values share no bits: flash keeps 0xF0 & 0x0F = 0x00, while an EEPROM ends with the
    // second value.
    ProgramNow(0x40, {0xF0});
    ProgramNow(0x40, {0x0F});
    EXPECT_EQ(Read(0x40, 1)[0], GetParam().clearsBitsOnly ? 0x00 : 0x0F);
}

TEST_P(SerialPartTest, ProgramWrapsWithinItsPage) {
    SetProtection(0);
    uint32_t page = GetParam().pageSize;
    uint32_t base = 4 * page;
    // Starts two bytes before the page end. With 256-byte pages base is 1024: A1 and A2 land at
    // 1278 and 1279, then A3 and A4 wrap to 1024 and 1025 rather than running on to 1280.
    ProgramNow(base + page - 2, {0xA1, 0xA2, 0xA3, 0xA4});
    EXPECT_EQ(Read(base + page - 2, 2), (std::vector<uint8_t>{0xA1, 0xA2}));
    EXPECT_EQ(Read(base, 2), (std::vector<uint8_t>{0xA3, 0xA4}));
    EXPECT_EQ(Read(base + page, 1)[0], 0xFF) << "the next page is untouched";
}

TEST_P(SerialPartTest, MoreThanAPageKeepsTheLastBytesSent) {
    SetProtection(0);
    uint32_t page = GetParam().pageSize;
    // Three bytes too many, so the last three fall on offsets 0 to 2 again. With 128-byte pages
    // the page holds 128, 129, 130 and then 3. On flash this also shows that late bytes replace
    // early ones before programming, since 0 & 128 would have left 0.
    std::vector<uint8_t> data(page + 3);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ProgramNow(0, data);
    std::vector<uint8_t> held = Read(0, page);
    EXPECT_EQ(held[0], static_cast<uint8_t>(page));
    EXPECT_EQ(held[2], static_cast<uint8_t>(page + 2));
    EXPECT_EQ(held[3], 3);
}

TEST_P(SerialPartTest, ReadRunsOnAcrossPagesAndWrapsAtTheEnd) {
    SetProtection(0);
    // Reading two bytes from the last address must continue at address 0, unlike a program, which
    // wraps inside its page.
    uint32_t last = GetParam().size - 1;
    ProgramNow(last, {0x77});
    ProgramNow(0, {0x88});
    EXPECT_EQ(Read(last, 2), (std::vector<uint8_t>{0x77, 0x88}));
}

TEST_P(SerialPartTest, LowerProtectionLevelsGuardTheTopOfThePart) {
    uint32_t size = GetParam().size;
    uint32_t page = GetParam().pageSize;
    struct Case {
        uint8_t level;
        // Level 1 guards the top quarter and level 2 the top half. On a 131072-byte part the
        // guarded area starts at 98304 and 65536.
        uint32_t firstProtected;
    } cases[] = {{1, size - size / 4}, {2, size / 2}};
    for (const Case& c : cases) {
        // A new part for each level, so that bytes programmed under the first level cannot show up
        // in the second.
        SetUp();
        SetProtection(c.level);
        EXPECT_EQ(Status(), c.level << 2);
        ProgramNow(c.firstProtected, {0x00});
        // One page below the border, in the last page still open to programming. Together the two
        // programs pin the border to the page.
        ProgramNow(c.firstProtected - page, {0x00});
        EXPECT_EQ(Read(c.firstProtected, 1)[0], 0xFF) << "level " << int(c.level);
        EXPECT_EQ(Read(c.firstProtected - page, 1)[0], 0x00) << "level " << int(c.level);
    }
}

TEST_P(SerialPartTest, CommandCutInsideAByteIsNotCarriedOut) {
    master->Select();
    // A command takes effect at deselect and only if it ended on a whole byte. One bit short, the
    // write enable must leave the latch clear.
    master->SendBits(WRITE_ENABLE, 7);
    master->Deselect();
    EXPECT_EQ(Status() & WRITE_ENABLED, 0);

    // The latch is set properly this time, so the half-sent data byte is the only reason for the
    // status write to fail.
    WriteEnable();
    master->Select();
    master->Send(WRITE_STATUS);
    master->SendBits(0x00, 4);
    master->Deselect();
    Wait();
    EXPECT_EQ(Status() & PROTECTION_BITS, PROTECTION_BITS);
}

TEST_P(SerialPartTest, AddressWidthFollowsTheBoard) {
    SetProtection(0);
    ProgramNow(0x0123, {0x42});
    // The part follows the host's width from the next command on. With no address bytes, the 0x24
    // programmed below comes right after the opcode and is taken as data for address 0.
    host.addressBytes = 0;
    EXPECT_EQ(Read(0, 1)[0], 0xFF) << "no address bytes: the read starts at 0";
    ProgramNow(0, {0x24});
    host.addressBytes = 2;
    EXPECT_EQ(Read(0x0123, 1)[0], 0x42);
    EXPECT_EQ(Read(0x0000, 1)[0], 0x24);
}

TEST_P(SerialPartTest, ProtectionStuckKeepsTheLevel) {
    sim::PartFaults faults;
    faults.protectionStuck = true;
    Make(faults);
    // The stuck level is still enforced, not just reported: the program that follows is refused as
    // on a new part.
    SetProtection(0);
    EXPECT_EQ(Status() & PROTECTION_BITS, PROTECTION_BITS);
    ProgramNow(0, {0x00});
    EXPECT_EQ(Read(0, 1)[0], 0xFF);
}

TEST_P(SerialPartTest, BusyThatNeverClears) {
    sim::PartFaults faults;
    faults.busyNeverClears = true;
    Make(faults);
    EXPECT_EQ(Status() & BUSY, 0) << "not busy before the first write";
    // This first write is carried out and starts the busy state that never ends. The program
    // further down is therefore ignored even though protection is already off.
    SetProtection(0);
    Wait();
    EXPECT_EQ(Status() & BUSY, BUSY);
    EXPECT_EQ(Status() & PROTECTION_BITS, 0) << "the status write itself was done";
    ProgramNow(0, {0x00});
    EXPECT_EQ(Read(0, 1)[0], 0xFF);
}

TEST_P(SerialPartTest, DroppedProgramsLookDoneButChangeNothing) {
    sim::PartFaults faults;
    // Programs are counted from 1 and the status write is not among them. Programs 2 and 3 are
    // dropped, which are the ones for addresses 1 and 2, so those stay 0xFF while 0 and 3 hold
    // their values.
    faults.dropProgramNumber = 2;
    faults.dropProgramCount = 2;
    Make(faults);
    SetProtection(0);
    for (uint8_t i = 0; i < 4; ++i) {
        WriteEnable();
        Program(i, {i});
        EXPECT_EQ(Status() & BUSY, BUSY) << "program " << i + 1;
        Wait();
    }
    EXPECT_EQ(Read(0, 4), (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0x03}));
}

TEST_P(SerialPartTest, MemoryLivesInTheContentsFile) {
    testsupport::TestPlatform folder;
    std::string path = folder.StatePath("flash.bin");
    Make(sim::PartFaults{}, path);
    EXPECT_EQ(ReadFileText(path), std::string(GetParam().size, '\xFF')) << "created erased";
    SetProtection(0);
    ProgramNow(0x20, {0x3C, 0x4D});

    std::string file = ReadFileText(path);
    ASSERT_EQ(file.size(), GetParam().size);
    EXPECT_EQ(uint8_t(file[0x20]), 0x3C) << "written through at once";
    EXPECT_EQ(uint8_t(file[0x21]), 0x4D);

    // Destroyed explicitly so that the old part is gone before Make opens the same file. Make
    // alone would have both alive for a moment.
    part.reset();
    Make(sim::PartFaults{}, path);
    SetProtection(0);
    EXPECT_EQ(Read(0x20, 2), (std::vector<uint8_t>{0x3C, 0x4D})) << "kept across a restart";
    EXPECT_EQ(part->Contents()[0x21], 0x4D);
}

TEST_P(SerialPartTest, ContentsFileOfTheWrongSizeIsRefused) {
    testsupport::TestPlatform folder;
    std::string path = folder.StatePath("flash.bin");
    // One byte short, one byte over, and empty. An existing empty file is refused as well; only a
    // file that does not exist yet is created erased.
    for (uint32_t size : {GetParam().size - 1, GetParam().size + 1, 0u}) {
        WriteFileText(path, std::string(size, '\0'));
        std::string error;
        EXPECT_EQ(sim::MakeFlashPart(GetParam().kind, {}, host, path, &error), nullptr);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(std::to_string(GetParam().size)), std::string::npos) << error;
        EXPECT_EQ(ReadFileText(path).size(), size) << "the file is left alone";
    }
}

TEST_P(SerialPartTest, RefusesTheDriverBlocks) {
    // The pattern shows that a refused read leaves the caller's buffer as it was. These parts are
    // reached through their lines, not through the block calls.
    std::vector<uint8_t> buffer(16, 0x5A);
    EXPECT_FALSE(part->ReadBlock(0, 16, buffer.data()));
    EXPECT_FALSE(part->WriteBlock(0, 16, buffer.data()));
    EXPECT_EQ(part->ReadByte(0), 0xFF);
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0x5A));
}

// The operation that the power fails at: status writes and programs count
// (only those carried out), the cut one takes effect whole without tear, and
// the part is dead afterwards.
TEST_P(SerialPartTest, APowerCutFallsAtTheNthOperationCarriedOutAndLeavesThePartDead) {
    testsupport::TestPlatform folder;
    std::string path = folder.StatePath("flash.bin");
    sim::PartFaults faults;
    faults.powerCutAfter = 3;
    Make(faults, path);
    std::string fileAtTheCut;
    // Copies the file at the moment the power is lost. This shows that the cut operation was
    // already written out by then, and the last check compares the copy with the final file to
    // show that nothing followed.
    host.atPowerLoss = [&] { fileAtTheCut = ReadFileText(path); };
    Program(0x40, {0x11});  // not write-enabled: refused, not counted
    SetProtection(0);        // 1
    ProgramNow(0x00, {0x12});  // 2
    ProgramNow(0x10, {0x34});  // 3: the cut
    ProgramNow(0x20, {0x56});
    SetProtection(3);

    // Comparing the whole list also proves that the power was lost only once, although two more
    // operations are attempted afterwards.
    ASSERT_EQ(host.powerLosses, std::vector<std::string>{"power cut at flash-changing operation #3"});
    EXPECT_EQ(part->FlashChanges(), 3u);
    EXPECT_EQ(uint8_t(fileAtTheCut.at(0x10)), 0x34) << "the file holds the cut operation's result before the loss";
    EXPECT_EQ(part->Contents()[0x00], 0x12);
    EXPECT_EQ(part->Contents()[0x10], 0x34);
    EXPECT_EQ(part->Contents()[0x20], 0xFF) << "nothing after the cut";
    EXPECT_EQ(ReadFileText(path), fileAtTheCut);
}

// A torn page program: a prefix of its bytes programmed, one byte with only
// some of its bits done, the rest as it was; flash only clears bits.
TEST_P(SerialPartTest, ATornProgramLeavesAPrefixAndOnePartlyProgrammedByteRepeatablyBySeed) {
    uint32_t page = GetParam().pageSize;
    // Values chosen so that each state is recognisable: an untouched byte is 0xF0, and a finished
    // one is 0xF0 & 0x0C = 0x00 on flash or 0x0C on an EEPROM.
    std::vector<uint8_t> before(page, 0xF0);
    std::vector<uint8_t> after(page, 0x0C);
    std::vector<uint32_t> prefixes;
    // Seed 1 runs twice to check repeatability; the others check that the position of the tear
    // varies.
    for (uint32_t seed : {1u, 1u, 2u, 3u, 4u}) {
        sim::PartFaults faults;
        // The status write is operation 1, the program of the old values 2, and the torn one 3.
        faults.powerCutAfter = 3;
        faults.powerCutTear = true;
        faults.powerCutSeed = seed;
        Make(faults);
        SetProtection(0);
        ProgramNow(page, before);
        ProgramNow(page, after);
        ASSERT_EQ(host.powerLosses.size(), 1u);
        uint32_t whole = 0;
        // The position of the tear is taken from the host's message. The scan returns 1 once the
        // number has been read, so any wording after it is not checked.
        ASSERT_EQ(std::sscanf(host.powerLosses[0].c_str(), "power cut at flash-changing operation #3, torn after %u of its",
                              &whole),
                  1)
            << host.powerLosses[0];
        // The tear must leave at least one unfinished byte, or there would be no boundary byte to
        // look at below.
        ASSERT_LT(whole, page);
        const uint8_t* bytes = part->Contents() + page;
        uint8_t programmed = GetParam().clearsBitsOnly ? 0x00 : 0x0C;
        for (uint32_t i = 0; i < whole; ++i) ASSERT_EQ(bytes[i], programmed) << i;
        uint8_t boundary = bytes[whole];
        if (GetParam().clearsBitsOnly) {
            // Going from 0xF0 to 0x00, any of the upper four bits may have been cleared, but no
            // lower bit may appear.
            EXPECT_EQ(boundary & ~0xF0, 0) << "only bits cleared";
        } else {
            // The byte goes through 0xFF on its way to 0x0C, so bits 2 and 3 must be set however
            // far the programming got.
            EXPECT_EQ(boundary & 0x0C, 0x0C) << "erased, then only some bits programmed";
        }
        for (uint32_t i = whole + 1; i < page; ++i) ASSERT_EQ(bytes[i], 0xF0) << i;
        prefixes.push_back(whole);
        // Make keeps the host, so without this the next round would find two losses and fail its
        // count.
        host.powerLosses.clear();
    }
    EXPECT_EQ(prefixes[0], prefixes[1]) << "the same seed tears at the same byte";
    EXPECT_NE(std::set<uint32_t>(prefixes.begin(), prefixes.end()).size(), 1u) << "seeds move the tear";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialPartTest, testing::ValuesIn(SERIAL_KINDS), KindName);

// Erase commands exist on the flash types only, each with its own opcodes.
class SerialFlashEraseTest : public SerialPartTest {
protected:
    // Puts a 0x00 at offset 5 of each 32768-byte sector; four sectors make up the whole
    // 131072-byte part. Leaves protection off, as most erase tests need.
    void Fill() {
        SetProtection(0);
        for (uint32_t sector = 0; sector < 4; ++sector) ProgramNow(sector * 32768 + 5, {0x00});
    }

    // Reads the four marks back in sector order: 0x00 means the sector was left alone, 0xFF that
    // it was erased. The part must be idle, or each read gives 0xFF.
    std::vector<uint8_t> SectorMarks() {
        std::vector<uint8_t> marks;
        for (uint32_t sector = 0; sector < 4; ++sector) marks.push_back(Read(sector * 32768 + 5, 1)[0]);
        return marks;
    }

    // Sends the command bytes as given and does not wait, so tests can send wrong lengths or
    // foreign opcodes and check the busy bit.
    void Erase(const std::vector<uint8_t>& command) {
        WriteEnable();
        master->Command(command);
    }
};

TEST_P(SerialFlashEraseTest, SectorEraseClearsItsSectorOnlyAfterHundredsOfMilliseconds) {
    Fill();
    host.addressBytes = 2;  // erase commands carry three address bytes all the same
    Erase({GetParam().sectorErase, 0x01, 0x23, 0x45});
    Wait(50'000);
    EXPECT_EQ(Status() & BUSY, BUSY);
    Wait(2'000'000);
    EXPECT_EQ(Status(), 0x00);
    // Back to three bytes, because the marks in sectors 2 and 3 lie beyond the reach of a two-byte
    // address.
    host.addressBytes = 3;
    EXPECT_EQ(SectorMarks(), (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x00})) << "0x12345 lies in sector 2";
}

TEST_P(SerialFlashEraseTest, ChipEraseTakesSecondsAndIsRefusedUnderAnyProtection) {
    Fill();
    // Level 1 guards only the top quarter, yet the chip erase must be refused as a whole and not
    // clear the open sectors. The part does not even go busy.
    SetProtection(1);
    Erase({GetParam().chipErase});
    EXPECT_EQ(Status() & BUSY, 0);
    EXPECT_EQ(SectorMarks(), std::vector<uint8_t>(4, 0x00));

    SetProtection(0);
    Erase({GetParam().chipErase});
    Wait(1'000'000);
    EXPECT_EQ(Status() & BUSY, BUSY);
    Wait(4'000'000);
    EXPECT_EQ(Status(), 0x00);
    EXPECT_EQ(SectorMarks(), std::vector<uint8_t>(4, 0xFF));
}

TEST_P(SerialFlashEraseTest, TheOtherTypesOpcodesAreIgnored) {
    Fill();
    bool typeA = GetParam().kind == PartKind::SerialA;
    // Each type is sent the other's sector and chip opcodes, properly write-enabled and with the
    // right length, so only the opcode can be the reason for ignoring them.
    Erase({static_cast<uint8_t>(typeA ? 0xD8 : 0x52), 0x00, 0x00, 0x00});
    Erase({static_cast<uint8_t>(typeA ? 0xC7 : 0x62)});
    Wait();
    EXPECT_EQ(SectorMarks(), std::vector<uint8_t>(4, 0x00));
}

TEST_P(SerialFlashEraseTest, ProtectedSectorIsNotErased) {
    Fill();
    SetProtection(2);
    // Level 2 guards from 65536 up. Address 0x010000 is in sector 2 and is refused; 0x008000 in
    // the next command is in sector 1 and is erased. No wait is needed between them, since a
    // refused erase does not make the part busy.
    Erase({GetParam().sectorErase, 0x01, 0x00, 0x00});
    Erase({GetParam().sectorErase, 0x00, 0x80, 0x00});
    Wait();
    EXPECT_EQ(SectorMarks(), (std::vector<uint8_t>{0x00, 0xFF, 0x00, 0x00}));
}

TEST_P(SerialFlashEraseTest, EraseWithAMissingAddressByteIsNotCarriedOut) {
    Fill();
    Erase({GetParam().sectorErase, 0x00, 0x00});
    // The opposite mistake: a chip erase takes no address, so one extra byte is enough to have it
    // dropped.
    Erase({GetParam().chipErase, 0x00});
    Wait();
    EXPECT_EQ(SectorMarks(), std::vector<uint8_t>(4, 0x00));
}

TEST_P(SerialFlashEraseTest, ATornEraseLeavesAPrefixOfTheSectorErasedAndTheRestAsItWas) {
    uint32_t page = GetParam().pageSize;
    uint32_t pages = 32768 / page;
    sim::PartFaults faults;
    // With 256-byte pages there are 128 programs, so the cut comes at operation 130; with 128-byte
    // pages at 258.
    faults.powerCutAfter = pages + 2;  // the protection, every page, then the erase
    faults.powerCutTear = true;
    faults.powerCutSeed = 7;
    Make(faults);
    SetProtection(0);
    // Fills sector 1 completely with 0x00, so that each erased byte can be counted.
    for (uint32_t i = 0; i < pages; ++i) ProgramNow(32768 + i * page, std::vector<uint8_t>(page, 0x00));
    Erase({GetParam().sectorErase, 0x00, 0x80, 0x00});
    ASSERT_EQ(host.powerLosses.size(), 1u);
    uint32_t whole = 0;
    // The operation number depends on the page size and is skipped with %*u, which does not count
    // as a conversion; the expected result is therefore still 1.
    ASSERT_EQ(std::sscanf(host.powerLosses[0].c_str(), "power cut at flash-changing operation #%*u, torn after %u of its 32768",
                          &whole),
              1)
        << host.powerLosses[0];
    const uint8_t* sector = part->Contents() + 32768;
    // The two counts cover the whole sector between them, so it must split cleanly at the tear,
    // with no partly erased byte as a torn program would have.
    EXPECT_EQ(std::count(sector, sector + whole, 0xFF), whole);
    EXPECT_EQ(std::count(sector + whole, sector + 32768, 0x00), 32768 - whole);
}

INSTANTIATE_TEST_SUITE_P(FlashKinds, SerialFlashEraseTest,
                         testing::Values(SERIAL_KINDS[0], SERIAL_KINDS[1]), KindName);

// Identification: type A answers its id command, type B its signature after
// three dummy bytes; the EEPROMs answer neither.
struct IdentityCase {
    // An expected 0xFF stands for no answer, since the line floats high when the part does not
    // drive it.
    PartKind kind;
    bool noIdentification;
    std::vector<uint8_t> idAnswer;
    uint8_t signature;
};

class SerialIdentityTest : public testing::TestWithParam<IdentityCase> {};

TEST_P(SerialIdentityTest, Answers) {
    TestHost host;
    sim::PartFaults faults;
    faults.noIdentification = GetParam().noIdentification;
    std::string error;
    auto part = sim::MakeFlashPart(GetParam().kind, faults, host, "", &error);
    ASSERT_NE(part, nullptr) << error;
    SpiMaster master(*part);
    EXPECT_EQ(master.Command({READ_ID}, 2), GetParam().idAnswer);
    EXPECT_EQ(master.Command({READ_SIGNATURE, 0, 0, 0}, 1)[0], GetParam().signature);
    // With one dummy byte missing, the byte read back falls in the third dummy position, where
    // even type B does not answer yet.
    EXPECT_EQ(master.Command({READ_SIGNATURE, 0, 0}, 1)[0], 0xFF) << "the answer comes after the third dummy byte";
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SerialIdentityTest,
    testing::Values(IdentityCase{PartKind::SerialA, false, {0x1F, 0x60}, 0xFF},
                    IdentityCase{PartKind::SerialB, false, {0xFF, 0xFF}, 0x10},
                    IdentityCase{PartKind::Eeprom32K, false, {0xFF, 0xFF}, 0xFF},
                    IdentityCase{PartKind::Eeprom64K, false, {0xFF, 0xFF}, 0xFF},
                    IdentityCase{PartKind::SerialA, true, {0xFF, 0xFF}, 0xFF},
                    IdentityCase{PartKind::SerialB, true, {0xFF, 0xFF}, 0xFF}),
    ([](const testing::TestParamInfo<IdentityCase>& info) {
        // Both flash types are listed twice, so the kind alone would give duplicate test names,
        // which googletest rejects. The fault is added to tell them apart.
        return testsupport::CaseName({sim::PartKindName(info.param.kind), info.param.noIdentification ? "not_identifying" : ""});
    }));

TEST(SerialEepromTest, HasNoEraseCommands) {
    TestHost host;
    // There is no fixture here to set the width, so it must match the two address bytes written
    // out by hand below.
    host.addressBytes = 2;
    std::string error;
    auto part = sim::MakeFlashPart(PartKind::Eeprom64K, {}, host, "", &error);
    ASSERT_NE(part, nullptr) << error;
    SpiMaster master(*part);
    master.Command({WRITE_ENABLE});
    master.Command({WRITE_STATUS, 0x00});
    host.time.now += LONG_ENOUGH_US;
    master.Command({WRITE_ENABLE});
    master.Command({PROGRAM, 0x00, 0x00, 0x12});
    host.time.now += LONG_ENOUGH_US;
    for (uint8_t opcode : {0x52, 0xD8}) {
        // The latch is set before each opcode, so a refusal cannot be due to a missing write
        // enable.
        master.Command({WRITE_ENABLE});
        master.Command({opcode, 0x00, 0x00, 0x00});
    }
    for (uint8_t opcode : {0x62, 0xC7}) {
        master.Command({WRITE_ENABLE});
        master.Command({opcode});
    }
    // Time for an erase to finish, had one been started; the 0x12 would then have become 0xFF.
    host.time.now += LONG_ENOUGH_US;
    EXPECT_EQ(master.Command({READ, 0x00, 0x00}, 1)[0], 0x12);
}

TEST(SerialEepromTest, SmallPartIgnoresAddressBit15) {
    TestHost host;
    host.addressBytes = 2;
    std::string error;
    auto part = sim::MakeFlashPart(PartKind::Eeprom32K, {}, host, "", &error);
    ASSERT_NE(part, nullptr) << error;
    SpiMaster master(*part);
    master.Command({WRITE_ENABLE});
    master.Command({WRITE_STATUS, 0x00});
    host.time.now += LONG_ENOUGH_US;
    master.Command({WRITE_ENABLE});
    // Programs through 0x8010. The part holds 32768 bytes, so bit 15 is dropped and the byte lands
    // at 0x0010; both addresses must read it back.
    master.Command({PROGRAM, 0x80, 0x10, 0x99});
    host.time.now += LONG_ENOUGH_US;
    EXPECT_EQ(master.Command({READ, 0x00, 0x10}, 1)[0], 0x99);
    EXPECT_EQ(master.Command({READ, 0x80, 0x10}, 1)[0], 0x99);
    EXPECT_EQ(part->Contents()[0x10], 0x99);
}

}  // namespace
}  // namespace flash_test
