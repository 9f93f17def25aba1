// The mark's record as it is stored and read back, in the forms earlier
// agents wrote and damaged; and the backups kept when the backup is replaced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "board_fixture.h"
#include "image/backup.h"
#include "image/kept_backups.h"
#include "image/write_mark.h"
#include "image_fixture.h"
#include "platform/byte_order.h"
#include "settings/settings.h"
#include "sim/bios_image.h"

namespace {

using image_test::BoardTest;
using image_test::FileExists;

constexpr FlashGeometry SERIAL_A = image_test::SERIAL_A_GEOMETRY;
// 64-byte pages over 32768 bytes make 512 pages, the number of prior chunks the mark tests expect;
// unit n of a pass therefore starts at byte n * 64.
constexpr FlashGeometry PAGED_32K = {64, 32768, FLASH_KIND_PAGED, 0, 512, 0, 0, 0};

class MarkRecord : public BoardTest {
protected:
    void SetUp() override {
        Locate({DEVID_A0, 0, sim::PartKind::Parallel32K});
        // Set after Locate, so the tests work on this fixed geometry whatever Locate left there.
        Board()->geometry = PAGED_32K;
    }

    // A record as an earlier agent stored it: the 48 bytes of the range, and
    // for format 2 the count and one byte of each chunk's CRC-32.
    std::vector<uint8_t> EarlierRecord(uint32_t format, const WriteScope& scope, uint32_t chunks) {
        // Format 2 adds a 4-byte count and one byte a chunk to the 48: with 512 chunks the record
        // is 48 + 4 + 512 = 564 bytes.
        std::vector<uint8_t> record(48 + (format == 2 ? 4 + chunks : 0));
        // The order here is the stored layout. Field i lands at byte 4 * i, so the length sits at
        // byte 16, where the damaged-range case below overwrites it; the serial number follows at
        // 32.
        const uint32_t fields[8] = {format,       scope.digest, scope.totalSize,   scope.offset,
                                    scope.length, scope.chipId, scope.subsystemId, scope.flashKind};
        for (uint32_t i = 0; i < 8; ++i) StoreLittleEndian32(record.data() + 4 * i, fields[i]);
        std::copy(scope.serialNumber, scope.serialNumber + 16, record.begin() + 32);
        if (format == 2) {
            StoreLittleEndian32(record.data() + 48, chunks);
            // The made-up CRC bytes count up from 0x40 and wrap at a byte: chunk 5 gets 0x45,
            // chunk 192 gets 0x00. The read-back test looks for chunk 5's.
            for (uint32_t chunk = 0; chunk < chunks; ++chunk) record[52 + chunk] = static_cast<uint8_t>(0x40 + chunk);
        }
        return record;
    }

