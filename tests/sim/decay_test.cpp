// The decay of a simulated part: its weeks on the time source, the cells it
// turns, the record beside the contents file, and cells programmed again.
#include <unistd.h>

#include <bit>

#include <gtest/gtest.h>

#include "platform/common/calendar.h"
#include "sim/flash_part.h"
#include "sim/part_decay.h"
#include "tests/sim/temp_folder.h"
#include "tests/support/test_platform.h"

namespace sim_test {
namespace {

// Moves a simulated 32 KiB flash part through weeks of decay with a clock the tests set, and
// checks which bits turn from 0 to 1. The Decay fixture makes parts over contents files in a
// temporary folder, reads them whole and loads the decay record kept beside them. Where bits are
// to turn, a test writes the contents file, makes the part and reads it once before moving the
// clock, so that its weeks begin at the earlier date. The last tests cover a rate of zero, planted
// links and a damaged record.
constexpr uint32_t PART_SIZE = 32768;
constexpr uint32_t PAGE_SIZE = 64;
// File times count units of 100 ns, so an hour is 36,000,000,000 of them, which needs 64 bits.
constexpr uint64_t FILETIME_PER_HOUR = 3600ull * 10000000;

// Results are plain counts, so they can be subtracted: from 10 March 0:00 to 17 March 0:00 is 7 x
// 24 x FILETIME_PER_HOUR.
uint64_t At(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute = 0) {
    uint64_t fileTime = 0;
    calendar::SystemTimeToFileTime(testsupport::LocalTime(year, month, day, hour, minute), &fileTime);
    return fileTime;
}

// A local clock the test sets; the counter follows it.
class SetTime : public sim::TimeSource, public sim::PartHost {
public:
    // Dividing by 10 turns 100 ns units into microseconds. The subtraction is unsigned, so now
    // must not be set before the start of 2000.
    uint64_t NowMicroseconds() override { return (now - At(2000, 1, 1, 0)) / 10; }
    uint64_t LocalFileTime() override { return now; }
    uint32_t AddressBytes() override { return 3; }
    // The host hands itself out as the time source, so setting now moves the counter and the
    // calendar together.
    sim::TimeSource& Time() override { return *this; }
    void PowerLost(const std::string&) override {}

