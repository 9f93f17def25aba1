// The plain image copy "\VRData.bin" and the whole-file reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent_files.h"
#include "image/raw_copy.h"
#include "image_fixture.h"

namespace {

using image_test::AgentFilesTest;
using image_test::FileExists;
using image_test::FileIdentity;
using image_test::ImageLayout;
using image_test::MakeImage;

// Holds the source image for the copy tests. The default of 20 units declares 20 * 512 = 10240
// bytes, while the buffer stays MAX_FLASH_SIZE long, so a comparison with Declared() also shows
// that the copy stops at the declared length.
class RawCopyTest : public AgentFilesTest {
protected:
    RawCopyTest() { UseImage(20); }

    void UseImage(uint8_t lengthUnits) {
        ImageLayout layout;
        layout.lengthUnits = lengthUnits;
        image = MakeImage(layout);
    }

    uint32_t Length() const { return image[2] * 512u; }
    std::vector<uint8_t> Declared() const { return std::vector<uint8_t>(image.begin(), image.begin() + Length()); }
    std::string CopyPath() { return HostPath("VRData.bin"); }
    // The result is 1 only for a copy that was written. An identical copy and a failure both give
    // 0, so the tests tell them apart by the log lines.
    uint32_t Write() { return WriteRawImageCopy(&gAgentState.board, image.data()); }

    std::vector<uint8_t> image;
};

TEST_F(RawCopyTest, CreatesTheCopyWithTheDeclaredLength) {
    EXPECT_EQ(Write(), 1u);
    EXPECT_EQ(testsupport::ReadFileBytes(CopyPath()), Declared());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Write BIOS backup to a file named: " + CopyPath(),
                              "KTXVR: Backup file " + CopyPath() + " successfully written.",
                          }));
    // The copy must be the only entry, so a helper file left behind by the write would fail here.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"VRData.bin"});
}

TEST_F(RawCopyTest, LeavesAnIdenticalCopyUntouched) {
    testsupport::WriteFileBytes(CopyPath(), Declared());
    // Taken after the file is seeded. Comparing contents could not reveal a file replaced by one
    // with the same bytes; comparing the identity can.
    uint64_t before = FileIdentity(CopyPath());
    files_.target = "VRData";

    EXPECT_EQ(Write(), 0u);
    EXPECT_EQ(files_.createAlwaysCalls, 0u);
    EXPECT_EQ(FileIdentity(CopyPath()), before);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "KTXVR: Write BIOS backup to a file named: " + CopyPath(),
                              "KTXVR: Don't need to create the file: " + CopyPath(),
                          }));
}

TEST_F(RawCopyTest, RewritesACopyThatDiffers) {
    struct Case {
        const char* name;
        // Each function gets its own copy of the declared bytes by value, so its edits never reach
        // the fixture's image.
        std::vector<uint8_t> (*existing)(std::vector<uint8_t> declared);
    };
    const Case cases[] = {
        {"same bytes and four more",
         [](std::vector<uint8_t> d) {
             d.insert(d.end(), 4, 0);
             return d;
         }},
        {"same bytes but one block shorter",
         [](std::vector<uint8_t> d) {
             d.resize(d.size() - 512);
             return d;
         }},
        {"last byte different",
         [](std::vector<uint8_t> d) {
             // Size and header still match here, so only a comparison that runs to the last byte
             // finds the difference.
             d.back() ^= 0x01;
             return d;
         }},
        {"first byte different",
         [](std::vector<uint8_t> d) {
             d.front() ^= 0x80;
             return d;
         }},
        {"empty", [](std::vector<uint8_t>) { return std::vector<uint8_t>(); }},
        {"larger than the comparison buffer",
         [](std::vector<uint8_t> d) {
             // One byte more than the buffer holds. ReadWholeFile refuses a file of this size, and
             // the outcome must still be a rewrite, not an error.
             d.resize(RAW_COPY_BUFFER_SIZE + 1, 0x3C);
             return d;
         }},
    };
    for (const Case& c : cases) {
        testsupport::WriteFileBytes(CopyPath(), c.existing(Declared()));
        // Each case overwrites the file left by the one before, and clearing the log keeps the
        // earlier success line from satisfying the check on the last line.
        ClearLog();
        EXPECT_EQ(Write(), 1u) << c.name;
        EXPECT_EQ(testsupport::ReadFileBytes(CopyPath()), Declared()) << c.name;
        EXPECT_EQ(LogLines().back(), "KTXVR: Backup file " + CopyPath() + " successfully written.") << c.name;
    }
}

TEST_F(RawCopyTest, LengthZeroWithAnEmptyCopyIsIdentical) {
    UseImage(0);
    // With length byte 0 the declared image has no bytes, so an empty file already equals it and
    // nothing is written.
    testsupport::WriteFileBytes(CopyPath(), {});
    EXPECT_EQ(Write(), 0u);
    EXPECT_EQ(LogLines().back(), "KTXVR: Don't need to create the file: " + CopyPath());
}