    // The record MarkWrite stored for scope.
    std::vector<uint8_t> StoredRecord() {
        // Room for far more than the largest record made here, 2108 bytes; the length handed back
        // then trims the buffer, so that records can be compared whole.
        std::vector<uint8_t> record(16384);
        uint32_t length = 0;
        EXPECT_EQ(GetWholeWriteScope(record.data(), static_cast<uint32_t>(record.size()), &length), 1u);
        record.resize(length);
        return record;
    }
};

// One store value goes through four forms in turn: the unit record, the whole-image record with
// its chunks, format 2 and format 1. Each write replaces the one before, so the order of the steps
// matters.
TEST_F(MarkRecord, IsReadBackInEveryFormItWasWrittenIn) {
    const uint8_t* image = Image();
    WriteScope whole = ScopeOfWrite(Board(), image, 0, 32768);
    // Must come before MarkWrite(whole), which can only store the chunks the scope already
    // carries.
    RecordPriorChunks(Board(), &whole);
    ASSERT_EQ(whole.priorChunkCount, 512u) << "a part written in place keeps its chunks";

    // Each unit of a pass: one record, named by the refresh index.
    SetRefreshIndex(7);
    ASSERT_EQ(MarkWrite(ScopeOfUnit(Board(), image, 7, 7 * 64, 64)), 1u);
    std::vector<uint8_t> unitRecord = StoredRecord();
    // Clearing the mark leaves the record in place: the read below still finds it. Only the index
    // moves from 7 to 8, and the scope read moves with it, from byte 448 to byte 512.
    SetWholeWriteMark(0);
    SetRefreshIndex(8);
    WriteScope read = {};
    ASSERT_EQ(ReadMarkScope(&read), ScopeRecord::Read);
    EXPECT_EQ(read.offset, 8u * 64) << "the unit follows the index";
    EXPECT_TRUE(SameScope(read, ScopeOfUnit(Board(), image, 8, 8 * 64, 64)));
    ASSERT_EQ(MarkWrite(ScopeOfUnit(Board(), image, 8, 8 * 64, 64)), 1u);
    EXPECT_EQ(StoredRecord(), unitRecord) << "the next unit saves no record";

    // The test last set the index to 8, yet this record must come back with its own range from
    // byte 0: only a unit's record follows the index.
    ASSERT_EQ(MarkWrite(whole), 1u);
    ASSERT_EQ(ReadMarkScope(&read), ScopeRecord::Read);
    EXPECT_TRUE(SameScope(read, whole));
    // All 32 bits of each chunk's CRC are stored in this form, so all of them count in a
    // comparison; format 2 below leaves only the low 8.
    EXPECT_EQ(read.priorHashMask, 0xFFFFFFFFu);
    ASSERT_EQ(read.priorChunkCount, 512u);
    EXPECT_TRUE(std::equal(read.priorChunks, read.priorChunks + 512, whole.priorChunks));

    std::vector<uint8_t> format2 = EarlierRecord(2, whole, 512);
    ASSERT_EQ(SetWholeWriteScope(format2.data(), static_cast<uint32_t>(format2.size())), 1u);
    ASSERT_EQ(ReadMarkScope(&read), ScopeRecord::Read);
    EXPECT_EQ(read.priorHashMask, 0xFFu) << "one byte of each chunk's CRC-32";
    EXPECT_EQ(read.priorChunks[5], 0x45u);
    EXPECT_EQ(read.offset, 0u);

    // A range at 0x400, not at the 0x200 that index 8 would give, shows that format 1 is read by
    // its stored offset.
    WriteScope unit = ScopeOfWrite(Board(), image, 0x400, 64);
    std::vector<uint8_t> format1 = EarlierRecord(1, unit, 0);
    ASSERT_EQ(SetWholeWriteScope(format1.data(), static_cast<uint32_t>(format1.size())), 1u);
    ASSERT_EQ(ReadMarkScope(&read), ScopeRecord::Read);
    EXPECT_TRUE(SameScope(read, unit));
    // The same struct held 512 chunks after the earlier reads, so a count left over from them
    // would show here.
    EXPECT_EQ(read.priorChunkCount, 0u);
}

// A record that is there but cannot be trusted is told from no record at
// all: only the latter is the earlier agents' mark of 1 alone.
TEST_F(MarkRecord, ADamagedRecordIsUnreadableNotMissing) {
    WriteScope whole = ScopeOfWrite(Board(), Image(), 0, 32768);
    RecordPriorChunks(Board(), &whole);
    ASSERT_EQ(MarkWrite(whole), 1u);
    const std::vector<uint8_t> good = StoredRecord();
    // 56 bytes come before the chunks, then 512 CRCs of 4 bytes, then the record's own 4-byte CRC:
    // 2108 in all. The damage offsets below rest on this layout.
    ASSERT_EQ(good.size(), 60u + 4 * 512);
    struct Case {
        const char* name;
        std::vector<uint8_t> (*damage)(std::vector<uint8_t> record);
    };
    const Case cases[] = {
        {"garbage format bytes",
         [](std::vector<uint8_t> r) {
             std::fill(r.begin(), r.begin() + 4, 0xA5);
             return r;
         }},
        {"a flipped bit in a prior chunk's CRC",
         [](std::vector<uint8_t> r) {
             // Byte 456, the first of the four that hold chunk 100's CRC.
             r[56 + 4 * 100] ^= 0x01;
             return r;
         }},
        {"a flipped bit in the record's own CRC",
         [](std::vector<uint8_t> r) {
             r.back() ^= 0x80;
             return r;
         }},
        {"cut short", [](std::vector<uint8_t> r) { return std::vector<uint8_t>(r.begin(), r.begin() + 100); }},
        {"longer than any record", [](std::vector<uint8_t> r) { return std::vector<uint8_t>(r.size() * 8, 0x03); }},
        {"the 48 bytes of a range, damaged in its length",
         [](std::vector<uint8_t> r) {
             std::vector<uint8_t> range(r.begin(), r.begin() + 48);
             // Format 1 carries no CRC, so only the range itself can give the damage away: a
             // length of 0x10000000 on a part of 32768 bytes.
             StoreLittleEndian32(range.data(), 1);
             StoreLittleEndian32(range.data() + 16, 0x10000000);
             return range;
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = c.damage(good);
        // Stored directly, not through MarkWrite, which would build a sound record from a scope.
        // Each case damages its own copy of the good one.
        ASSERT_EQ(SetWholeWriteScope(damaged.data(), static_cast<uint32_t>(damaged.size())), 1u) << c.name;
        WriteScope read = {};
        EXPECT_EQ(ReadMarkScope(&read), ScopeRecord::Unreadable) << c.name;
    }
    ASSERT_EQ(WriteDwordValue(gAgentState.settingsKey, "VireonWholeWriteScope", 3), 1u);
    WriteScope read = {};
    EXPECT_EQ(ReadMarkScope(&read), ScopeRecord::Unreadable) << "a value of another type";
}

class KeptBackups : public BoardTest {
protected:
    void SetUp() override {
        Locate({DEVID_D, 0x80, sim::PartKind::SerialA});
        Board()->geometry = SERIAL_A;
    }

    static std::vector<uint8_t> BiosOf(const std::string& serial) {
        return sim::MakeSyntheticBios(DEVID_D, 131072, serial);
    }

    std::string KeptPath(const std::string& serial) {
        char name[KEPT_BACKUP_NAME_SIZE];
        KeptBackupName(serial.c_str(), name);
        // Skips the first character of the name, so that HostPath gets the bare file name.
        return HostPath(name + 1);
    }

    std::vector<std::string> Listed() {
        KeptBackupList list = ReadKeptBackupList(gAgentState.settingsKey);
        return std::vector<std::string>(list.serialNumbers, list.serialNumbers + list.count);
    }
};

// A write keeps the backup it replaces, so the newest image is in the backup file itself and not
// in the list. After six boards, five have been replaced; the limit of four drops serials[0] and
// leaves serials[1] to serials[4].
TEST_F(KeptBackups, OneASerialNumberAtMostFourTheOldestGoesFirst) {
    const std::string serials[] = {"SN-BOARD-1111111", "SN-BOARD-2222222", "SN-BOARD-3333333",
                                   "SN-BOARD-4444444", "SN-BOARD-5555555", "SN-BOARD-6666666"};
    for (const std::string& serial : serials) ASSERT_EQ(WriteBackupFile(Board(), BiosOf(serial).data()), 1u) << serial;
    EXPECT_EQ(Listed(), (std::vector<std::string>{serials[1], serials[2], serials[3], serials[4]}));
    EXPECT_FALSE(FileExists(KeptPath(serials[0]))) << "the oldest went";
    std::vector<uint8_t> kept = testsupport::ReadFileBytes(KeptPath(serials[4]));
    std::vector<uint8_t> bios = BiosOf(serials[4]);
    // A kept file is an 84-byte header followed by the whole image.
    ASSERT_EQ(kept.size(), 84u + bios.size());
    EXPECT_TRUE(std::equal(bios.begin(), bios.end(), kept.begin() + 84));

    // Another BIOS of a board replaces that board's kept one; a listed board
    // kept again is the newest.
    std::vector<uint8_t> update = BiosOf(serials[5]);
    // One byte goes up and its neighbour down, both modulo 256, so the sum holds even if one
    // wraps.
    update[0x1000] = static_cast<uint8_t>(update[0x1000] + 1);
    update[0x1001] = static_cast<uint8_t>(update[0x1001] - 1);  // the byte sum stays whole
    ASSERT_EQ(WriteBackupFile(Board(), update.data()), 1u);
    // Pushes the update out into the kept file of serials[5]. The next write pushes serials[2] out
    // in turn, which moves it from its old place to the end of the list, while serials[1] has
    // dropped off.
    ASSERT_EQ(WriteBackupFile(Board(), BiosOf(serials[2]).data()), 1u);
    ASSERT_EQ(WriteBackupFile(Board(), BiosOf(serials[0]).data()), 1u);
    EXPECT_EQ(Listed(), (std::vector<std::string>{serials[3], serials[4], serials[5], serials[2]}));
    kept = testsupport::ReadFileBytes(KeptPath(serials[5]));
    ASSERT_EQ(kept.size(), 84u + update.size());
    EXPECT_TRUE(std::equal(update.begin(), update.end(), kept.begin() + 84));
}

TEST_F(KeptBackups, ABackupThatCannotBeKeptIsNotReplaced) {
    std::vector<uint8_t> first = BiosOf("SN-BOARD-1111111");
    ASSERT_EQ(WriteBackupFile(Board(), first.data()), 1u);
    files_.target = "HVData.53";  // the kept file of a serial number that starts with 'S'
    // Armed only after the first backup is written, so the failure meets the second write as it
    // tries to keep the first board's backup.
    files_.failCreate = true;
    EXPECT_EQ(WriteBackupFile(Board(), BiosOf("SN-BOARD-2222222").data()), 0u);
    EXPECT_EQ(BackupHoldsImage(Board(), first.data()), 1u) << "the first board's backup stays";
    // rfind from position 0 matches only at the start of the line, which leaves the text after the
    // colon open.
    EXPECT_EQ(LogLines().back().rfind("KTXVR: Could not keep the backup it replaces, the backup is not replaced: ", 0),
              0u);
}

}  // namespace
