// What a start does with the mark of an interrupted write and with the
// backups of other boards: the chunks of a part written in place told apart
// by their CRC-32, a mark whose record cannot be read, and a board swapped
// out and back again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "device/board_context.h"
#include "image/crc32.h"
#include "scenario.h"
#include "sim/bios_image.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr uint32_t CHUNK = 64;
constexpr uint32_t INFO_BLOCK = sim::SYNTHETIC_BLOCK_OFFSET;
constexpr uint32_t INFO_BLOCK_LENGTH = 128;
constexpr uint32_t SERIAL_IN_BLOCK = 12;
constexpr uint32_t SUBSYSTEM_OFFSET = 0x7FFA;
constexpr uint32_t HEADER = 84;

struct Board {
    const char* name;
    const char* chip;
    const char* part;
    uint32_t deviceId;
};

void PrintTo(const Board& board, std::ostream* out) { *out << board.name; }

std::string Name(const testing::TestParamInfo<Board>& info) { return info.param.name; }

uint32_t LastImageByte(const std::vector<uint8_t>& bios) { return bios[2] * 512u - 1; }

void MendChecksum(std::vector<uint8_t>* bios) {
    uint32_t last = LastImageByte(*bios);
    (*bios)[last] = static_cast<uint8_t>((*bios)[last] - ByteSum(*bios, last + 1));
}

std::string SerialOf(const std::vector<uint8_t>& bios) {
    return std::string(bios.begin() + INFO_BLOCK + SERIAL_IN_BLOCK, bios.begin() + INFO_BLOCK + SERIAL_IN_BLOCK + 16);
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

// Bit 7 set where it is clear, in the first byte from `from` up, skipping the
// bytes of the board information block that name or flag the board.
void LoseBit7(std::vector<uint8_t>* bios, uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to; ++at) {
        uint32_t inBlock = at - INFO_BLOCK;
        bool named = at >= INFO_BLOCK && (inBlock < SERIAL_IN_BLOCK + 16 || inBlock == 52 || inBlock == 93);
        if (named || ((*bios)[at] & 0x80) != 0) continue;
        (*bios)[at] |= 0x80;
        return;
    }
}

// Weak cells that leave the board information block too damaged to show a
// serial number: bit 7 lost in the block and in the code, so that the
// image's byte sum still holds and the BIOS passes its checks.
std::vector<uint8_t> LoseBitsInTheBlock(const std::vector<uint8_t>& bios) {
    std::vector<uint8_t> lost = bios;
    LoseBit7(&lost, INFO_BLOCK + SERIAL_IN_BLOCK + 16, INFO_BLOCK + INFO_BLOCK_LENGTH);
    LoseBit7(&lost, 0x100, INFO_BLOCK);
    return lost;
}

// The tool's newer BIOS: the chunk at offset changed in two bytes, some bit
// the image has set cleared, so that the low byte of its CRC-32 is still the
// chunk's as it was; and the checksum byte mended, in a chunk of its own.
std::vector<uint8_t> UpdateWhoseChunkByteHashCollides(const std::vector<uint8_t>& image, uint32_t offset) {
    uint32_t wanted = ImageDigest(image.data() + offset, CHUNK) & 0xFF;
    for (uint32_t change = 1; change < 0x10000; ++change) {
        std::vector<uint8_t> update = image;
        update[offset] = static_cast<uint8_t>(image[offset] ^ change);
        update[offset + 1] = static_cast<uint8_t>(image[offset + 1] ^ (change >> 8));
        bool clearsABit = ((image[offset] & ~update[offset]) | (image[offset + 1] & ~update[offset + 1])) != 0;
        if (!clearsABit || (ImageDigest(update.data() + offset, CHUNK) & 0xFF) != wanted) continue;
        MendChecksum(&update);
        return update;
    }
    return {};
}

class ToolUpdateAfterACutRestore : public testing::TestWithParam<Board> {};

