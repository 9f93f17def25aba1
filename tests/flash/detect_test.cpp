// Geometry detection on the simulated board, against the parts themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/detect.h"
#include "flash/dispatch.h"
#include "tests/flash/board_harness.h"
#include "tests/flash/recording_board.h"
#include "tests/support/case_name.h"

namespace flash_test {
namespace {

using sim::PartKind;

// Fields detection must not invent.
constexpr FlashGeometry SENTINEL = {1, 2, 3, 4, 5, 6, 7, 8};

// Compares all eight fields, so a stray write to a single one shows. SENTINEL gives each field a
// different value, which makes a swapped pair show as well.
bool SameGeometry(const FlashGeometry& a, const FlashGeometry& b) {
    return a.pageSize == b.pageSize && a.totalSize == b.totalSize && a.flashKind == b.flashKind &&
           a.writeDelayUs == b.writeDelayUs && a.pageCount == b.pageCount && a.sectorCount == b.sectorCount &&
           a.sectorSize == b.sectorSize && a.pagesPerSector == b.pagesPerSector;
}

// The expected geometry has to agree with itself. For type A, 512 pages of 256 bytes and 4 sectors
// of 32768 bytes both make 131072, and 128 pages of 256 bytes make one sector.
struct SerialCase {
    const char* name;
    const char* chip;
    PartKind part;
    bool noIdentification;
    uint32_t result;
    FlashGeometry geometry;
    uint32_t registerWrites;  // 61 for the id command alone, 178 with the signature command after it
};

class DetectSerialTest : public testing::TestWithParam<SerialCase> {
protected:
    // Being a fixture member, the platform outlives the board built in the test body, whose busy
    // times run on its clock.
    testsupport::TestPlatform host;
};

TEST_P(DetectSerialTest, IdentifiesThePart) {
    BoardSetup setup{GetParam().chip, GetParam().part, "", {}, {}};
    setup.faults.noIdentification = GetParam().noIdentification;
    SimulatedBoard simulated(host, setup);
    // Set after the constructor and before detection: the cases that expect result 0 also expect
    // these values back, which proves that a failed identification writes no field.
    simulated.context.geometry = SENTINEL;
    // Building the board runs discovery on it, so the counters are cleared here to make the count
    // below that of the detection alone.
    simulated.board().ResetCounters();
    EXPECT_EQ(DetectSerialFlash(&simulated.context), GetParam().result);
    EXPECT_TRUE(SameGeometry(simulated.context.geometry, GetParam().geometry));
    EXPECT_EQ(simulated.board().Counters().registerWrites, GetParam().registerWrites);
    // The mask keeps bits 1 and 4 of the control register: bit 1 must be set and bit 4 clear,
    // whether or not a part was identified.
    EXPECT_EQ(simulated.board().ControlRegister() & 0x12, 0x02) << "left closed and deselected";
}

// Type B and the parts that are not identified all cost 178 writes, because the second command is
// sent only when the first finds nothing. An EEPROM ends like a flash that does not answer: result
// 0 and the geometry untouched.
INSTANTIATE_TEST_SUITE_P(
    Parts, DetectSerialTest,
    testing::Values(
        SerialCase{"TypeA", "D", PartKind::SerialA, false, 1,
                   {256, 131072, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128}, 61},
        SerialCase{"TypeB", "C", PartKind::SerialB, false, 1,
                   {128, 131072, FLASH_KIND_SERIAL_B, 5000, 1024, 4, 32768, 256}, 178},
        SerialCase{"TypeANotAnswering", "D", PartKind::SerialA, true, 0, SENTINEL, 178},
        SerialCase{"TypeBNotAnswering", "C", PartKind::SerialB, true, 0, SENTINEL, 178},
        SerialCase{"Eeprom", "D", PartKind::Eeprom64K, false, 0, SENTINEL, 178}),
    [](const testing::TestParamInfo<SerialCase>& info) { return info.param.name; });

// One part with the page size and total size the probe must find. An empty revision leaves the
// chip's default in place.
struct ProbeCase {
    const char* name;
    const char* chip;
    const char* revision;
    PartKind part;
    OsKind osKind;
    uint32_t pageSize;
    uint32_t totalSize;
};

class DetectParallelTest : public testing::TestWithParam<ProbeCase> {
protected:
    testsupport::TestPlatform host;
};

TEST_P(DetectParallelTest, SizesThePartAndRestoresIt) {
    std::vector<uint8_t> original = RandomBytes(sim::PartSize(GetParam().part), 31);
    SimulatedBoard simulated(host, {GetParam().chip, GetParam().part, GetParam().revision, {}, original,
                                    GetParam().osKind});
    // Read before the probe's test write, since detection checks the part against this image both
    // before it writes and after it restores.
    std::vector<uint8_t> reference = simulated.StartupImage();
    simulated.context.geometry = SENTINEL;
    // Each failed restore try sleeps once on the platform clock, so an unchanged count at the end
    // means that the first try matched.
    uint32_t sleepsBefore = host.clock().SleepCalls();

    EXPECT_EQ(DetectParallelFlash(&simulated.context, reference.data()), 1u);
    const FlashGeometry& geometry = simulated.context.geometry;
    EXPECT_EQ(geometry.pageSize, GetParam().pageSize);
    EXPECT_EQ(geometry.totalSize, GetParam().totalSize);
    EXPECT_EQ(geometry.flashKind, FLASH_KIND_PAGED);
    EXPECT_EQ(geometry.writeDelayUs, 10000u);
    // The same count fits both sizes: 32768 / 64 = 512 and 65536 / 128 = 512.
    EXPECT_EQ(geometry.pageCount, 512u);
    // A paged part has no sectors to report, so the probe must leave these three fields at 6, 7
    // and 8.
    EXPECT_EQ(geometry.sectorCount, SENTINEL.sectorCount);
    EXPECT_EQ(geometry.sectorSize, SENTINEL.sectorSize);
    EXPECT_EQ(geometry.pagesPerSector, SENTINEL.pagesPerSector);
    EXPECT_EQ(simulated.Contents(), original) << "restored";
    // The part's memory and its file are checked separately, as a restore that reached only one of
    // them would pass the other check.
    std::string file = testsupport::ReadFileText(simulated.ContentsPath());
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), original) << "restored in the contents file too";
    EXPECT_EQ(host.clock().SleepCalls(), sleepsBefore) << "restored at the first try";
}