TEST_F(RawCopyTest, LengthZeroWithNoCopyReportsTheEmptyWrite) {
    // With no file to match, the zero-length image goes on to the write. Writing no bytes counts
    // as a failure, and no empty file may stay in the folder.
    UseImage(0);
    EXPECT_EQ(Write(), 0u);
    EXPECT_EQ(LogLines().back(), "KTXVR: Could write to the backup file: " + CopyPath());
    EXPECT_TRUE(FolderEntries().empty());
}

TEST_F(RawCopyTest, SuccessLineNamesTheSystemDirectory) {
    // Only the directory shown in the log changes. The bytes are still found under CopyPath() on
    // the host.
    files_.shownSystemDirectory = "C:\\WINNT\\System32";
    EXPECT_EQ(Write(), 1u);
    EXPECT_EQ(LogLines().back(), "KTXVR: Backup file C:\\WINNT\\System32\\VRData.bin successfully written.");
    EXPECT_EQ(testsupport::ReadFileBytes(CopyPath()), Declared());
}

TEST_F(RawCopyTest, AFailedCreateIsSilent) {
    files_.target = "VRData";
    files_.failCreate = true;
    EXPECT_EQ(Write(), 0u);
    // A failed create adds no second line, unlike a failed write, which reports itself. The
    // opening line is logged before the create is tried.
    EXPECT_EQ(LogLines(), std::vector<std::string>{"KTXVR: Write BIOS backup to a file named: " + CopyPath()});
    EXPECT_FALSE(FileExists(CopyPath()));
}

TEST_F(RawCopyTest, AFailedWriteLeavesTheOldCopyWhole) {
    std::vector<uint8_t> old = Declared();
    // One changed byte makes the old copy differ, so the write is really attempted and can then
    // fail half way.
    old[100] ^= 0x55;
    testsupport::WriteFileBytes(CopyPath(), old);
    files_.target = "VRData";
    files_.failWriteHalfWay = true;

    EXPECT_EQ(Write(), 0u);
    EXPECT_EQ(LogLines().back(), "KTXVR: Could write to the backup file: " + CopyPath());
    // The old bytes must survive in full, so a half-finished write may not show under the final
    // name, nor leave another file in the folder.
    EXPECT_EQ(testsupport::ReadFileBytes(CopyPath()), old);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"VRData.bin"});
}

class ReadWholeFileTest : public AgentFilesTest {
protected:
    // The 0xEE fill marks bytes that no read has touched.
    ReadWholeFileTest() : buffer(RAW_COPY_BUFFER_SIZE, 0xEE) {}
    std::vector<uint8_t> buffer;
};

TEST_F(ReadWholeFileTest, ReadsFilesThatFitTheBuffer) {
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {{"empty", 0}, {"one byte", 1}, {"odd size", 1001}, {"exactly the buffer", RAW_COPY_BUFFER_SIZE}};
    for (const Case& c : cases) {
        std::vector<uint8_t> contents(c.size);
        // The values run 1, 8, 15 and so on, modulo 256. Since 7 is odd, they repeat only after
        // 256 bytes, so shifted or missing data shows up.
        for (size_t i = 0; i < c.size; ++i) contents[i] = static_cast<uint8_t>(i * 7 + 1);
        testsupport::WriteFileBytes(HostPath("whole.bin"), contents);
        // A nonzero start value proves that the size is stored even for the empty file, where it
        // must become 0.
        uint32_t size = 12345;
        EXPECT_EQ(ReadWholeFile(HostPath("whole.bin").c_str(), buffer.data(), &size), 1u) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.size), contents) << c.name;
    }
}

TEST_F(ReadWholeFileTest, RefusesAMissingFileAndOneTooLargeWithoutReadingIt) {
    uint32_t size = 12345;
    EXPECT_EQ(ReadWholeFile(HostPath("missing.bin").c_str(), buffer.data(), &size), 0u);
    EXPECT_EQ(size, 0u);

    testsupport::WriteFileBytes(HostPath("large.bin"), std::vector<uint8_t>(RAW_COPY_BUFFER_SIZE + 1, 0x42));
    size = 12345;
    EXPECT_EQ(ReadWholeFile(HostPath("large.bin").c_str(), buffer.data(), &size), 0u);
    EXPECT_EQ(size, 0u);
    // The file holds 0x42 throughout, so 0xEE near the start and at the very end shows that no
    // part of it was loaded before the refusal.
    EXPECT_EQ(buffer[4], 0xEE);
    EXPECT_EQ(buffer[RAW_COPY_BUFFER_SIZE - 1], 0xEE);
}

}  // namespace