// The BIOS breaks, its restore from the backup is cut, and the programming
// tool writes a newer BIOS that differs in one chunk and the checksum's. The
// next start must keep it: the changed chunk is no chunk of the part as it
// was, even where one byte of its CRC-32 would say so.
TEST_P(ToolUpdateAfterACutRestore, IsKeptThoughOneByteOfItsChunksHashCollides) {
    Scenario board(GetParam().chip, GetParam().part, {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(CutTheRestoreOfADamagedBios(board, &image));

    std::vector<uint8_t> update = UpdateWhoseChunkByteHashCollides(image, 0x1000);
    ASSERT_FALSE(update.empty());
    ASSERT_NE(LastImageByte(update) / CHUNK, 0x1000 / CHUNK);
    ASSERT_EQ(ByteSum(update, LastImageByte(update) + 1), 0) << "a whole BIOS";
    testsupport::WriteFileBytes(board.contentsFile(), update);

    Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("KTXVR: The flash holds another whole BIOS than the interrupted write's, it is "
                                    "kept.\n"));
    EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: Full refresh succeeded.")));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), update);
    EXPECT_EQ(board.BackupImage(), update) << "the backup follows the BIOS on the board";
    std::string kept = board.state() + "/HVData." + Hex(SerialOf(image)) + ".bin";
    std::vector<uint8_t> keptBytes = testsupport::ReadFileBytes(kept);
    ASSERT_EQ(keptBytes.size(), HEADER + image.size()) << kept;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), keptBytes.begin() + HEADER)) << "the older BIOS is kept";
    EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
}

INSTANTIATE_TEST_SUITE_P(PartsWrittenInPlace, ToolUpdateAfterACutRestore,
                         testing::Values(Board{"A0_parallel_32k", "A0", "parallel-32k", DEVID_A0},
                                         Board{"D_eeprom_32k", "D", "eeprom-32k", DEVID_D}),
                         Name);

// The BIOS of another board of the same chip: another serial number and
// subsystem id, and (so that no part of the identity matches) another
// checksum byte.
std::vector<uint8_t> AnotherBoardsBios(const Board& kind, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> other = sim::MakeSyntheticBios(kind.deviceId, static_cast<uint32_t>(image.size()),
                                                        "OTHER-BOARD-0002");
    other[SUBSYSTEM_OFFSET] = 0x02;
    for (uint32_t filler = 0x1000; filler < 0x1100; ++filler) {
        other[filler] ^= 0x01;
        MendChecksum(&other);
        if (other[LastImageByte(other)] != image[LastImageByte(image)]) break;
    }
    // A serial-flash board keeps 0x7FF8-0x7FFB at the end of its part too.
    if (kind.deviceId == DEVID_D && other.size() > 0x8000)
        std::copy(other.begin() + 0x7FF8, other.begin() + 0x7FFC, other.end() - 8);
    return other;
}

// This board's backup, its image and identity replaced by those of other.
void BackupOfAnotherBoard(const Scenario& board, const std::vector<uint8_t>& other) {
    std::string path = board.state() + "/HVData.bin";
    std::vector<uint8_t> backup = testsupport::ReadFileBytes(path);
    ASSERT_EQ(backup.size(), HEADER + other.size());
    backup[12] = other[SUBSYSTEM_OFFSET];
    backup[13] = other[SUBSYSTEM_OFFSET + 1];
    backup[16] = other[LastImageByte(other)];
    std::string serial = SerialOf(other);
    std::copy(serial.begin(), serial.end(), backup.begin() + 20);
    std::copy(other.begin(), other.end(), backup.begin() + HEADER);
    testsupport::WriteFileBytes(path, backup);
}