    // An afternoon rather than a midnight, so that a week counted from the first use differs from
    // one counted from the midnight before.
    uint64_t now = At(2003, 3, 10, 14, 22);
};

// Half the part programmed with a pattern, the rest erased.
std::vector<uint8_t> HalfProgrammed() {
    std::vector<uint8_t> bytes(PART_SIZE, 0xFF);
    // As 37 is odd, each run of 256 bytes holds every value once and so 1024 zero bits. The 64
    // runs give 65536 bits that can turn, far more than the tests use up.
    for (uint32_t i = 0; i < PART_SIZE / 2; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
}

// An erased bit is 1 and a programmed one 0, so the rise in this count is the number of bits decay
// has turned.
uint64_t SetBits(const std::vector<uint8_t>& bytes) {
    uint64_t count = 0;
    for (uint8_t byte : bytes) count += static_cast<uint64_t>(std::popcount(byte));
    return count;
}

// Parts are made in the test bodies and so are destroyed before the folder and the clock they work
// on.
class Decay : public testing::Test {
protected:
    // Each call opens the named contents file anew, so a second call with the same name plays a
    // restart of the simulator.
    std::unique_ptr<sim::FlashPart> Part(uint32_t bitsPerWeek, uint32_t seed, const std::string& name = "flash.bin") {
        sim::PartFaults faults;
        faults.decayBitsPerWeek = bitsPerWeek;
        faults.decaySeed = seed;
        std::string error;
        std::unique_ptr<sim::FlashPart> part =
            sim::MakeFlashPart(sim::PartKind::Parallel32K, faults, time, folder / name, &error);
        EXPECT_TRUE(part) << error;
        return part;
    }

    std::vector<uint8_t> Read(sim::FlashPart& part) {
        std::vector<uint8_t> bytes(PART_SIZE);
        EXPECT_TRUE(part.ReadBlock(0, PART_SIZE, bytes.data()));
        return bytes;
    }

    // Reads the record from disk, not from the part, so it also shows that the part has saved it
    // while still open.
    sim::DecayRecord Record(const std::string& name = "flash.bin") {
        sim::DecayRecord record;
        std::string error;
        EXPECT_TRUE(sim::ReadDecayRecord(sim::DecayFilePath(folder / name), &record, &error)) << error;
        return record;
    }

    TempFolder folder;
    SetTime time;
};

TEST_F(Decay, EachWeekTurnsItsBitsAtTheMidnightThatEndsIt) {
    const std::vector<uint8_t> image = HalfProgrammed();
    testsupport::WriteFileBytes(folder / "flash.bin", image);
    std::unique_ptr<sim::FlashPart> part = Part(16, 7);
    EXPECT_EQ(Read(*part), image) << "no week has ended at the first use";
    EXPECT_EQ(Record().start, At(2003, 3, 10, 0)) << "the weeks count from the midnight before";

    // One minute before the first week ends. The next step, 17 March 0:00, is seven days after the
    // starting midnight but less than seven after the first use at 14:22.
    time.now = At(2003, 3, 16, 23, 59);
    EXPECT_EQ(Read(*part), image);
    time.now = At(2003, 3, 17, 0);
    std::vector<uint8_t> week1 = Read(*part);
    EXPECT_EQ(SetBits(week1), SetBits(image) + 16);
    for (uint32_t i = 0; i < PART_SIZE; ++i) {
        // A bit that was 1 must still be 1: going from 0x0B to 0x0F passes, from 0x0B to 0x0A
        // fails.
        ASSERT_EQ(week1[i] & image[i], image[i]) << "only programmed bits turn, at " << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(week1.begin() + PART_SIZE / 2, week1.end()),
              std::vector<uint8_t>(image.begin() + PART_SIZE / 2, image.end()));

    // Two more weeks end between the reads and are caught up in one go: three weeks at 16 bits
    // make 48.
    time.now = At(2003, 3, 31, 3);
    std::vector<uint8_t> week3 = Read(*part);
    EXPECT_EQ(SetBits(week3), SetBits(image) + 48);
    sim::DecayRecord record = Record();
    EXPECT_EQ(record.weeks, 3u);
    EXPECT_EQ(record.turned, 48u);
    EXPECT_EQ(record.lost.size(), 48u);
    EXPECT_EQ(record.mended, 0u);
    EXPECT_EQ(testsupport::ReadFileBytes(folder / "flash.bin"), week3) << "written through to the contents file";
}

TEST_F(Decay, ASeedRepeatsItsCellsAlsoAcrossARestart) {
    const std::vector<uint8_t> image = HalfProgrammed();
    for (const char* name : {"one.bin", "two.bin", "other.bin"}) testsupport::WriteFileBytes(folder / name, image);
    uint64_t first = time.now;

    std::unique_ptr<sim::FlashPart> once = Part(40, 9, "one.bin");
    Read(*once);
    // Four weeks after the starting midnight, so a single read turns 4 x 40 = 160 bits.
    time.now = At(2003, 4, 7, 12);
    std::vector<uint8_t> inOneRun = Read(*once);

    time.now = first;
    std::unique_ptr<sim::FlashPart> restarted = Part(40, 9, "two.bin");
    Read(*restarted);
    time.now = At(2003, 3, 24, 12);
    Read(*restarted);
    // The part is closed after two of the four weeks. Its successor has only the files to go on,
    // yet must end with the same cells as the uninterrupted run.
    restarted.reset();
    time.now = At(2003, 4, 7, 12);
    restarted = Part(40, 9, "two.bin");
    EXPECT_EQ(Read(*restarted), inOneRun);
    EXPECT_EQ(Record("two.bin").lost, Record("one.bin").lost);

    time.now = first;
    std::unique_ptr<sim::FlashPart> other = Part(40, 10, "other.bin");
    Read(*other);
    time.now = At(2003, 4, 7, 12);
    EXPECT_NE(Read(*other), inOneRun);
    // Another seed picks other cells but as many of them, since the rate alone sets the number.
    EXPECT_EQ(SetBits(Read(*other)), SetBits(inOneRun));
}

TEST_F(Decay, ACellProgrammedAgainIsMendedAndHoldsUntilPickedAgain) {
    const std::vector<uint8_t> image = HalfProgrammed();
    testsupport::WriteFileBytes(folder / "flash.bin", image);
    std::unique_ptr<sim::FlashPart> part = Part(8, 3);
    Read(*part);
    time.now = At(2003, 3, 17, 1);
    Read(*part);
    sim::DecayRecord record = Record();
    ASSERT_EQ(record.lost.size(), 8u);
    // Record entries are bit numbers: bit 1000 lies in byte 125, whose 64-byte page starts at 64.
    uint32_t page = *record.lost.begin() / 8 / PAGE_SIZE * PAGE_SIZE;
    uint32_t inPage = 0;
    // Several of the eight lost bits may share the page, and writing it mends them all, so they
    // are counted first.
    for (uint32_t bit : record.lost) inPage += bit / 8 / PAGE_SIZE * PAGE_SIZE == page ? 1 : 0;

    ASSERT_TRUE(part->WriteBlock(page, PAGE_SIZE, image.data() + page));
    record = Record();
    EXPECT_EQ(record.mended, inPage);
    EXPECT_EQ(record.lost.size(), 8u - inPage);
    // Mending moves bits out of lost and into mended, while turned keeps the total ever turned.
    EXPECT_EQ(record.turned, 8u);
    std::vector<uint8_t> now = Read(*part);
    EXPECT_EQ(std::vector<uint8_t>(now.begin() + page, now.begin() + page + PAGE_SIZE),
              std::vector<uint8_t>(image.begin() + page, image.begin() + page + PAGE_SIZE));
    // Six days on from 17 March 1:00 is 23 March 1:00, still short of the midnight that ends the
    // second week.
    time.now += FILETIME_PER_HOUR * 24 * 6;
    EXPECT_EQ(SetBits(Read(*part)), SetBits(image) + 8 - inPage) << "nothing more until the week ends";
}

TEST_F(Decay, ErasedBitsNeverMoveAndANearlyErasedPartRunsOut) {
    // Three programmed bits in the whole part: found by counting, not by chance.
    std::vector<uint8_t> image(PART_SIZE, 0xFF);
    // 0xFE has one zero bit and 0x7D two. At two a week the first week leaves one, and the later
    // weeks find only that, so turned stops at 3 and not 6.
    image[100] = 0xFE;
    image[20000] = 0x7D;
    testsupport::WriteFileBytes(folder / "flash.bin", image);
    std::unique_ptr<sim::FlashPart> part = Part(2, 1);
    Read(*part);
    time.now = At(2003, 3, 17, 0);
    EXPECT_EQ(SetBits(Read(*part)), SetBits(image) + 2);
    time.now = At(2003, 3, 31, 0);
    EXPECT_EQ(Read(*part), std::vector<uint8_t>(PART_SIZE, 0xFF));
    EXPECT_EQ(Record().turned, 3u);
}

TEST_F(Decay, WithoutARateNothingTurnsAndNoFileIsMade) {
    const std::vector<uint8_t> image = HalfProgrammed();
    testsupport::WriteFileBytes(folder / "flash.bin", image);
    std::unique_ptr<sim::FlashPart> part = Part(0, 5);
    time.now = At(2004, 3, 10, 0);
    EXPECT_EQ(Read(*part), image);
    sim::DecayRecord record;
    std::string error;
    EXPECT_FALSE(sim::ReadDecayRecord(sim::DecayFilePath(folder / "flash.bin"), &record, &error));
}

// The decay file and its temporary lie beside the contents file and are
// reached as it is: a link planted at either leads nowhere, and the file it
// points at is left as it was.
TEST_F(Decay, ALinkAtTheDecayFileOrItsTemporaryIsRefused) {
    TempFolder outside;
    testsupport::WriteFileText(outside / "victim.txt", "precious");
    testsupport::WriteFileBytes(folder / "flash.bin", HalfProgrammed());
    sim::PartFaults faults;
    faults.decayBitsPerWeek = 4;
    const char* const LINK_OUT = "a link on the way; the file must lie beneath the board's folder";
    for (const std::string planted : {"flash.bin.decay", "flash.bin.decay.tmp"}) {
        SCOPED_TRACE(planted);
        ASSERT_EQ(symlink((outside / "victim.txt").c_str(), (folder / planted).c_str()), 0);
        std::string error;
        testing::internal::CaptureStderr();
        std::unique_ptr<sim::FlashPart> part =
            sim::MakeFlashPart(sim::PartKind::Parallel32K, faults, time, folder / "flash.bin", &error);
        // The part is null when the decay file itself is the link. For the temporary the part is
        // made, and this read has it try to save its record; the failure goes to standard error
        // and the read still succeeds.
        if (part) Read(*part);
        std::string said = testing::internal::GetCapturedStderr();
        if (planted == "flash.bin.decay") {
            EXPECT_FALSE(part) << "a decay file that is a link is not read";
            EXPECT_NE(error.find("cannot open the decay file " + (folder / planted) + ": " + LINK_OUT),
                      std::string::npos)
                << error;
        } else {
            ASSERT_TRUE(part) << error;
            EXPECT_NE(said.find("cannot write the decay file " + (folder / planted) + ": " + LINK_OUT),
                      std::string::npos)
                << said;
        }
        EXPECT_EQ(testsupport::ReadFileText(outside / "victim.txt"), "precious");
        // The part is let go before its link is removed, so nothing of this round is still open
        // when the next link is planted.
        part.reset();
        ASSERT_EQ(unlink((folder / planted).c_str()), 0);
    }
}

TEST_F(Decay, ADamagedDecayFileIsRefusedWithItsLine) {
    testsupport::WriteFileBytes(folder / "flash.bin", HalfProgrammed());
    testsupport::WriteFileText(sim::DecayFilePath(folder / "flash.bin"), "start = 1\nweeks = many\n");
    sim::PartFaults faults;
    faults.decayBitsPerWeek = 4;
    std::string error;
    EXPECT_FALSE(sim::MakeFlashPart(sim::PartKind::Parallel32K, faults, time, folder / "flash.bin", &error));
    EXPECT_NE(error.find("flash.bin.decay:2: not a line of a decay file"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim_test