// The EEPROMs on chips C and D belong here too: DetectSerialFlash returns 0 for them, and the
// probe by test write is what sizes them.
INSTANTIATE_TEST_SUITE_P(
    Parts, DetectParallelTest,
    testing::Values(ProbeCase{"Parallel32K", "A0", "", PartKind::Parallel32K, OS_NT, 64, 32768},
                    ProbeCase{"Parallel64K", "B1", "", PartKind::Parallel64K, OS_NT, 128, 65536},
                    ProbeCase{"Parallel32KOnWin9x", "A1", "", PartKind::Parallel32K, OS_WIN9X, 64, 32768},
                    ProbeCase{"Parallel64KOnFamilyC", "C", "0", PartKind::Parallel64K, OS_NT, 128, 65536},
                    ProbeCase{"Eeprom32K", "D", "", PartKind::Eeprom32K, OS_NT, 64, 32768},
                    ProbeCase{"Eeprom64K", "C", "", PartKind::Eeprom64K, OS_NT, 128, 65536},
                    ProbeCase{"Eeprom64KOnWin9x", "D", "", PartKind::Eeprom64K, OS_WIN9X, 128, 65536}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

class DetectParallelFaultTest : public testing::TestWithParam<std::pair<const char*, PartKind>> {
protected:
    testsupport::TestPlatform host;
};

TEST_P(DetectParallelFaultTest, RestoreSucceedsOnTheThirdTryAfterTwoDroppedWrites) {
    // The test write is program 1; each restore try makes 48 passes of two
    // 64-byte pages, all of which are dropped in the first two tries.
    std::vector<uint8_t> original = RandomBytes(32768, 41);
    BoardSetup setup{GetParam().first, GetParam().second, "", {}, original};
    setup.faults.dropProgramNumber = 2;
    // That is 192 programs, numbers 2 to 193. One try takes 48 * 2 = 96, so the first two tries
    // are lost entirely and the third begins at program 194. A change to the number of passes in
    // the restore has to be followed here.
    setup.faults.dropProgramCount = 2 * 48 * 2;
    SimulatedBoard simulated(host, setup);
    std::vector<uint8_t> reference = simulated.StartupImage();
    uint32_t sleepsBefore = host.clock().SleepCalls();
    uint64_t sleptBefore = host.clock().SleptMilliseconds();

    EXPECT_EQ(DetectParallelFlash(&simulated.context, reference.data()), 1u);
    EXPECT_EQ(host.clock().SleepCalls() - sleepsBefore, 2u);
    // The virtual clock adds up the two waits, 2500 ms together, without the test really waiting.
    EXPECT_EQ(host.clock().SleptMilliseconds() - sleptBefore, 2500u);
    EXPECT_EQ(simulated.context.geometry.pageSize, 64u);
    EXPECT_EQ(simulated.context.geometry.totalSize, 32768u);
    EXPECT_EQ(simulated.Contents(), original);
}

INSTANTIATE_TEST_SUITE_P(Links, DetectParallelFaultTest,
                         testing::Values(std::make_pair("A0", PartKind::Parallel32K),
                                         std::make_pair("D", PartKind::Eeprom32K)),
                         [](const testing::TestParamInfo<std::pair<const char*, PartKind>>& info) {
                             // Both parts hold 32 KB, so the case is named after the link that
                             // reaches it, told from the kind of part.
                             return std::string(sim::PartKindName(info.param.second)) == "eeprom-32k" ? "Serial"
                                                                                                      : "Parallel";
                         });

// A test write that is refused leaves the BIOS head in place, and its byte
// 0x55 is no page size the probe knows: pages of 85 bytes would put the head
// back in the wrong places, so nothing more is written.
struct RefusedProbeCase {
    const char* name;
    const char* chip;
    PartKind part;
};

class RefusedProbeTest : public testing::TestWithParam<RefusedProbeCase> {
protected:
    testsupport::TestPlatform host;
};

TEST_P(RefusedProbeTest, FailsWithoutWritingAgain) {
    std::vector<uint8_t> original = RandomBytes(sim::PartSize(GetParam().part), 51);
    // Fixed values replace the random ones here because the outcome depends on byte 0, which
    // random contents could make a valid page size.
    original[0] = 0x55;
    original[1] = 0xAA;
    BoardSetup setup{GetParam().chip, GetParam().part, "", {}, original};
    // Only the first block write is refused. A second one would go through, and both the write
    // count and the contents check would reveal it.
    setup.faults.failBlockWrites = 1;
    SimulatedBoard simulated(host, setup);
    std::vector<uint8_t> reference = simulated.StartupImage();
    simulated.context.geometry = SENTINEL;
    simulated.board().ResetCounters();
    uint32_t sleepsBefore = host.clock().SleepCalls();

    EXPECT_EQ(DetectParallelFlash(&simulated.context, reference.data()), 0u);
    EXPECT_EQ(simulated.board().Counters().blockWrites, 1u) << "the refused test write alone";
    EXPECT_EQ(host.clock().SleepCalls(), sleepsBefore) << "no restore tries";
    // The sentinel 1 must be replaced by 0 here, while the total size keeps its sentinel 2.
    EXPECT_EQ(simulated.context.geometry.pageSize, 0u) << "no page size for any later write";
    EXPECT_EQ(simulated.context.geometry.totalSize, SENTINEL.totalSize);
    EXPECT_EQ(simulated.Contents(), original);
}

INSTANTIATE_TEST_SUITE_P(Parts, RefusedProbeTest,
                         testing::Values(RefusedProbeCase{"A0With64BytePages", "A0", PartKind::Parallel32K},
                                         RefusedProbeCase{"B0With128BytePages", "B0", PartKind::Parallel64K}),
                         [](const testing::TestParamInfo<RefusedProbeCase>& info) { return info.param.name; });

TEST(DetectParallelFlashTest, AHeadThatDisagreesWithTheStartupImageIsNotProbed) {
    testsupport::TestPlatform host;
    std::vector<uint8_t> original = RandomBytes(32768, 57);
    SimulatedBoard simulated(host, {"A0", PartKind::Parallel32K, "", {}, original});
    std::vector<uint8_t> reference = simulated.StartupImage();
    // Byte 100 lies in the second 64-byte page of the 128-byte head, so a comparison that stopped
    // after the first page would miss it and go on to the test write.
    reference[100] ^= 0xFF;
    simulated.board().ResetCounters();
    EXPECT_EQ(DetectParallelFlash(&simulated.context, reference.data()), 0u);
    EXPECT_EQ(simulated.board().Counters().blockWrites, 0u);
    EXPECT_EQ(simulated.Contents(), original);
}

// The probe on a part whose head holds the pattern already (a probe cut
// short), putting back a head given from outside.
TEST(ProbeParallelFlashTest, PutsBackTheHeadItIsGivenOverAnOverwrittenOne) {
    struct Case {
        const char* chip;
        PartKind part;
        uint32_t pageSize;
    };
    for (const Case& c : {Case{"A0", PartKind::Parallel32K, 64}, Case{"D", PartKind::Eeprom64K, 128}}) {
        // Each case gets a new platform, because every board plugs itself into its platform and
        // keeps its part in a file of the same name, flash.bin.
        testsupport::TestPlatform host;
        std::vector<uint8_t> original = RandomBytes(sim::PartSize(c.part), 59);
        std::vector<uint8_t> overwritten = original;
        // 128 bytes cover two pages of the 32 KB part or one page of the 64 KB part.
        for (uint32_t i = 0; i < 128; ++i) overwritten[i] = static_cast<uint8_t>(i);
        SimulatedBoard simulated(host, {c.chip, c.part, "", {}, overwritten});
        // Called directly because DetectParallelFlash would refuse: the head on the part no longer
        // agrees with the original image. The page size must still come out right although the
        // pattern was there before the test write.
        EXPECT_EQ(ProbeParallelFlash(&simulated.context, original.data(), original.data()), 1u) << c.chip;
        EXPECT_EQ(simulated.context.geometry.pageSize, c.pageSize) << c.chip;
        EXPECT_EQ(simulated.Contents(), original) << c.chip;
    }
}

TEST(DetectParallelFlashTest, ProtectionThatCannotBeLiftedLeavesThePartUntouched) {
    testsupport::TestPlatform host;
    std::vector<uint8_t> original = RandomBytes(65536, 61);
    BoardSetup setup{"D", PartKind::Eeprom64K, "", {}, original};
    setup.faults.protectionStuck = true;
    SimulatedBoard simulated(host, setup);
    std::vector<uint8_t> reference = simulated.StartupImage();
    simulated.context.geometry = SENTINEL;
    EXPECT_EQ(DetectParallelFlash(&simulated.context, reference.data()), 0u);
    // The page size is already filled in when detection fails, and the other seven fields are not.
    // A caller must therefore go by the result and not by a page size that looks valid.
    FlashGeometry expected = SENTINEL;
    expected.pageSize = 128;
    EXPECT_TRUE(SameGeometry(simulated.context.geometry, expected));
    EXPECT_EQ(simulated.Contents(), original);
}

// The changed byte 1000 lies beyond the 128-byte head, so the check before the probe passes and
// the test write is made. The comparison after each restore then fails every time, although the
// head itself is back.
TEST(DetectParallelFlashTest, RestoreThatNeverMatchesGivesUpAfter100Tries) {
    testsupport::TestPlatform host;
    std::vector<uint8_t> original = RandomBytes(32768, 71);
    SimulatedBoard simulated(host, {"A0", PartKind::Parallel32K, "", {}, original});
    std::vector<uint8_t> reference = simulated.StartupImage();
    reference[1000] ^= 0xFF;  // the part no longer holds what start-up read
    uint32_t sleepsBefore = host.clock().SleepCalls();
    EXPECT_EQ(DetectParallelFlash(&simulated.context, reference.data()), 0u);
    // One sleep for each failed try, the last included.
    EXPECT_EQ(host.clock().SleepCalls() - sleepsBefore, 100u);
    // The geometry is complete here even though the result is 0, so filled fields do not mean that
    // the restore was confirmed.
    EXPECT_EQ(simulated.context.geometry.pageSize, 64u);
    EXPECT_EQ(simulated.context.geometry.totalSize, 32768u);
    EXPECT_EQ(simulated.context.geometry.flashKind, FLASH_KIND_PAGED);
    EXPECT_EQ(simulated.Contents(), original) << "the head went back all the same";
}

TEST(DetectParallelFlashTest, RomLargerThanTheBuffersIsNotProbed) {
    testsupport::TestPlatform host;
    std::vector<uint8_t> original = RandomBytes(65536, 81);
    SimulatedBoard simulated(host, {"B0", PartKind::Parallel64K, "", {}, original});
    std::vector<uint8_t> reference = simulated.StartupImage();
    // Enlarged only after StartupImage, which reads romSize bytes into a buffer of MAX_FLASH_SIZE
    // and would overrun it with this value.
    simulated.context.romSize = 2 * MAX_FLASH_SIZE;
    simulated.context.geometry = SENTINEL;
    simulated.board().ResetCounters();
    EXPECT_EQ(DetectParallelFlash(&simulated.context, reference.data()), 0u);
    // No escape at all means that the size is checked before the first driver call, reads
    // included.
    EXPECT_EQ(simulated.board().Counters().escapes, 0u);
    EXPECT_TRUE(SameGeometry(simulated.context.geometry, SENTINEL));
    EXPECT_EQ(simulated.Contents(), original);
}

}  // namespace
}  // namespace flash_test