uint32_t Le32(const std::vector<uint8_t>& bytes, uint32_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void PutLe32(std::string* record, uint32_t value) {
    for (int i = 0; i < 4; ++i) record->push_back(static_cast<char>(value >> (8 * i)));
}

std::string BinaryValue(const std::string& name, const std::string& bytes) {
    std::string line = "\"" + name + "\"=hex:";
    char digits[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02x" : ",%02x", static_cast<unsigned char>(bytes[i]));
        line += digits;
    }
    return line;
}

// A record of the current form for a whole write of the backup's image, as
// the agent writes one, with its own CRC-32 flipped.
std::string WholeRecordWithAFlippedCrc(const std::vector<uint8_t>& backup, const Board& kind) {
    std::vector<uint8_t> image(backup.begin() + HEADER, backup.end());
    uint32_t total = static_cast<uint32_t>(image.size());
    std::string record;
    for (uint32_t field : {3u, ImageDigest(image.data(), total), total, 0u, total, kind.deviceId,
                           Le32(backup, 12), Le32(backup, 60)})
        PutLe32(&record, field);
    record += SerialOf(image);
    PutLe32(&record, 0);  // no unit stride
    PutLe32(&record, 0);  // no prior chunks
    PutLe32(&record, ImageDigest(reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size())) ^
                         0x00010000);
    return record;
}

class MarkBesideAnotherBoardsBackup : public testing::TestWithParam<Board> {};

// A flash with no identity left to show (blank, or its board information
// block erased), a backup of another board, and a mark that names no image
// the agent can trust: the board itself says, by its subsystem id, that the
// backup is not its own, and the flash is left alone.
TEST_P(MarkBesideAnotherBoardsBackup, LeavesAFlashWithoutIdentityAlone) {
    const Board& kind = GetParam();
    Scenario board(kind.chip, kind.part, {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
    std::vector<uint8_t> other = AnotherBoardsBios(kind, image);
    ASSERT_NE(SerialOf(other), SerialOf(image));
    ASSERT_NE(other[LastImageByte(other)], image[LastImageByte(image)]);
    BackupOfAnotherBoard(board, other);
    ASSERT_EQ(board.BackupImage(), other);
    TempFolder prepared;
    CopyState(board.state(), prepared.path());

    std::vector<uint8_t> blank(image.size(), 0xFF);
    std::vector<uint8_t> noBlock = image;
    std::fill(noBlock.begin() + INFO_BLOCK, noBlock.begin() + INFO_BLOCK + INFO_BLOCK_LENGTH, 0xFF);
    struct Flash {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Flash flashes[] = {{"blank", blank}, {"board information block erased", noBlock}};
    std::vector<uint8_t> backup = testsupport::ReadFileBytes(board.state() + "/HVData.bin");
    std::string garbage(48, '\xA5');
    struct Mark {
        const char* name;
        std::string record;  // empty: 1 alone
        const char* line;    // said before the reason, or null
    };
    const Mark marks[] = {
        {"1 alone, from an older agent", "", nullptr},
        {"a record of garbage format bytes", garbage,
         "KTXVR: The record of the interrupted write cannot be read, the backup is written back only onto the "
         "board it is of.\n"},
        {"a record with a flipped CRC", WholeRecordWithAFlippedCrc(backup, kind),
         "KTXVR: The record of the interrupted write cannot be read, the backup is written back only onto the "
         "board it is of.\n"},
    };
    for (const Flash& flash : flashes) {
        for (const Mark& mark : marks) {
            SCOPED_TRACE(std::string(flash.name) + ", " + mark.name);
            CopyState(prepared.path(), board.state());
            testsupport::WriteFileBytes(board.contentsFile(), flash.bytes);
            SetUnscopedMark(board, true);
            if (!mark.record.empty()) SetStoreValue(board, BinaryValue("VireonWholeWriteScope", mark.record));

            Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
            ASSERT_EQ(next.exitCode, 0) << next.err;
            if (mark.line != nullptr) {
                EXPECT_THAT(next.err, HasSubstr(mark.line));
            }
            EXPECT_THAT(next.err, HasSubstr("KTXVR: The backup is of a board with another subsystem id than this "
                                            "one, the interrupted write is not written back.\n"));
            EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: Full refresh succeeded.")));
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), flash.bytes) << "the flash is left alone";
            EXPECT_EQ(board.BackupImage(), other) << "the backup is not taken for this board's";
            EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, MarkBesideAnotherBoardsBackup,
                         testing::Values(Board{"D_serial_a", "D", "serial-a", DEVID_D},
                                         Board{"A0_parallel_32k", "A0", "parallel-32k", DEVID_A0},
                                         Board{"D_eeprom_32k", "D", "eeprom-32k", DEVID_D}),
                         Name);

// Another board of the model: the same chip, subsystem id and BIOS, its own
// serial number (the checksum byte follows it).
std::vector<uint8_t> OtherBoardOfTheModel(const Board& kind, const std::vector<uint8_t>& image) {
    return sim::MakeSyntheticBios(kind.deviceId, static_cast<uint32_t>(image.size()), "VIRSIM0000000002");
}

// A weak cell of the board information block, outside the serial number,
// lost its charge: the block no longer passes its checksum and shows no
// serial number, though its characters are all still there.
std::vector<uint8_t> WithABitLostInTheBlock(std::vector<uint8_t> bios) {
    for (uint32_t at = INFO_BLOCK + 0x20; at < INFO_BLOCK + 0x30; ++at) {
        if (bios[at] == 0xFF) continue;
        bios[at] = static_cast<uint8_t>(bios[at] | (~bios[at] & (bios[at] + 1)));
        return bios;
    }
    return {};
}

std::vector<uint8_t> WithTheBlockErased(std::vector<uint8_t> bios) {
    std::fill(bios.begin() + INFO_BLOCK, bios.begin() + INFO_BLOCK + INFO_BLOCK_LENGTH, 0xFF);
    return bios;
}

class CutRestoreThenABoardPutIn : public testing::TestWithParam<Board> {};

// The BIOS breaks and its restore from the backup is cut in the whole write;
// then a board is put in. The next start finishes the write only on a board
// the backup may be of: the flash shows the backup's serial number, or,
// where its board information block is too damaged to show one, still has
// every set bit of it (a cut write of the backup leaves the block the
// backup's, erased or torn). Another board of the model, whole or decayed,
// keeps its own BIOS and goes on as any board swapped in.
TEST_P(CutRestoreThenABoardPutIn, FinishesTheWriteOnlyOnTheBackupsBoard) {
    const Board& kind = GetParam();
    Scenario board(kind.chip, kind.part, {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(CutTheRestoreOfADamagedBios(board, &image));
    std::vector<uint8_t> other = OtherBoardOfTheModel(kind, image);
    ASSERT_NE(SerialOf(other), SerialOf(image));
    ASSERT_EQ(other[SUBSYSTEM_OFFSET], image[SUBSYSTEM_OFFSET]);
    ASSERT_EQ(other[SUBSYSTEM_OFFSET + 1], image[SUBSYSTEM_OFFSET + 1]);
    // The mark is set before the write's first change: the cut left the
    // damaged BIOS, or a part of it written with the backup's bytes.
    std::vector<uint8_t> damaged = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_NE(damaged, image);
    ASSERT_NE(SerialOf(damaged), std::string(16, '\xFF')) << "the cut left the block to lose a bit in";
    TempFolder prepared;
    CopyState(board.state(), prepared.path());

    enum class Then { Finished, SwappedIn, LeftAlone };
    struct Case {
        const char* name;
        std::vector<uint8_t> flash;
        Then then;
    };
    const Case cases[] = {
        {"this board, a bit of its block lost", WithABitLostInTheBlock(damaged), Then::Finished},
        {"this board, its block erased", WithTheBlockErased(damaged), Then::Finished},
        {"another board of the model, whole", other, Then::SwappedIn},
        {"another board of the model, a bit of its block lost", WithABitLostInTheBlock(other), Then::LeftAlone},
    };
    const std::string keptFirst = board.state() + "/HVData." + Hex(SerialOf(image)) + ".bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.flash.size(), image.size());
        CopyState(prepared.path(), board.state());
        ASSERT_THAT(board.store(), HasSubstr(MARK_SET));
        testsupport::WriteFileBytes(board.contentsFile(), c.flash);

        Outcome next = board.RunUntil(BEFORE_FIRST_STEP);
        ASSERT_EQ(next.exitCode, 0) << next.err;
        EXPECT_THAT(board.store(), HasSubstr(MARK_CLEAR));
        if (c.then == Then::Finished) {
            EXPECT_THAT(next.err, HasSubstr("KTXVR: The last whole-image write did not finish, flash the BIOS with "
                                            "the backup.\nKTXVR: Full refresh succeeded.\n"));
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), image);
            EXPECT_EQ(board.BackupImage(), image);
            continue;
        }
        EXPECT_THAT(next.err, HasSubstr("KTXVR: The interrupted write was made on another board, it is not written "
                                        "back.\n"));
        EXPECT_THAT(next.err, Not(HasSubstr("did not finish"))) << next.err;
        EXPECT_THAT(next.err, Not(HasSubstr("KTXVR: Full refresh succeeded."))) << next.err;
        EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), c.flash) << "the board keeps its own BIOS";
        if (c.then == Then::SwappedIn) {
            EXPECT_EQ(board.BackupImage(), other) << "the backup follows the board put in";
            std::vector<uint8_t> kept = testsupport::ReadFileBytes(keptFirst);
            ASSERT_EQ(kept.size(), HEADER + image.size()) << keptFirst;
            EXPECT_TRUE(std::equal(image.begin(), image.end(), kept.begin() + HEADER)) << "the first board's is kept";
        } else {
            EXPECT_THAT(next.err, HasSubstr("KTXVR: Current BIOS is corrupted, try to flash it with the backup.\n"));
            EXPECT_THAT(next.err, HasSubstr("KTXVR: The backup file is another board's, the flash is left alone.\n"));
            EXPECT_EQ(board.BackupImage(), image) << "the first board's backup stays";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, CutRestoreThenABoardPutIn,
                         testing::Values(Board{"B0_parallel_64k", "B0", "parallel-64k", DEVID_B0},
                                         Board{"D_serial_a", "D", "serial-a", DEVID_D},
                                         Board{"D_eeprom_32k", "D", "eeprom-32k", DEVID_D}),
                         Name);

// A board is swapped for another of the same model, then comes back with its
// BIOS damaged: its own first backup, kept beside the other's, is what the
// agent writes back, not the other board's.
TEST(BoardSwap, TheFirstBoardBackGetsItsFirstBackupAgain) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> first = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
    ASSERT_EQ(board.BackupImage(), first);

    std::vector<uint8_t> second =
        sim::MakeSyntheticBios(DEVID_D, static_cast<uint32_t>(first.size()), "SN-BOARD-B-00002");
    testsupport::WriteFileBytes(board.contentsFile(), second);
    Outcome swapped = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(swapped.exitCode, 0) << swapped.err;
    std::string firstKept = "HVData." + Hex(SerialOf(first)) + ".bin";
    EXPECT_THAT(swapped.err, HasSubstr("KTXVR: The backup it replaces is kept in a file named: "));
    EXPECT_THAT(swapped.err, HasSubstr(firstKept));
    EXPECT_EQ(board.BackupImage(), second);

    Outcome status = RunVireon({"status", "--state-dir", board.state(), "--json"});
    EXPECT_THAT(status.out, HasSubstr("\"keptBackups\": [{\"serialNumber\": \"" + SerialOf(first) +
                                      "\", \"file\": \"" + firstKept + "\", \"present\": true, \"whole\": true, "
                                      "\"valid\": true"));
    Outcome text = RunVireon({"status", "--state-dir", board.state()});
    EXPECT_THAT(text.out, HasSubstr("  kept backup:   \"" + SerialOf(first) + "\" in " + firstKept + ": whole, valid"));

    DamageBios(board, first);
    Outcome back = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_THAT(back.err, HasSubstr("KTXVR: The board of a kept backup is back, its backup is the backup again: "));
    EXPECT_THAT(back.err, HasSubstr("KTXVR: Current BIOS is corrupted, try to flash it with the backup."));
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), first) << "its own BIOS, not the other board's";
    EXPECT_EQ(board.BackupImage(), first);
    std::vector<uint8_t> secondKept =
        testsupport::ReadFileBytes(board.state() + "/HVData." + Hex(SerialOf(second)) + ".bin");
    ASSERT_EQ(secondKept.size(), HEADER + second.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), secondKept.begin() + HEADER)) << "kept in its turn";
}

// The first board comes back with lost bits in its board information block,
// which then shows no serial number, and the BIOS fails its checks: the kept
// backup whose every set bit its BIOS still holds is its own, and the one
// written back. A BIOS with a bit cleared that the kept backup has set is no
// copy of it and gets neither board's.
TEST(BoardSwap, AFirstBoardBackThatShowsNoSerialNumberGetsItsKeptBackupWhenItsBiosHoldsIt) {
    struct Case {
        const char* name;
        bool serialBitCleared;
    };
    const Case cases[] = {
        {"only lost bits", false},
        {"a bit of the serial number cleared", true},
    };
    for (const Case& c : cases) {
        Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
        uint32_t size = static_cast<uint32_t>(testsupport::ReadFileBytes(board.contentsFile()).size());
        std::vector<uint8_t> first = sim::MakeSyntheticBios(DEVID_D, size, "SN-BOARD-A-00001");
        std::vector<uint8_t> second = sim::MakeSyntheticBios(DEVID_D, size, "SN-BOARD-B-00002");
        testsupport::WriteFileBytes(board.contentsFile(), first);
        ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0) << c.name;
        testsupport::WriteFileBytes(board.contentsFile(), second);
        ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0) << c.name;
        ASSERT_EQ(board.BackupImage(), second) << c.name;

        std::vector<uint8_t> back = first;
        uint8_t& pastSerial = back[INFO_BLOCK + 64];
        // A lost bit of more than 1, which the serial number's change below cannot sum away.
        uint8_t lostBit = 0x80;
        while (lostBit > 1 && (pastSerial & lostBit) != 0) lostBit >>= 1;
        ASSERT_GT(lostBit, 1) << c.name;
        pastSerial = static_cast<uint8_t>(pastSerial | lostBit);
        // 'A' becomes '@': clear of a bit that both 'A' and the second board's 'B' have set.
        if (c.serialBitCleared) back[INFO_BLOCK + SERIAL_IN_BLOCK + 9] = '@';
        testsupport::WriteFileBytes(board.contentsFile(), back);
        Outcome run = board.RunUntil(BEFORE_FIRST_STEP);
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;
        EXPECT_THAT(run.err, HasSubstr("KTXVR: Current BIOS is corrupted, try to flash it with the backup.")) << c.name;
        if (!c.serialBitCleared) {
            EXPECT_THAT(run.err, HasSubstr("KTXVR: The board of a kept backup is back, its backup is the backup again: "))
                << c.name;
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), first) << c.name;
            EXPECT_EQ(board.BackupImage(), first) << c.name;
        } else {
            EXPECT_THAT(run.err, Not(HasSubstr("KTXVR: The board of a kept backup is back"))) << c.name;
            EXPECT_THAT(run.err, HasSubstr("KTXVR: The backup file is another board's, the flash is left alone."))
                << c.name;
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), back) << c.name;
            EXPECT_EQ(board.BackupImage(), second) << c.name;
        }
    }
}

// The first board comes back after a swap with lost bits in its board
// information block, which then shows no serial number: the kept backup
// whose BIOS the flash holds with lost bits alone is its own, and comes back
// before the other board's backup can be replaced by the flash or written
// over it.
TEST(BoardSwap, TheFirstBoardBackWithLostBitsInItsBlockGetsItsBackupAgain) {
    const struct {
        const char* name;
        bool corrupted;  // one more bit lost breaks the image's byte sum
    } cases[] = {{"passes its checks", false}, {"corrupted", true}};
    for (const auto& c : cases) {
        Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
        std::vector<uint8_t> first = testsupport::ReadFileBytes(board.contentsFile());
        ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
        std::vector<uint8_t> second =
            sim::MakeSyntheticBios(DEVID_D, static_cast<uint32_t>(first.size()), "SN-BOARD-B-00002");
        testsupport::WriteFileBytes(board.contentsFile(), second);
        ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);
        ASSERT_EQ(board.BackupImage(), second);

        std::vector<uint8_t> back = LoseBitsInTheBlock(first);
        if (c.corrupted) LoseBit7(&back, 0x200, INFO_BLOCK);
        testsupport::WriteFileBytes(board.contentsFile(), back);
        Outcome run = board.RunUntil(BEFORE_FIRST_STEP);
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;
        EXPECT_THAT(run.err, HasSubstr("KTXVR: The board of a kept backup is back, its backup is the backup again: "))
            << c.name;
        EXPECT_EQ(board.BackupImage(), first) << c.name << ": the backup is the board's whole BIOS";
        if (c.corrupted) {
            EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), first) << c.name << ": its own BIOS written";
        } else {
            EXPECT_THAT(run.err, HasSubstr("KTXVR: Current BIOS differs from the backup only by lost bits, the backup "
                                           "is kept.")) << c.name;
        }
        std::vector<uint8_t> secondKept =
            testsupport::ReadFileBytes(board.state() + "/HVData." + Hex(SerialOf(second)) + ".bin");
        ASSERT_EQ(secondKept.size(), HEADER + second.size()) << c.name;
        EXPECT_TRUE(std::equal(second.begin(), second.end(), secondKept.begin() + HEADER)) << c.name;
    }
}

// The backup of a newer BIOS that had lost bits in its board information
// block shows no serial number, yet it is this board's: a corrupted BIOS
// that shows the board's serial number is restored from it, not from the
// older BIOS kept when it replaced that one.
TEST(BoardSwap, ABackupThatShowsNoSerialNumberIsNotTakenForAnotherBoards) {
    Scenario board("D", "serial-a", {"\"HVIndex\"=dword:00000000"});
    std::vector<uint8_t> first = testsupport::ReadFileBytes(board.contentsFile());
    ASSERT_EQ(board.RunUntil(BEFORE_FIRST_STEP).exitCode, 0);

    // The tool's update, a bit of the code cleared, read by the next start
    // with lost bits in its block.
    std::vector<uint8_t> newer = first;
    newer[0x300] = static_cast<uint8_t>(newer[0x300] ^ 0x01);
    newer[0x301] = static_cast<uint8_t>(newer[0x301] ^ 0x01);
    MendChecksum(&newer);
    std::vector<uint8_t> newerRead = LoseBitsInTheBlock(newer);
    testsupport::WriteFileBytes(board.contentsFile(), newerRead);
    Outcome update = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(update.exitCode, 0) << update.err;
    ASSERT_EQ(board.BackupImage(), newerRead);
    ASSERT_THAT(update.err, HasSubstr("HVData." + Hex(SerialOf(first)) + ".bin")) << "the first BIOS kept";

    DamageBios(board, newer);
    Outcome restore = board.RunUntil(BEFORE_FIRST_STEP);
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_THAT(restore.err, Not(HasSubstr("KTXVR: The board of a kept backup is back"))) << restore.err;
    EXPECT_THAT(restore.err, HasSubstr("KTXVR: Full refresh succeeded.")) << restore.err;
    EXPECT_EQ(testsupport::ReadFileBytes(board.contentsFile()), newerRead) << "the newer BIOS, not the kept first";
    EXPECT_EQ(board.BackupImage(), newerRead);
}

}  // namespace
}  // namespace e2e
